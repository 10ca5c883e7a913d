// Intrusive doubly linked lists with head and tail sentinels.  The sentinels
// live in the list record, so inserting and unlinking never test for the
// ends: every item link always has two neighbours while on the list.
#include "base/list.h"

#include <cstdlib>

#include "base/pool.h"
#include "runtime/msgs.h"

namespace {

list_link_t* link_of(const list_t* list, void* item)
{
    return reinterpret_cast<list_link_t*>(static_cast<char*>(item) + list->l_link_offset);
}

void* item_of(const list_t* list, list_link_t* link)
{
    return reinterpret_cast<char*>(link) - list->l_link_offset;
}

void link_between(list_t* list, list_link_t* link, list_link_t* prev, list_link_t* next)
{
    link->ll_prev = prev;
    link->ll_next = next;
    prev->ll_next = link;
    next->ll_prev = link;
    ++list->l_count;
}

void unlink(list_t* list, list_link_t* link)
{
    // A link with a missing neighbour is not on this list (removed twice,
    // or never added): unlinking it would corrupt the list.
    AC_ASSERT(0 != link->ll_prev);
    AC_ASSERT(0 != link->ll_next);
    link->ll_prev->ll_next = link->ll_next;
    link->ll_next->ll_prev = link->ll_prev;
    link->ll_next = nullptr;
    link->ll_prev = nullptr;
    --list->l_count;
}

// The item of a link, or null for the tail sentinel (end of the list).
void* item_or_end(list_t* list, list_link_t* link, list_cursor_t* cursor)
{
    if (!link || link == &list->l_tail) {
        *cursor = nullptr;
        return nullptr;
    }
    *cursor = link->ll_next;
    return item_of(list, link);
}

}  // namespace

void list_init(list_t* list, size_t link_offset, void* spare, list_destructor_fn destructor)
{
    if (!list) return;
    list->l_head.ll_next = &list->l_tail;
    list->l_head.ll_prev = nullptr;
    list->l_tail.ll_next = nullptr;
    list->l_tail.ll_prev = &list->l_head;
    list->l_link_offset = link_offset;
    list->l_spare = spare;
    list->l_count = 0;
    list->l_destructor = destructor;
}

list_t* list_new(size_t link_offset, void* spare, list_destructor_fn destructor)
{
    auto* list = static_cast<list_t*>(pool_alloc(nullptr, sizeof(list_t), AC_HERE));
    if (!list) {
        msgs_log_no_memory("list");
        return nullptr;
    }
    list_init(list, link_offset, spare, destructor);
    return list;
}

void list_delete(list_t* list)
{
    if (!list) return;
    list_empty(list);
    std::free(list);
}

void list_empty(list_t* list)
{
    if (!list) return;
    while (list->l_head.ll_next != &list->l_tail) {
        list_link_t* link = list->l_head.ll_next;
        unlink(list, link);
        list_delete_item(list, item_of(list, link));
    }
}

void list_delete_item(list_t* list, void* item)
{
    if (!list || !item || !list->l_destructor) return;
    list->l_destructor(item);
}

void list_apply(list_t* list, list_apply_fn fn, void* arg)
{
    if (!list || !fn) return;
    list_cursor_t cursor;
    for (void* item = list_first(list, &cursor); item; item = list_next(list, &cursor))
        fn(item, arg);
}

void* list_first(list_t* list, list_cursor_t* cursor)
{
    if (!list || !cursor) return nullptr;
    return item_or_end(list, list->l_head.ll_next, cursor);
}

void* list_next(list_t* list, list_cursor_t* cursor)
{
    if (!list || !cursor) return nullptr;
    return item_or_end(list, *cursor, cursor);
}

int list_size(list_t* list)
{
    return list ? list->l_count : 0;
}

list_destructor_fn list_destructor(list_t* list)
{
    return list ? list->l_destructor : nullptr;
}

void list_append(list_t* list, void* item)
{
    if (!list || !item) return;
    link_between(list, link_of(list, item), list->l_tail.ll_prev, &list->l_tail);
}

void list_prepend(list_t* list, void* item)
{
    if (!list || !item) return;
    link_between(list, link_of(list, item), &list->l_head, list->l_head.ll_next);
}

void* list_remove(list_t* list, void* item)
{
    if (!list || !item) return item;
    unlink(list, link_of(list, item));
    return item;
}
