// Work queues: placeholder until the worker pool lands.
#include "zworkq.h"

// Returns null for every argument; the functions below ignore the queue and return fixed values.
zworkq_s* zworkq_new(unsigned, long, zworkq_fn, zworkq_fn)
{
    return nullptr;
}
int zworkq_add(zworkq_s*, void*)
{
    return 1;
}
unsigned long zworkq_length(zworkq_s*)
{
    return 0;
}
int zworkq_available(zworkq_s*)
{
    return 0;
}
int zworkq_set_max_parallelism(zworkq_s*, unsigned)
{
    return 1;
}
int zworkq_wait_for_empty(zworkq_s*, long)
{
    return 0;
}
int zworkq_wait_until_not_full(zworkq_s*, long)
{
    return 0;
}
void zworkq_delete(zworkq_s*) {}
void zworkq_delete_fast(zworkq_s*, zworkq_fn) {}
