// Authorization costs: building the lookup table from the built-in roles
// plus a plugin's worth of grants and some defined roles, and one
// capability check against a built table.
#include <string>

#include <benchmark/benchmark.h>

#include "api/role.h"
#include "base/stab.h"

namespace {

// The built-in roles, 40 plugin APIs for the management role and 10
// defined roles, each inheriting the previous one.
acl_t* make_acl()
{
    acl_t* acl = acl_new(nullptr, nullptr, nullptr);
    std::string grants = "Management User::";
    for (int i = 0; i < 40; ++i)
        grants += (i ? ",/api/plugin-" : "/api/plugin-") + std::to_string(i);
    acl_merge_default_grants(acl, grants.c_str());
    std::string roles;
    for (int i = 0; i < 10; ++i) {
        roles += (i ? ";Role" : "Role") + std::to_string(i) + ":" +
                 (i ? "Role" + std::to_string(i - 1) : std::string("Monitoring User")) +
                 ":/api/own-" + std::to_string(i);
    }
    stab_t* defined = role_string_to_table(roles.c_str());
    role_table_merge(acl->acl_defined_roles, defined);
    stab_delete(defined);
    return acl;
}

void BM_RoleLookupBuild(benchmark::State& state)
{
    acl_t* acl = make_acl();
    for (auto _ : state) {
        stab_t* lookup =
            role_make_lookup_table(0, acl->acl_defined_roles, acl->acl_default_roles,
                                   acl->acl_non_default_caps, acl->acl_non_default_roles);
        benchmark::DoNotOptimize(lookup);
        stab_delete(lookup);
    }
    acl_delete(acl);
}
BENCHMARK(BM_RoleLookupBuild);

void BM_RoleCapabilityCheck(benchmark::State& state)
{
    acl_t* acl = make_acl();
    acl_check_role_capability(acl, "Role9", "/api/own-0");  // builds the table
    for (auto _ : state)
        benchmark::DoNotOptimize(acl_check_role_capability(acl, "Role9", "/api/system-get-info"));
    acl_delete(acl);
}
BENCHMARK(BM_RoleCapabilityCheck);

}  // namespace
