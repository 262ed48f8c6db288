// The store's list: both ends, removal at the head, pointers as values.

#include <gtest/gtest.h>

#include <cstdint>

#include "store/listex.h"

namespace {

// Drives a ListEx that lives on the stack: it is initialised first, then filled and emptied, then
// destroyed. Entries are plain intptr_t values, so numbers and pointers go through the same calls.
// A removal from an empty or null list answers 0, so a caller that stores 0 has to tell the two
// apart by the count.
TEST(ListEx, AddsAtBothEndsAndRemovesAtTheHead) {
    ListEx list;
    ListEx_Init(&list);
    EXPECT_EQ(ListEx_Count(&list), 0);
    EXPECT_EQ(ListEx_RemoveHead(&list), 0);
    EXPECT_EQ(ListEx_Head(&list), 0);

    ASSERT_TRUE(ListEx_AddTail(&list, 2));
    ASSERT_TRUE(ListEx_AddHead(&list, 1));
    ASSERT_TRUE(ListEx_AddTail(&list, 3));
    ASSERT_TRUE(ListEx_AddHead(&list, -7));
    EXPECT_EQ(ListEx_Count(&list), 4);
    EXPECT_EQ(ListEx_Head(&list), -7);
    // Tail 2, head 1, tail 3, head -7 builds 2, then 1 2, then 1 2 3, then -7 1 2 3.
    for (intptr_t expected : {-7, 1, 2, 3}) EXPECT_EQ(ListEx_RemoveHead(&list), expected);
    EXPECT_EQ(ListEx_Count(&list), 0);
    EXPECT_EQ(ListEx_RemoveHead(&list), 0);
    ListEx_Destroy(&list);
}

TEST(ListEx, HoldsWholePointersAndLeavesWhatTheyPointTo) {
    ListEx list;
    ListEx_Init(&list);
    int a = 1, b = 2;
    ListEx_AddTail(&list, reinterpret_cast<intptr_t>(&a));
    ListEx_AddTail(&list, reinterpret_cast<intptr_t>(&b));
    ListEx_AddTail(&list, INTPTR_MAX);
    EXPECT_EQ(reinterpret_cast<int*>(ListEx_RemoveHead(&list)), &a);
    // Two entries are still in the list here, so Destroy has to empty it.
    ListEx_Destroy(&list);
    EXPECT_EQ(ListEx_Count(&list), 0);
    EXPECT_EQ(a + b, 3);

    // Usable again after being destroyed and initialised.
    ListEx_Init(&list);
    ListEx_AddHead(&list, 5);
    EXPECT_EQ(ListEx_RemoveHead(&list), 5);
    ListEx_Destroy(&list);
}

TEST(ListEx, NullListIsHarmless) {
    ListEx_Init(nullptr);
    EXPECT_FALSE(ListEx_AddHead(nullptr, 1));
    EXPECT_FALSE(ListEx_AddTail(nullptr, 1));
    EXPECT_EQ(ListEx_RemoveHead(nullptr), 0);
    EXPECT_EQ(ListEx_Count(nullptr), 0);
    ListEx_Destroy(nullptr);
}

}  // namespace
