// Intrusive lists: order of appends and prepends, removal during
// iteration, emptying with the destructor, and links cleared on removal.
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/list.h"

namespace {

// Items embed their link; its offset goes to list_init, so linking allocates nothing.
struct Node {
    int value;
    list_link_t link;
};

// Values of destroyed nodes, in call order.
std::vector<int> g_destroyed;
void record_destroy(void* p)
{
    g_destroyed.push_back(static_cast<Node*>(p)->value);
}

// Values in cursor order, front to back.
std::vector<int> values(list_t* list)
{
    std::vector<int> out;
    list_cursor_t cursor;
    for (void* p = list_first(list, &cursor); p; p = list_next(list, &cursor))
        out.push_back(static_cast<Node*>(p)->value);
    return out;
}

using V = std::vector<int>;

TEST(List, AppendPrependRemoveKeepOrderAndCount)
{
    Node n[5] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}};
    list_t list;
    list_init(&list, offsetof(Node, link), nullptr, record_destroy);
    EXPECT_EQ(values(&list), V{});
    list_append(&list, &n[1]);
    list_append(&list, &n[2]);
    // Prepending n[0] after two appends still yields 1, 2, 3, 4.
    list_prepend(&list, &n[0]);
    list_append(&list, &n[3]);
    EXPECT_EQ(values(&list), (V{1, 2, 3, 4}));
    EXPECT_EQ(list_size(&list), 4);

    g_destroyed.clear();
    EXPECT_EQ(list_remove(&list, &n[0]), &n[0]);  // the first
    EXPECT_EQ(list_remove(&list, &n[3]), &n[3]);  // the last
    EXPECT_EQ(list_remove(&list, &n[2]), &n[2]);
    EXPECT_EQ(values(&list), V{2});
    // Removal clears both links and does not call the destructor.
    EXPECT_EQ(n[2].link.ll_next, nullptr);
    EXPECT_EQ(n[2].link.ll_prev, nullptr);
    EXPECT_TRUE(g_destroyed.empty());
    // A removed item can go back on the list.
    list_prepend(&list, &n[2]);
    EXPECT_EQ(values(&list), (V{3, 2}));
    EXPECT_EQ(list_size(&list), 2);
    // The head's ll_prev and the tail's ll_next stay null at the list's ends.
    EXPECT_EQ(list.l_head.ll_prev, nullptr);
    EXPECT_EQ(list.l_tail.ll_next, nullptr);

    // n[4] was never linked, so its null ll_prev trips the assertion.
    EXPECT_DEATH(list_remove(&list, &n[4]), "0 != link->ll_prev");
    // Emptying destroys the remaining items front to back and leaves the size at 0.
    list_empty(&list);
    EXPECT_EQ(g_destroyed, (V{3, 2}));
    EXPECT_EQ(list_size(&list), 0);
}

TEST(List, CurrentItemMayBeRemovedWhileIterating)
{
    std::vector<Node*> owned;
    // The destructor deletes nodes, so list_delete frees whatever is still linked.
    list_t* list =
        list_new(offsetof(Node, link), nullptr, [](void* p) { delete static_cast<Node*>(p); });
    ASSERT_NE(list, nullptr);
    for (int i = 1; i <= 6; ++i) list_append(list, new Node{i, {}});
    list_cursor_t cursor;
    // The cursor allows removing the current item; next still moves on to the following one.
    for (void* p = list_first(list, &cursor); p; p = list_next(list, &cursor)) {
        if (static_cast<Node*>(p)->value % 2 == 0) {
            list_remove(list, p);
            list_delete_item(list, p);  // destroys without unlinking
        }
    }
    EXPECT_EQ(values(list), (V{1, 3, 5}));
    int sum = 0;
    list_apply(
        list, [](void* p, void* s) { *static_cast<int*>(s) += static_cast<Node*>(p)->value; },
        &sum);
    // Apply visits 1, 3 and 5, summing 9.
    EXPECT_EQ(sum, 9);
    list_delete(list);  // frees what is left (checked under ASan)
}

TEST(List, NullListOrItemDoesNothing)
{
    Node n{1, {}};
    // With a null list these calls do nothing; list_remove hands the item back.
    list_append(nullptr, &n);
    list_prepend(nullptr, &n);
    EXPECT_EQ(list_remove(nullptr, &n), &n);
    EXPECT_EQ(list_size(nullptr), 0);
    EXPECT_EQ(list_destructor(nullptr), nullptr);
    list_cursor_t cursor;
    EXPECT_EQ(list_first(nullptr, &cursor), nullptr);
    list_empty(nullptr);
    list_delete(nullptr);
    list_t list;
    list_init(&list, offsetof(Node, link), nullptr, record_destroy);
    // A null item is ignored, leaving the size 0.
    list_append(&list, nullptr);
    EXPECT_EQ(list_size(&list), 0);
    EXPECT_EQ(list_destructor(&list), record_destroy);
}

}  // namespace
