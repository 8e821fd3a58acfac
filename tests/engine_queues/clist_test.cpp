// CList: first in, first out, with its count and emptiness kept right through
// draining and refilling (the list keeps a tail, so emptying must reset it).
#include <gtest/gtest.h>

#include <vector>

#include "driver/common/clist.h"

namespace {

struct Item final : velmo::ListNode {
    explicit Item(int v) : value(v) {}
    int value;
};

std::vector<int> Drain(velmo::CList<Item>& list) {
    std::vector<int> values;
    while (Item* item = list.RemoveFirst()) values.push_back(item->value);
    return values;
}

TEST(CList, RemovesInTheOrderAppended) {
    Item a(1), b(2), c(3);
    velmo::CList<Item> list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.RemoveFirst(), nullptr);
    list.Append(&a);
    list.Append(&b);
    list.Append(&c);
    EXPECT_FALSE(list.IsEmpty());
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_EQ(Drain(list), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.Count(), 0u);
}

TEST(CList, RefillsAfterDrainingAndMovesNodesBetweenLists) {
    Item a(1), b(2), c(3);
    velmo::CList<Item> used, spare;
    used.Append(&a);
    EXPECT_EQ(used.RemoveFirst(), &a);
    used.Append(&b);  // into a list that was emptied, not one never used
    used.Append(&c);
    spare.Append(used.RemoveFirst());
    spare.Append(&a);
    used.Append(spare.RemoveFirst());
    EXPECT_EQ(Drain(used), (std::vector<int>{3, 2}));
    EXPECT_EQ(Drain(spare), (std::vector<int>{1}));
}

}  // namespace
