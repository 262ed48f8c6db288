#pragma once
// The store's list: values at both ends, taken from the head. A value is an integer or a
// pointer; the list never owns what a pointer value points to.

#include <cstdint>
#include <deque>

struct ListEx {
    std::deque<intptr_t> values;
};

void ListEx_Init(ListEx* list);
// False when memory ran out; the list is then unchanged.
bool ListEx_AddHead(ListEx* list, intptr_t value);
bool ListEx_AddTail(ListEx* list, intptr_t value);
// The head value, removed; 0 when the list is empty.
intptr_t ListEx_RemoveHead(ListEx* list);
// The head value, left in place; 0 when the list is empty.
intptr_t ListEx_Head(const ListEx* list);
int32_t ListEx_Count(const ListEx* list);
// Empties the list and gives its memory back.
void ListEx_Destroy(ListEx* list);
