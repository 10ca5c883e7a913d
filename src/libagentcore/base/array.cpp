// Growable arrays of item pointers.  Storage always has one slot more than
// the capacity, and every slot past the last item (the extra one included)
// holds the null item, so the raw slots end in a terminator and reads past
// the end need no special case.
#include "base/array.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/array_impl.h"
#include "runtime/msgs.h"

namespace {

constexpr int first_capacity = 16;

// Capacity for `need` slots: 16 (or need) for the first storage, else need
// rounded up to a multiple of the current capacity, so that one-at-a-time
// growth doubles.  0 when it would not fit an int.
long long next_capacity(const array_t* array, int need)
{
    if (!array->a_items || array->a_capacity == 0)
        return need > first_capacity ? need : first_capacity;
    long long cap = array->a_capacity;
    long long rounded = (need + cap - 1) / cap * cap;
    return rounded < INT_MAX ? rounded : 0;
}

// Makes room for `need` items.  A failure leaves the items where they are:
// dropping them would lose the caller's data and leak them besides.
int grow(array_t* array, int need)
{
    if (array->a_items && need <= array->a_capacity) return 0;
    long long cap = next_capacity(array, need);
    void** items = nullptr;
    if (cap > 0)
        items = static_cast<void**>(
            pool_realloc(nullptr, array->a_items, (cap + 1) * sizeof(void*), AC_HERE));
    if (!items) {
        ++array->a_alloc_failures;
        msgs_log_no_memory("array");
        return 3;
    }
    int old_capacity = array->a_items ? array->a_capacity : 0;
    array->a_items = items;
    array->a_capacity = static_cast<int>(cap);
    array_fill_null(array, old_capacity, array->a_capacity);
    return 0;
}

// Takes slot `index` out, shifting the later items down; nothing destroyed.
void* take_out(array_t* array, int index)
{
    void* item = array->a_items[index];
    std::memmove(array->a_items + index, array->a_items + index + 1,
                 (array->a_count - index - 1) * sizeof(void*));
    array->a_items[--array->a_count] = array->a_null_item;
    return item;
}

bool in_range(const array_t* array, int index)
{
    return index >= 0 && index < array->a_count;
}

void array_delete_cleanup(void* array)
{
    array_delete(static_cast<array_t*>(array));
}

}  // namespace

void array_fill_null(array_t* array, int from, int to_inclusive)
{
    for (int i = from; i <= to_inclusive; ++i) array->a_items[i] = array->a_null_item;
}

void array_destroy_item(array_t* array, void* item)
{
    if (array->a_destructor) array->a_destructor(item);
}

array_t* array_new(array_destructor_fn destructor)
{
    auto* array = static_cast<array_t*>(pool_zalloc(nullptr, sizeof(array_t), AC_HERE));
    if (!array) {
        msgs_log_no_memory("array");
        return nullptr;
    }
    array->a_refcount = 1;
    array->a_destructor = destructor;
    array->a_null_item = ARRAY_NULL_ITEM;
    return array;
}

array_t* array_pnew(pool_t* pool, array_destructor_fn destructor)
{
    array_t* array = array_new(destructor);
    if (array && pool) pool_add_cleanup_real(pool, array_delete_cleanup, array, AC_HERE);
    return array;
}

array_t* array_reference(array_t* array)
{
    AC_ASSERT(0 != array);
    ++array->a_refcount;
    return array;
}

void array_delete(array_t* array)
{
    if (!array) return;
    AC_ASSERT(0 != array->a_refcount);
    if (--array->a_refcount > 0) return;
    for (int i = 0; i < array->a_count; ++i) array_destroy_item(array, array->a_items[i]);
    std::free(array->a_items);
    std::free(array);
}

void array_empty(array_t* array)
{
    AC_ASSERT(0 != array);
    while (array->a_count > 0) array_destroy_item(array, array_pop(array));
}

int array_set(array_t* array, int index, void* item)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(item != array_null(array));
    if (index < 0 || index > array->a_count) return 1;
    if (index == array->a_count) {
        if (!array->a_items || index == array->a_capacity) {
            int rc = grow(array, index + 1);
            if (rc != 0) return rc;
        }
        array->a_items[array->a_count++] = item;
        return 0;
    }
    void* old = array->a_items[index];
    array->a_items[index] = item;
    // Storing the same pointer again must not destroy the item now stored.
    if (old != item) array_destroy_item(array, old);
    return 0;
}

int array_append(array_t* array, void* item)
{
    AC_ASSERT(0 != array);
    return array_set(array, array->a_count, item);
}

int array_push(array_t* array, void* item)
{
    return array_append(array, item);
}

int array_append_many(array_t* array, ...)
{
    AC_ASSERT(0 != array);
    va_list args;
    va_start(args, array);
    int rc = 0;
    for (void* item = va_arg(args, void*); item != array->a_null_item; item = va_arg(args, void*)) {
        rc = array_append(array, item);
        if (rc != 0) break;
    }
    va_end(args);
    return rc;
}

