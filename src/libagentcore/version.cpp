// Version of the core library, reported beside the agent's own.
#include "agentcore.h"

#include <cstdio>
#include <cstdlib>

namespace {
// Two levels are needed so that each version macro is expanded before # turns it into text; with
// one level the macro name itself would be quoted.
#define AC_STR2(x) #x
#define AC_STR(x) AC_STR2(x)
const uint16_t core_version[4] = {TVX_VERSION_MAJOR, TVX_VERSION_MINOR, TVX_VERSION_BUILD,
                                  TVX_VERSION_REVISION};
const char core_specialbuild[] = AC_STR(TVX_VERSION_MAJOR) "." AC_STR(TVX_VERSION_MINOR) "." AC_STR(
    TVX_VERSION_BUILD) "." AC_STR(TVX_VERSION_REVISION);
}  // namespace

// Four numbers in the order major, minor, build, revision; the array is static and lives for the
// whole program.
const uint16_t* tarvex_core_lib_get_version(void) { return core_version; }

const char* tarvex_core_lib_get_specialbuild(void) { return core_specialbuild; }

void ac_assert_fail(const char* expr, const char* file, int line)
{
    // Flushed before abort, which ends the process at once and never returns to the caller.
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expr, file, line);
    std::fflush(stderr);
    std::abort();
}
