/*
 * Links and unlinks nodes of circular lists whose head is itself a node; the neighbours' links are
 * enough, so the head argument goes unused.
 */
#include "servicelayer/platform/list.h"

void ListInit(ListLinks* head) {
  head->next = head;
  head->prev = head;
}

void ListInsert(ListLinks* head, ListLinks* node) { ListInsertBefore(head, head->next, node); }

void ListInsertBefore(ListLinks* /*head*/, ListLinks* position, ListLinks* node) {
  node->next = position;
  node->prev = position->prev;
  // The old predecessor is reached through position->prev, so it must be relinked before that link
  // is overwritten.
  position->prev->next = node;
  position->prev = node;
}

void ListRemove(ListLinks* /*head*/, ListLinks* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = nullptr;
  node->prev = nullptr;
}

ListLinks* ListFirst(ListLinks* head) { return head->next == head ? nullptr : head->next; }
