// Option sets: one full settings change (validate, apply, export) over a
// set the size of the agent's with its plugins' options.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "api/opt.h"
#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"

namespace {

// Holds the slots the options write into. The destructor releases the strings on the default pool.
// Because v is declared before the set, this runs after opt_options_delete.
struct Values {
    char* strings[6] = {};
    int flags[2] = {};
    uint32_t numbers[5] = {};
    ~Values()
    {
        for (char* s : strings) pool_default_free(s);
    }
};

// Stores the already parsed unsigned value directly into the target slot and reports success with
// 1. The names, flag and message array are ignored.
int update_uint(void* target, const char*, const char*, const opt_value_t* value, int, array_t*)
{
    *static_cast<uint32_t*>(target) = value->ov_uint;
    return 1;
}

// Builds 13 options: 6 strings, 2 flags and 5 numbers. Each option's update and export both point
// at the same slot in v, so v must outlive the returned set.
opt_options_t* make_set(Values& v)
{
    opt_options_t* set = opt_options_new();
    for (int i = 0; i < 6; ++i) {
        const std::string name = "String-" + std::to_string(i);
        opt_add(set, name.c_str(), "a string", opt_update_string, &v.strings[i], opt_export_string,
                &v.strings[i], opt_validate_string);
    }
    for (int i = 0; i < 2; ++i) {
        const std::string name = "Flag-" + std::to_string(i);
        opt_add(set, name.c_str(), "a flag", opt_update_bool, &v.flags[i], opt_export_bool,
                &v.flags[i], opt_validate_bool);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string name = "Number-" + std::to_string(i);
        opt_add(set, name.c_str(), "a number", update_uint, &v.numbers[i], opt_export_uint,
                &v.numbers[i], opt_validate_uint);
    }
    return set;
}

// A form post that changes every option, answered as the agent does:
// validate, apply interactively, export into a fresh table.
void BM_OptChangeCycle(benchmark::State& state)
{
    Values v;
    opt_options_t* set = make_set(v);
    int round = 0;
    for (auto _ : state) {
        stab_t* in = stab_new(nullptr);
        // round++ & 1 alternates the suffix between "0" and "1", so every pass posts values
        // different from the last one. Strings go to value-0 or value-1, flags to 0 or 1, and
        // numbers to 400 or 401.
        const std::string suffix = std::to_string(round++ & 1);
        for (int i = 0; i < 6; ++i)
            stab_add(in, ("String-" + std::to_string(i)).c_str(), ("value-" + suffix).c_str());
        for (int i = 0; i < 2; ++i)
            stab_add(in, ("Flag-" + std::to_string(i)).c_str(), suffix.c_str());
        for (int i = 0; i < 5; ++i)
            stab_add(in, ("Number-" + std::to_string(i)).c_str(), ("40" + suffix).c_str());
        // The array frees its entries with pool_default_free when deleted, so messages left by
        // validation or setting go with it.
        array_t* messages = array_new(pool_default_free);
        benchmark::DoNotOptimize(opt_validate_options(set, in, messages));
        benchmark::DoNotOptimize(opt_set_options(set, in, 1, messages));
        stab_t* out = stab_new(nullptr);
        benchmark::DoNotOptimize(opt_export_options(set, out));
        stab_delete(out);
        array_delete(messages);
        stab_delete(in);
    }
    opt_options_delete(set);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OptChangeCycle);

}  // namespace
