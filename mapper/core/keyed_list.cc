/*
 * Implements CKeyedList as a doubly linked list of CKeyedListNode plus a hash index from each key
 * to its first node and its node count. Every public operation takes the list's own lock and then
 * works through the *Locked helpers, which keep head_, tail_, count_ and index_ in step. Links are
 * always made before the index is updated, and the index entry is always removed before the node
 * is unlinked, since both index helpers walk the node's forward links. Lists can also be chained
 * to neighbour lists, and each neighbour is updated under its own lock alone.
 */
#include "mapper/core/keyed_list.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

using platform::CriticalSectionGuard;

// `node` must be unlinked. Its links are set from this node's old next_ before next_ is
// overwritten; reversing the order would lose the old successor.
void CKeyedListNode::LinkAfter(CKeyedListNode* node) {
  node->prev_ = this;
  node->next_ = next_;
  if (next_ != nullptr) next_->prev_ = node;
  next_ = node;
}

void CKeyedListNode::LinkBefore(CKeyedListNode* node) {
  node->next_ = this;
  node->prev_ = prev_;
  if (prev_ != nullptr) prev_->next_ = node;
  prev_ = node;
}

// The node clears its own links so it cannot reach its old neighbours; the list's head_ and tail_
// are fixed by unlinkLocked before this runs.
void CKeyedListNode::Unlink() {
  if (prev_ != nullptr) prev_->next_ = next_;
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = nullptr;
  next_ = nullptr;
}

// A plain forward walk; indexRemoveLocked uses it to find the next node sharing a key after the
// first one goes.
CKeyedListNode* CKeyedListNode::FindByKey(uint32_t key) {
  for (CKeyedListNode* n = this; n != nullptr; n = n->next_) {
    if (n->key_ == key) return n;
  }
  return nullptr;
}

CKeyedListNode* CKeyedListNode::FindByData(const void* data) {
  for (CKeyedListNode* n = this; n != nullptr; n = n->next_) {
    if (n->data_ == data) return n;
  }
  return nullptr;
}

// The list's own lock is released before either neighbour's lock is taken, so no two list locks
// are held together. Example: with A, B and C chained, deleting B sets A's nextList_ to C and C's
// prevList_ to A.
CKeyedList::~CKeyedList() {
  CKeyedList* prev;
  CKeyedList* next;
  {
    CriticalSectionGuard guard(lock_);
    freeAllLocked();
    prev = prevList_;
    next = nextList_;
  }
  // Each neighbour under its own lock, never two at once.
  if (prev != nullptr) {
    CriticalSectionGuard guard(prev->lock_);
    prev->nextList_ = next;
  }
  if (next != nullptr) {
    CriticalSectionGuard guard(next->lock_);
    next->prevList_ = prev;
  }
}

// Uses the same one-lock-at-a-time order as the destructor.
void CKeyedList::ChainBetween(CKeyedList* prev, CKeyedList* next) {
  {
    CriticalSectionGuard guard(lock_);
    prevList_ = prev;
    nextList_ = next;
  }
  if (prev != nullptr) {
    CriticalSectionGuard guard(prev->lock_);
    prev->nextList_ = this;
  }
  if (next != nullptr) {
    CriticalSectionGuard guard(next->lock_);
    next->prevList_ = this;
  }
}

CKeyedList* CKeyedList::PrevList() {
  CriticalSectionGuard guard(lock_);
  return prevList_;
}

CKeyedList* CKeyedList::NextList() {
  CriticalSectionGuard guard(lock_);
  return nextList_;
}

// A hash lookup, so the cost does not grow with the list; it yields the first node of the key from
// the head.
CKeyedListNode* CKeyedList::findLocked(uint32_t key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second.first;
}

