// Circular doubly linked lists: a head {next, prev} that points to itself
// when empty; a node starts with the same two links. No state, no locks:
// the owner of the list serialises.
#ifndef SERVICELAYER_PLATFORM_LIST_H_
#define SERVICELAYER_PLATFORM_LIST_H_

struct ListLinks {
  ListLinks* next;
  ListLinks* prev;
};

// Both links point to the head.
void ListInit(ListLinks* head);
// Inserts `node` at the front.
void ListInsert(ListLinks* head, ListLinks* node);
// Inserts `node` before `position` (which may be the head: the back).
void ListInsertBefore(ListLinks* head, ListLinks* position, ListLinks* node);
// Unlinks `node` and sets both of its links to null.
void ListRemove(ListLinks* head, ListLinks* node);
// The first node, or null when the list is empty.
[[nodiscard]] ListLinks* ListFirst(ListLinks* head);

#endif  // SERVICELAYER_PLATFORM_LIST_H_
