// The array record, shared by the files of the array module (not part of
// the library's interface).
#pragma once

#include "base/array.h"

struct array_s {
    int a_capacity;
    int a_count;
    int a_refcount;
    int a_alloc_failures;  // times the storage could not be grown
    void** a_items;        // a_capacity + 1 slots, or null before the first item
    array_destructor_fn a_destructor;
    void* a_null_item;
};

// Sets slots from..to_inclusive to the null item.
void array_fill_null(array_t* array, int from, int to_inclusive);
// Hands an item the array drops to its destructor, if it has one.
void array_destroy_item(array_t* array, void* item);
