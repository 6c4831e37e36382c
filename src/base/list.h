// Intrusive circular doubly linked list in the event library's two-pointer style.  A head is a
// node that points to itself when the list is empty.
#pragma once

#include <cstddef>

struct list_node {
  list_node* next;
  list_node* prev;
};

inline void list_init(list_node* head) {
  head->next = head;
  head->prev = head;
}

inline bool list_empty(const list_node* head) { return head->next == head; }

inline void list_insert_tail(list_node* head, list_node* node) {
  node->next = head;
  node->prev = head->prev;
  head->prev->next = node;
  head->prev = node;
}

inline void list_remove(list_node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node;
  node->prev = node;
}

// The record that embeds `node` as its member `member`.
#define list_entry(node, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(node) - offsetof(type, member)))