int array_cat(array_t* a, array_t* b)
{
    AC_ASSERT(0 != a);
    AC_ASSERT(0 != b);
    if (a == b) return 1;
    if (b->a_count == 0) return 0;
    if (static_cast<long long>(a->a_count) + b->a_count >= INT_MAX) return 3;
    int rc = grow(a, a->a_count + b->a_count);
    if (rc != 0) return rc;
    std::memcpy(a->a_items + a->a_count, b->a_items, b->a_count * sizeof(void*));
    a->a_count += b->a_count;
    array_fill_null(b, 0, b->a_count - 1);
    b->a_count = 0;
    return 0;
}

void* array_get(array_t* array, int index)
{
    AC_ASSERT(0 != array);
    return in_range(array, index) ? array->a_items[index] : array->a_null_item;
}

int array_replace(array_t* array, int index, void* item)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(item != array_null(array));
    if (!in_range(array, index)) return 1;
    array->a_items[index] = item;
    return 0;
}

int array_swap(array_t* array, int i, int j)
{
    AC_ASSERT(0 != array);
    if (!in_range(array, i) || !in_range(array, j)) return 1;
    void* item = array->a_items[i];
    array->a_items[i] = array->a_items[j];
    array->a_items[j] = item;
    return 0;
}

void* array_remove(array_t* array, void* item)
{
    AC_ASSERT(0 != array);
    for (int i = 0; i < array->a_count; ++i)
        if (array->a_items[i] == item) return take_out(array, i);
    return array->a_null_item;
}

void* array_pop(array_t* array)
{
    AC_ASSERT(0 != array);
    if (array->a_count == 0) return array->a_null_item;
    return take_out(array, array->a_count - 1);
}

void* array_shift(array_t* array)
{
    AC_ASSERT(0 != array);
    if (array->a_count == 0) return array->a_null_item;
    return take_out(array, 0);
}

int array_unshift(array_t* array, void* item)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(item != array_null(array));
    if (!array->a_items || array->a_count == array->a_capacity) {
        int rc = grow(array, array->a_count + 1);
        if (rc != 0) return rc;
    }
    std::memmove(array->a_items + 1, array->a_items, array->a_count * sizeof(void*));
    array->a_items[0] = item;
    ++array->a_count;
    return 0;
}

void* array_first(array_t* array, int* cursor)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(0 != cursor);
    *cursor = -1;
    return array_next(array, cursor);
}

void* array_next(array_t* array, int* cursor)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(0 != cursor);
    // Once past the end the cursor stays there, so a finished iteration
    // keeps answering the null item.
    if (*cursor < array->a_count) ++*cursor;
    return array_get(array, *cursor);
}

void array_apply(array_t* array, array_apply_fn fn, void* arg)
{
    AC_ASSERT(0 != array);
    if (!fn) return;
    for (int i = 0; i < array->a_count; ++i) fn(array->a_items[i], arg);
}

int array_extract(array_t* array, int start, int end)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(end >= start);
    if (start < 0) start = 0;
    if (end > array->a_count - 1) end = array->a_count - 1;
    for (int i = end + 1; i < array->a_count; ++i) array_destroy_item(array, array->a_items[i]);
    int kept = end >= start ? end - start + 1 : 0;
    if (kept > 0) std::memmove(array->a_items, array->a_items + start, kept * sizeof(void*));
    array_fill_null(array, kept, array->a_count - 1);
    array->a_count = kept;
    return 0;
}

array_t* array_grep(array_t* orig, array_pred_fn pred, void* arg)
{
    AC_ASSERT(0 != orig);
    AC_ASSERT(0 != pred);
    array_t* kept = array_new(orig->a_destructor);
    if (!kept) return nullptr;
    kept->a_null_item = orig->a_null_item;
    if (orig->a_count > 0 && grow(kept, orig->a_count) != 0) {
        array_delete(kept);
        return nullptr;
    }
    for (int i = 0; i < orig->a_count; ++i) {
        void* item = orig->a_items[i];
        if (pred(item, arg))
            kept->a_items[kept->a_count++] = item;
        else
            array_destroy_item(orig, item);
    }
    // The items now belong to the new array; orig may outlive this call
    // through another reference, so it must not keep them too.
    array_fill_null(orig, 0, orig->a_count - 1);
    orig->a_count = 0;
    array_delete(orig);
    return kept;
}

int array_size(array_t* array)
{
    AC_ASSERT(0 != array);
    return array->a_count;
}

void* array_null(array_t* array)
{
    AC_ASSERT(0 != array);
    return array->a_null_item;
}

array_destructor_fn array_destructor(array_t* array)
{
    AC_ASSERT(0 != array);
    return array->a_destructor;
}

void** array_items(array_t* array)
{
    AC_ASSERT(0 != array);
    return array->a_items;
}

void array_get_opts(array_t* array, array_opts_t* opts)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(0 != opts);
    opts->ao_null_item = array->a_null_item;
}

void array_set_opts(array_t* array, const array_opts_t* opts)
{
    AC_ASSERT(0 != array);
    AC_ASSERT(0 != opts);
    // A stored item equal to the new null item would end every iteration
    // at it and could never be told from "past the end".
    for (int i = 0; i < array->a_count; ++i) {
        void* item = array->a_items[i];
        AC_ASSERT(item != opts->ao_null_item);
    }
    array->a_null_item = opts->ao_null_item;
    if (array->a_items) array_fill_null(array, array->a_count, array->a_capacity);
}
