// Tables of string tables.  The outer table stores each inner table as a
// pointer value with stab_delete as its value destructor, so an inner table
// goes away exactly when its entry is replaced or removed or the outer table
// is deleted, whichever way that happens.
#include "base/stabtab.h"

#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"

namespace {

void delete_inner(void* inner)
{
    stab_delete(static_cast<stab_t*>(inner));
}

void delete_for_pool(void* outer)
{
    stabtab_delete(static_cast<stab_t*>(outer));
}

// The inner table `name`, created on first use; null when memory ran out.
stab_t* inner_for(stab_t* outer, const char* name)
{
    AC_ASSERT(0 != outer);
    AC_ASSERT(0 != name);
    if (stab_t* inner = stabtab_get(outer, name)) return inner;
    stab_t* inner = stab_new(nullptr);
    if (!inner) return nullptr;
    if (stab_addp_ref(outer, name, inner, delete_inner) != 0) {
        // The entry may exist with an empty value; take it out again so no
        // entry is left pointing nowhere.
        stab_remove(outer, name);
        stab_delete(inner);
        return nullptr;
    }
    return inner;
}

}  // namespace

AC_API stab_t* stabtab_new(void)
{
    return stab_new2(0, nullptr);
}

AC_API stab_t* stabtab_new2(int flags)
{
    return stab_new2(flags, nullptr);
}

AC_API stab_t* stabtab_pnew(pool_t* pool)
{
    return stabtab_pnew2(pool, 0);
}

AC_API stab_t* stabtab_pnew2(pool_t* pool, int flags)
{
    stab_t* outer = stab_new2(flags, nullptr);
    if (outer && pool) pool_add_cleanup(pool, delete_for_pool, outer);
    return outer;
}

AC_API void stabtab_delete(stab_t* outer)
{
    stab_delete(outer);
}

AC_API stab_t* stabtab_get(stab_t* outer, const char* name)
{
    return static_cast<stab_t*>(stab_getp_def(outer, name, nullptr));
}

AC_API int stabtab_set(stab_t* outer, const char* name, const char* key, const char* value)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_add(inner, key, value) : 3;
}

AC_API int stabtab_setn(stab_t* outer, const char* name, const char* key, int value)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_addn(inner, key, value) : 3;
}

AC_API int stabtab_setu(stab_t* outer, const char* name, const char* key, unsigned value)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_addu(inner, key, value) : 3;
}

AC_API int stabtab_setl(stab_t* outer, const char* name, const char* key, int64_t value)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_addl(inner, key, value) : 3;
}

AC_API int stabtab_setd(stab_t* outer, const char* name, const char* key, double value)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_addd(inner, key, value) : 3;
}

AC_API int stabtab_setb(stab_t* outer, const char* name, const char* key, int flag)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_addb(inner, key, flag) : 3;
}

AC_API int stabtab_setp(stab_t* outer, const char* name, const char* key, const void* value)
{
    stab_t* inner = inner_for(outer, name);
    return inner ? stab_addp(inner, key, value) : 3;
}

AC_API int stabtab_replace(stab_t* outer, const char* name, stab_t* inner)
{
    AC_ASSERT(0 != outer);
    AC_ASSERT(0 != name);
    AC_ASSERT(0 != inner);
    // Storing the table already stored would delete it under the caller.
    if (stabtab_get(outer, name) == inner) return 0;
    int result = stab_addp_ref(outer, name, inner, delete_inner);
    if (result != 0) {
        stab_remove(outer, name);
        stab_delete(inner);
    }
    return result;
}

AC_API int stabtab_merge(stab_t* destination, stab_t* outer, const char* name)
{
    AC_ASSERT(0 != destination);
    stab_t* inner = stabtab_get(outer, name);
    return inner ? stab_merge(destination, inner) : 0;
}

AC_API int stabtab_remove(stab_t* outer, const char* name)
{
    AC_ASSERT(0 != outer);
    AC_ASSERT(0 != name);
    return stab_remove(outer, name);
}
