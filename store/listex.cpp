/*
 * Functions over a deque of integers that take a null list as an empty one. Values join at either
 * end but leave only at the head, so adding at the tail makes a queue and adding at the head a
 * stack.
 */
#include "store/listex.h"

#include <new>

void ListEx_Init(ListEx* list) {
    if (list) list->values.clear();
}

bool ListEx_AddHead(ListEx* list, intptr_t value) {
    if (!list) return false;
    try {
        list->values.push_front(value);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ListEx_AddTail(ListEx* list, intptr_t value) {
    if (!list) return false;
    try {
        list->values.push_back(value);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// A stored 0 looks the same as an empty list; ListEx_Count tells them apart.
intptr_t ListEx_RemoveHead(ListEx* list) {
    if (!list || list->values.empty()) return 0;
    const intptr_t v = list->values.front();
    list->values.pop_front();
    return v;
}

intptr_t ListEx_Head(const ListEx* list) {
    if (!list || list->values.empty()) return 0;
    return list->values.front();
}

int32_t ListEx_Count(const ListEx* list) {
    return list ? int32_t(list->values.size()) : 0;
}

void ListEx_Destroy(ListEx* list) {
    // The temporary takes over the storage and frees it, which clear() need not do.
    if (list) std::deque<intptr_t>().swap(list->values);
}