bool CKeyedList::indexAddLocked(CKeyedListNode* node) {
  try {
    auto [it, inserted] = index_.try_emplace(node->key_, KeyEntry{node, 1});
    if (inserted) return true;
    // A duplicate key only raises the count; the first node changes only if the old first lies
    // after the new node.
    ++it->second.count;
    // The new node is the first of its key only when it precedes the old
    // first; only duplicate keys pay for this walk.
    for (CKeyedListNode* n = node->next_; n != nullptr; n = n->next_) {
      // Example: appending a second node with key 5 at the tail walks from a null next_, never
      // meets the old first, and so keeps it; pushing one before the head meets the old first and
      // takes its place.
      if (n == it->second.first) {
        it->second.first = node;
        break;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void CKeyedList::indexRemoveLocked(CKeyedListNode* node) {
  auto it = index_.find(node->key_);
  if (it == index_.end()) return;
  // When the count reaches zero the key leaves the index. Otherwise a removed first node hands the
  // role to the next node with its key, searched forward from node->next_, because any other node
  // of the key lies after the first.
  if (--it->second.count == 0) {
    index_.erase(it);
  } else if (it->second.first == node) {
    it->second.first = node->next_->FindByKey(node->key_);
  }
}

// head_ and tail_ are moved before Unlink clears the node's links. The index is untouched, so
// callers remove the index entry first.
void CKeyedList::unlinkLocked(CKeyedListNode* node) {
  if (head_ == node) head_ = node->next_;
  if (tail_ == node) tail_ = node->prev_;
  node->Unlink();
  --count_;
}

// Links `node` before `before` (at the tail when null) and indexes it; on
// failure the node is freed and the list unchanged.
int CKeyedList::linkNewLocked(CKeyedListNode* node, CKeyedListNode* before) {
  // A null `before` appends; on an empty list the node becomes both head and tail.
  if (before == nullptr) {
    if (tail_ != nullptr) {
      tail_->LinkAfter(node);
    } else {
      head_ = node;
    }
    tail_ = node;
  } else {
    before->LinkBefore(node);
    // Inserting before the head makes the new node the head.
    if (head_ == before) head_ = node;
  }
  ++count_;
  // The index is added after linking, because indexAddLocked walks node->next_ to decide whether
  // the node becomes the first of its key.
  if (!indexAddLocked(node)) {
    unlinkLocked(node);
    delete node;
    return 0;
  }
  return 1;
}

// Each successor is saved before its node is deleted. Only nodes are freed; data and aux pointers
// stay with their owners.
void CKeyedList::freeAllLocked() {
  CKeyedListNode* n = head_;
  while (n != nullptr) {
    CKeyedListNode* next = n->next_;
    delete n;
    n = next;
  }
  head_ = tail_ = nullptr;
  count_ = 0;
  index_.clear();
}

// The source lock is held for the whole copy, and the copy's lock is taken inside it. The copy
// gets the same type, keys, data and aux, but starts with lastKey_ 0. On a failure, deleting the
// copy frees the nodes made so far.
CKeyedList* CKeyedList::Clone() {
  CriticalSectionGuard guard(lock_);
  auto* copy = new (std::nothrow) CKeyedList(type_);
  if (copy == nullptr) return nullptr;
  bool complete = true;
  {
    CriticalSectionGuard copyGuard(copy->lock_);
    for (CKeyedListNode* n = head_; n != nullptr && complete; n = n->next_) {
      auto* node = new (std::nothrow) CKeyedListNode(n->key_, n->data_, n->aux_);
      complete = node != nullptr && copy->linkNewLocked(node, nullptr) != 0;
    }
  }
  if (!complete) {
    delete copy;
    return nullptr;
  }
  return copy;
}

int CKeyedList::Append(uint32_t key, void* data) {
  CriticalSectionGuard guard(lock_);
  auto* node = new (std::nothrow) CKeyedListNode(key, data, nullptr);
  if (node == nullptr) return 0;
  return linkNewLocked(node, nullptr);
}

int CKeyedList::InsertBefore(uint32_t key, void* data, uint32_t beforeKey) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* before = nullptr;
  // Without a beforeKey, or on an empty list, the node is appended. A beforeKey that no node holds
  // fails before anything is allocated.
  if (beforeKey != 0 && head_ != nullptr) {
    before = findLocked(beforeKey);
    if (before == nullptr) return 0;
  }
  auto* node = new (std::nothrow) CKeyedListNode(key, data, nullptr);
  if (node == nullptr) return 0;
  return linkNewLocked(node, before);
}

int CKeyedList::Remove(uint32_t key, bool freeNode) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* node = findLocked(key);
  if (node == nullptr) return 0;
  // The index entry goes first because indexRemoveLocked reads node->next_, which unlinkLocked
  // clears. Only the first node of the key is removed.
  indexRemoveLocked(node);
  unlinkLocked(node);
  delete node;
  return 1;
}

void CKeyedList::RemoveAll(bool freeNodes) {
  CriticalSectionGuard guard(lock_);
  freeAllLocked();
}

bool CKeyedList::Contains(uint32_t key) {
  CriticalSectionGuard guard(lock_);
  return findLocked(key) != nullptr;
}

void* CKeyedList::Find(uint32_t key) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* node = findLocked(key);
  return node == nullptr ? nullptr : node->data_;
}

bool CKeyedList::SetData(uint32_t key, void* data) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* node = findLocked(key);
  if (node == nullptr) return false;
  node->data_ = data;
  return true;
}

void* CKeyedList::GetAux(uint32_t key) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* node = findLocked(key);
  return node == nullptr ? nullptr : node->aux_;
}

bool CKeyedList::SetAux(uint32_t key, void* aux) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* node = findLocked(key);
  if (node == nullptr) return false;
  node->aux_ = aux;
  return true;
}

int CKeyedList::ReKey(const void* data, uint32_t newKey) {
  CriticalSectionGuard guard(lock_);
  // newKey must be free. The node is found by a linear data walk from the head, and a missing node
  // makes reKeyLocked return 0.
  if (head_ == nullptr || findLocked(newKey) != nullptr) return 0;
  return reKeyLocked(head_->FindByData(data), newKey);
}

int CKeyedList::ReKeyKey(uint32_t oldKey, uint32_t newKey) {
  CriticalSectionGuard guard(lock_);
  // Equal keys are refused, as is a newKey that some node already holds.
  if (oldKey == newKey || findLocked(newKey) != nullptr) return 0;
  return reKeyLocked(findLocked(oldKey), newKey);
}

