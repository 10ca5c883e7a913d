// Sorting arrays.  The sort is a stable merge sort of the slots: equal items
// keep their order, and a comparison that is not a consistent ordering can
// give an odd order but never reach outside the array.
#include <cstdlib>
#include <mutex>

#include "base/array_impl.h"

namespace {

// Orders the items as strings ignoring case (ASCII letters), null first.
int compare_strings_icase(const void* a, const void* b)
{
    auto* x = *static_cast<const unsigned char* const*>(a);
    auto* y = *static_cast<const unsigned char* const*>(b);
    if (!x || !y) return (x != nullptr) - (y != nullptr);
    for (;; ++x, ++y) {
        int cx = (*x >= 'A' && *x <= 'Z') ? *x + ('a' - 'A') : *x;
        int cy = (*y >= 'A' && *y <= 'Z') ? *y + ('a' - 'A') : *y;
        if (cx != cy || cx == 0) return cx - cy;
    }
}

template <class Compare>
void insertion_sort(void** items, int n, Compare& cmp)
{
    for (int i = 1; i < n; ++i) {
        void* item = items[i];
        int j = i;
        for (; j > 0 && cmp(&items[j - 1], &item) > 0; --j) items[j] = items[j - 1];
        items[j] = item;
    }
}

// Merges the sorted runs [0, mid) and [mid, n); the left run is copied
// out first.  An item of the right run goes first only when it is strictly
// smaller, which is what keeps equal items in order.
template <class Compare>
void merge_runs(void** items, int mid, int n, void** spare, Compare& cmp)
{
    for (int i = 0; i < mid; ++i) spare[i] = items[i];
    int left = 0;
    int right = mid;
    int out = 0;
    while (left < mid && right < n) {
        if (cmp(&items[right], &spare[left]) < 0)
            items[out++] = items[right++];
        else
            items[out++] = spare[left++];
    }
    while (left < mid) items[out++] = spare[left++];
}

template <class Compare>
void merge_sort(void** items, int n, void** spare, Compare& cmp)
{
    if (n <= 16) {
        insertion_sort(items, n, cmp);
        return;
    }
    int mid = n / 2;
    merge_sort(items, mid, spare, cmp);
    merge_sort(items + mid, n - mid, spare, cmp);
    merge_runs(items, mid, n, spare, cmp);
}

// Sorts the array's slots with cmp(&x, &y).  Without memory for the merge
// buffer the (slower) insertion sort still sorts, stably.
template <class Compare>
void sort_slots(array_t* array, Compare cmp)
{
    int n = array->a_count;
    if (n < 2) return;
    void** spare = static_cast<void**>(pool_alloc(nullptr, (n / 2 + 1) * sizeof(void*), AC_HERE));
    if (spare)
        merge_sort(array->a_items, n, spare, cmp);
    else
        insertion_sort(array->a_items, n, cmp);
    std::free(spare);
}

// Sorts whose comparison takes extra arguments are serialised process-wide,
// as they always have been; callers' comparisons may rely on it.
std::mutex& sort_lock()
{
    static std::mutex lock;
    return lock;
}

}  // namespace

void array_sort_0(array_t* array, array_cmp_fn cmp)
{
    AC_ASSERT(0 != array);
    if (!cmp) cmp = compare_strings_icase;
    sort_slots(array, cmp);
}

void array_sort_1(array_t* array, array_cmp1_fn cmp, void* p)
{
    AC_ASSERT(0 != array);
    if (!cmp) {
        array_sort_0(array, nullptr);
        return;
    }
    std::lock_guard guard(sort_lock());
    sort_slots(array, [cmp, p](const void* x, const void* y) { return cmp(x, y, p); });
}

void array_sort_2(array_t* array, array_cmp2_fn cmp, void* p, void* q)
{
    AC_ASSERT(0 != array);
    if (!cmp) {
        array_sort_0(array, nullptr);
        return;
    }
    std::lock_guard guard(sort_lock());
    sort_slots(array, [cmp, p, q](const void* x, const void* y) { return cmp(x, y, p, q); });
}

int array_compare_0(array_t* a, array_t* b, array_cmp_fn cmp)
{
    AC_ASSERT(0 != a);
    AC_ASSERT(0 != b);
    if (a->a_count < b->a_count) return -1;
    if (a->a_count > b->a_count) return 1;
    if (!cmp) cmp = compare_strings_icase;
    array_sort_0(a, cmp);
    array_sort_0(b, cmp);
    for (int i = 0; i < a->a_count; ++i) {
        int rc = cmp(&a->a_items[i], &b->a_items[i]);
        if (rc != 0) return rc;
    }
    return 0;
}
