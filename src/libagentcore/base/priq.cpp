// Priority queues: a binary heap over an array.  Items move only when the
// comparison says strictly "ranks above", so equal items stay where they
// are; that makes the extraction order of equal items predictable.
#include "base/priq.h"

#include <cstdlib>

#include "runtime/msgs.h"

// Items sit in pq_array as a binary heap: slot 0 is the top and slot i has children 2i+1 and 2i+2.
// A null pq_cmp leaves the array in arrival order.
struct priq_s {
    array_t* pq_array;
    priq_cmp_fn pq_cmp;
};

namespace {

void** slots(priq_t* queue)
{
    return array_items(queue->pq_array);
}

// Holds the item aside and shifts each lower-ranked parent down one level, so the item is written
// once at its final slot. For example, position 5 has parent (5-1)/2 = 2.
void sift_up(priq_t* queue, int position)
{
    void** items = slots(queue);
    void* item = items[position];
    while (position > 0) {
        int parent = (position - 1) / 2;
        // A result below 1 (a tie or lower rank) stops the climb, so an equal item stays below the
        // one already there.
        if (queue->pq_cmp(item, items[parent]) < 1) break;
        items[position] = items[parent];
        position = parent;
    }
    items[position] = item;
}

// Swaps with the child that ranks strictly above the current item. Left is tested first and right
// must beat the chosen one, so on a tie between children the left wins. Position 1 has children 3
// and 4.
void sift_down(priq_t* queue, int position)
{
    void** items = slots(queue);
    int count = array_size(queue->pq_array);
    for (;;) {
        int chosen = position;
        int left = 2 * position + 1;
        int right = left + 1;
        if (left < count && queue->pq_cmp(items[left], items[chosen]) > 0) chosen = left;
        if (right < count && queue->pq_cmp(items[right], items[chosen]) > 0) chosen = right;
        if (chosen == position) return;
        void* item = items[position];
        items[position] = items[chosen];
        items[chosen] = item;
        position = chosen;
    }
}

}  // namespace

priq_t* priq_new(priq_cmp_fn cmp, array_destructor_fn destructor)
{
    auto* queue = static_cast<priq_t*>(pool_alloc(nullptr, sizeof(priq_t), AC_HERE));
    array_t* array = queue ? array_new(destructor) : nullptr;
    if (!array) {
        msgs_log_no_memory("priority queue");
        std::free(queue);
        return nullptr;
    }
    queue->pq_array = array;
    queue->pq_cmp = cmp;
    return queue;
}

void priq_delete(priq_t* queue)
{
    if (!queue) return;
    array_delete(queue->pq_array);
    std::free(queue);
}

int priq_insert(priq_t* queue, void* item)
{
    AC_ASSERT(0 != queue);
    int rc = array_append(queue->pq_array, item);
    // The new item starts in the last slot, size - 1. A failed append or a missing comparison
    // leaves the order untouched.
    if (rc == 0 && queue->pq_cmp) sift_up(queue, array_size(queue->pq_array) - 1);
    return rc;
}

void* priq_top(priq_t* queue)
{
    AC_ASSERT(0 != queue);
    return array_size(queue->pq_array) > 0 ? slots(queue)[0] : nullptr;
}

void* priq_extract_top(priq_t* queue)
{
    AC_ASSERT(0 != queue);
    array_t* array = queue->pq_array;
    if (array_size(array) == 0) return nullptr;
    // Without a comparison the queue is kept in arrival order: first in,
    // first out.
    if (!queue->pq_cmp) return array_shift(array);
    void* top = slots(queue)[0];
    // Moving the last item to the root keeps the tree complete. When one item was left, the popped
    // item is the top itself and nothing remains to reorder.
    void* last = array_pop(array);
    if (array_size(array) > 0) {
        slots(queue)[0] = last;
        sift_down(queue, 0);
    }
    return top;
}

int priq_replace_top(priq_t* queue, void* item)
{
    AC_ASSERT(0 != queue);
    array_t* array = queue->pq_array;
    if (array_size(array) == 0) return array_append(array, item);
    // array_set destroys the old top (unless it is the item itself).
    int rc = array_set(array, 0, item);
    // The new item may rank below its children, so it sinks from the root.
    if (rc == 0 && queue->pq_cmp) sift_down(queue, 0);
    return rc;
}

int priq_compare_top(priq_t* queue, void* item)
{
    AC_ASSERT(0 != queue);
    if (!queue->pq_cmp || array_size(queue->pq_array) == 0) return 0;
    return queue->pq_cmp(slots(queue)[0], item);
}

array_t* priq_to_array(priq_t* queue)
{
    AC_ASSERT(0 != queue);
    return queue->pq_array;
}

priq_cmp_fn priq_comparator(priq_t* queue)
{
    AC_ASSERT(0 != queue);
    return queue->pq_cmp;
}

int priq_size(priq_t* queue)
{
    AC_ASSERT(0 != queue);
    return array_size(queue->pq_array);
}