int CKeyedList::reKeyLocked(CKeyedListNode* node, uint32_t newKey) {
  if (node == nullptr) return 0;
  try {
    // The room is reserved before the old entry is removed, so no failure can leave the node out
    // of the index. Because newKey is free, the insert always makes a fresh entry with count 1.
    // The node keeps its place in the list.
    index_.reserve(index_.size() + 1);  // the insert below cannot throw now
  } catch (const std::bad_alloc&) {
    return 0;
  }
  indexRemoveLocked(node);
  node->key_ = newKey;
  index_.try_emplace(newKey, KeyEntry{node, 1});
  return 1;
}

uint32_t CKeyedList::NextFreeKey() {
  CriticalSectionGuard guard(lock_);
  do {
    // Key 0 is skipped on wraparound: after 0xFFFFFFFF the next key is 1. Example: with lastKey_
    // at 3 and key 4 in use, the loop returns 5.
    lastKey_ = lastKey_ == UINT32_MAX ? 1 : lastKey_ + 1;
  } while (findLocked(lastKey_) != nullptr);
  return lastKey_;
}

void* CKeyedList::First(uint32_t* key) {
  CriticalSectionGuard guard(lock_);
  if (key != nullptr) *key = head_ == nullptr ? 0 : head_->key_;
  return head_ == nullptr ? nullptr : head_->data_;
}

void* CKeyedList::Last(uint32_t* key) {
  CriticalSectionGuard guard(lock_);
  if (key != nullptr) *key = tail_ == nullptr ? 0 : tail_->key_;
  return tail_ == nullptr ? nullptr : tail_->data_;
}

void* CKeyedList::Next(uint32_t* key) {
  CriticalSectionGuard guard(lock_);
  // Through the index, each step costs the same. A *key that no node holds yields null and 0.
  CKeyedListNode* node = findLocked(*key);
  CKeyedListNode* next = node == nullptr ? nullptr : node->next_;
  *key = next == nullptr ? 0 : next->key_;
  return next == nullptr ? nullptr : next->data_;
}

void* CKeyedList::Prev(uint32_t* key) {
  CriticalSectionGuard guard(lock_);
  CKeyedListNode* node = findLocked(*key);
  CKeyedListNode* prev = node == nullptr ? nullptr : node->prev_;
  *key = prev == nullptr ? 0 : prev->key_;
  return prev == nullptr ? nullptr : prev->data_;
}

void CKeyedList::SortByKey() {
  CriticalSectionGuard guard(lock_);
  // Lists with fewer than two nodes are already sorted.
  if (count_ < 2) return;
  std::vector<CKeyedListNode*> nodes;
  try {
    nodes.reserve(count_);
  } catch (const std::bad_alloc&) {
    return;  // no room to sort: the order stays as it was
  }
  for (CKeyedListNode* n = head_; n != nullptr; n = n->next_) nodes.push_back(n);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const CKeyedListNode* a, const CKeyedListNode* b) { return a->key_ < b->key_; });
  // A stable sort keeps the first node of each key first: the index holds.
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Every node's links are rewritten from the sorted array; head_ and tail_ follow. The index is
    // unchanged.
    nodes[i]->prev_ = i == 0 ? nullptr : nodes[i - 1];
    nodes[i]->next_ = i + 1 == nodes.size() ? nullptr : nodes[i + 1];
  }
  head_ = nodes.front();
  tail_ = nodes.back();
}

void CKeyedList::DeleteAllDataWith(void (*deleter)(void*)) {
  CriticalSectionGuard guard(lock_);
  for (CKeyedListNode* n = head_; n != nullptr; n = n->next_) {
    // The deleter runs once for each non-null data pointer while the lock is held; the nodes are
    // freed afterwards.
    if (n->data_ != nullptr) deleter(n->data_);
  }
  freeAllLocked();
}

int CKeyedList::Push(void* data, uint8_t tag) {
  CriticalSectionGuard guard(lock_);
  // NextFreeKey takes the same lock again, which the recursive lock allows. The key is free when
  // given out.
  uint32_t key = NextFreeKey();
  auto* node = new (std::nothrow)
      CKeyedListNode(key, data, reinterpret_cast<void*>(static_cast<uintptr_t>(tag)));
  if (node == nullptr) return 0;
  // The tag is stored in aux as an integer. Inserting before the head makes it the new head, and
  // on an empty list (a null head) it is appended.
  return linkNewLocked(node, head_);
}

bool CKeyedList::Pop(void** data, uint8_t* found) {
  CriticalSectionGuard guard(lock_);
  if (head_ == nullptr) {
    *found = 0;
    return false;
  }
  CKeyedListNode* node = head_;
  *found = 1;
  *data = node->data_;
  // aux is non-null exactly when the pushed tag was nonzero.
  bool tagged = node->aux_ != nullptr;
  indexRemoveLocked(node);
  unlinkLocked(node);
  delete node;
  return tagged;
}

uint32_t CKeyedList::Count() {
  CriticalSectionGuard guard(lock_);
  return count_;
}
