// Comparison functions for sorting with array_sort_2: arrays of keys sorted
// by their values in one table, and arrays of tables sorted by the value of
// one key in each.
#include <cstdint>
#include <cstring>

#include "base/stab.h"
#include "base/stab_impl.h"

namespace {

// Supplies array_sort_2 comparators: each public function picks a text or numeric comparison and
// hands it to by_value, which looks two keys up in one table, or to by_key, which looks one key up
// in two tables. The sort direction arrives as an int carried in a void pointer and is recovered
// by direction. three_way reduces any ordered pair to -1, 0 or 1 before signs are applied, so a
// direction multiplies a unit result.
template <typename T>
int three_way(T a, T b)
{
    return (a > b) - (a < b);
}

// The direction code travels in a pointer-sized argument.
int direction(void* order)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(order));
}

// The comparator receives pointers to array slots, and each slot holds a const char*, so one
// dereference yields the key.
const char* slot_key(const void* slot)
{
    return *static_cast<const char* const*>(slot);
}

// Here each slot holds a stab_t*, so one dereference yields the table to search.
stab_t* slot_table(const void* slot)
{
    return *static_cast<stab_t* const*>(slot);
}

// Orders two keys of `table` by value, ties by key.  order: 1 both
// ascending, -1 both descending, 2 values ascending and ties descending,
// -2 values descending and ties ascending.
template <typename Compare>
int by_value(const void* a, const void* b, void* table, void* order, Compare compare)
{
    auto* t = static_cast<stab_t*>(table);
    const char* ka = slot_key(a);
    const char* kb = slot_key(b);
    int dir = direction(order);
    // Example: order 2 gives value_sign 1 and tie_sign -1, so values ascend and keys with equal
    // values descend; order -2 gives value_sign -1 and tie_sign 1.
    int value_sign = dir < 0 ? -1 : 1;
    int tie_sign = (dir == 1 || dir == -2) ? 1 : -1;
    int result = compare(stab_get(t, ka), stab_get(t, kb));
    if (result != 0) return value_sign * result;
    // Only reached on equal values; keys differing just in case compare equal here.
    return tie_sign * three_way(stab_detail::compare_icase(ka, kb), 0);
}

template <typename Compare>
int by_key(const void* a, const void* b, void* key, void* order, Compare compare)
{
    const char* k = static_cast<const char*>(key);
    // With order 1 the result keeps the compare's sign (ascending); with -1 it is flipped
    // (descending).
    return direction(order) * compare(stab_get(slot_table(a), k), stab_get(slot_table(b), k));
}

int text_icase(const char* a, const char* b)
{
    return three_way(stab_detail::compare_icase(a, b), 0);
}
int text_exact(const char* a, const char* b)
{
    // Byte comparison, so "B" sorts before "a", unlike text_icase.
    return three_way(std::strcmp(a, b), 0);
}
int as_int(const char* a, const char* b)
{
    // Values are parsed before comparing, so "9" sorts before "10", which text order would
    // reverse.
    return three_way(stab_detail::parse_int(a), stab_detail::parse_int(b));
}
int as_unsigned(const char* a, const char* b)
{
    return three_way(stab_detail::parse_unsigned(a), stab_detail::parse_unsigned(b));
}
int as_int64(const char* a, const char* b)
{
    return three_way(stab_detail::parse_int64(a), stab_detail::parse_int64(b));
}
int as_double(const char* a, const char* b)
{
    return three_way(stab_detail::parse_double(a), stab_detail::parse_double(b));
}

}  // namespace

AC_API int stab_value_compare(const void* a, const void* b, void* table, void* order)
{
    return by_value(a, b, table, order, text_icase);
}

AC_API int stab_value_comparen(const void* a, const void* b, void* table, void* order)
{
    return by_value(a, b, table, order, as_int);
}

AC_API int stab_value_compareu(const void* a, const void* b, void* table, void* order)
{
    return by_value(a, b, table, order, as_unsigned);
}

AC_API int stab_value_comparel(const void* a, const void* b, void* table, void* order)
{
    return by_value(a, b, table, order, as_int64);
}

AC_API int stab_value_compared(const void* a, const void* b, void* table, void* order)
{
    return by_value(a, b, table, order, as_double);
}

AC_API int stab_compare(const void* a, const void* b, void* key, void* order)
{
    return by_key(a, b, key, order, text_icase);
}

AC_API int stab_compare_with_case(const void* a, const void* b, void* key, void* order)
{
    return by_key(a, b, key, order, text_exact);
}

AC_API int stab_comparen(const void* a, const void* b, void* key, void* order)
{
    return by_key(a, b, key, order, as_int);
}

AC_API int stab_compareu(const void* a, const void* b, void* key, void* order)
{
    return by_key(a, b, key, order, as_unsigned);
}

AC_API int stab_comparel(const void* a, const void* b, void* key, void* order)
{
    return by_key(a, b, key, order, as_int64);
}

AC_API int stab_compared(const void* a, const void* b, void* key, void* order)
{
    return by_key(a, b, key, order, as_double);
}
