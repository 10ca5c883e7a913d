// Intrusive doubly linked lists.  Each item embeds a list_link_t at the
// link offset given at creation.  The list record holds a head sentinel
// (first link, 0) and a tail sentinel (0, last link), so every item link
// has both neighbours set while it is on a list and both cleared once it
// is removed.  A null list or item makes every operation do nothing.
// Lists carry no lock; the owner serialises access.
#pragma once

#include <cstddef>

#include "agentcore.h"

typedef struct list_link_s {
    struct list_link_s* ll_next;
    struct list_link_s* ll_prev;
} list_link_t;

typedef void (*list_destructor_fn)(void* item);
typedef void (*list_apply_fn)(void* item, void* arg);

typedef struct list_s {
    list_link_t l_head;  // ll_next: first link; ll_prev: always 0
    list_link_t l_tail;  // ll_next: always 0; ll_prev: last link
    size_t l_link_offset;
    void* l_spare;  // given at creation, never read
    int l_count;
    list_destructor_fn l_destructor;
} list_t;

// Iteration cursor: the link after the current item, so the current item
// may be removed while iterating.
typedef list_link_t* list_cursor_t;

AC_API void list_init(list_t* list, size_t link_offset, void* spare, list_destructor_fn destructor);
// Null when memory ran out.
AC_API list_t* list_new(size_t link_offset, void* spare, list_destructor_fn destructor);
// Empties the list, then frees a record made by list_new.
AC_API void list_delete(list_t* list);
// Unlinks every item and destroys it.
AC_API void list_empty(list_t* list);
// Destroys an item without unlinking it.
AC_API void list_delete_item(list_t* list, void* item);
AC_API void list_apply(list_t* list, list_apply_fn fn, void* arg);
// Null at the end.
AC_API void* list_first(list_t* list, list_cursor_t* cursor);
AC_API void* list_next(list_t* list, list_cursor_t* cursor);
AC_API int list_size(list_t* list);
AC_API list_destructor_fn list_destructor(list_t* list);
AC_API void list_append(list_t* list, void* item);
AC_API void list_prepend(list_t* list, void* item);
// Unlinks the item without destroying it; returns it.
AC_API void* list_remove(list_t* list, void* item);
