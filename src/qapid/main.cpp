// tvx_agent: the agent itself (as a service or in the console), the
// service-control verbs, the welcome hint and the version.
#include <cstdio>
#include <cstdlib>

#include "cmdline.h"
#include "depcheck.h"
#include "process_setup.h"

int main(int argc, char** argv)
{
    process_setup();
    dependency_check(argc <= 1);
    int code = dispatch(argc, argv);
    std::fflush(nullptr);
    return code;
}
