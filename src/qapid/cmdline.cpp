/*
 * Turns the process's arguments into one Verb and carries it out. parse_command_line compares
 * argument 1 with each row of the alias table in table order and then checks the argument count.
 * dispatch switches on the result and hands running the agent, service control and the api/option
 * client to other modules. With no arguments the agent itself runs, and any unmatched word or
 * wrong count ends in the usage text with exit code 2. The info verb prints the local welcome page
 * address built from the stored HTTP port and tries to open it in a browser.
 */
#include "cmdline.h"

#include <spawn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_lifecycle.h"
#include "agent_version.h"
#include "base/pool.h"
#include "cmdline_client.h"
#include "persist.h"
#include "platform/regstore.h"
#include "service_verbs.h"

// The process environment, passed unchanged to the spawned browser opener.
extern char** environ;

namespace {

// One row of the verb table; rows with fewer than four aliases pad the rest with nullptr.
struct VerbEntry {
    Verb verb;
    bool takes_more;  // two or more arguments instead of exactly one
    const char* aliases[4];
};

// Checked in this order.
const VerbEntry kVerbs[] = {
    {Verb::start, false, {"start", "--start", "-d", "-s"}},
    {Verb::stop, false, {"stop", "--stop", "-k", nullptr}},
    {Verb::query, false, {"query", "--query", "-q", nullptr}},
    {Verb::info, false, {"info", "--info", "-i", nullptr}},
    {Verb::version, false, {"version", "--version", "-v", nullptr}},
    {Verb::api, true, {"api", "--api", "-a", nullptr}},
    {Verb::option, true, {"option", "--option", "-o", nullptr}},
};

// Exact, case-sensitive match; nullptr slots are skipped, so "-s" selects only start.
bool is_alias(const VerbEntry& e, const char* arg)
{
    for (const char* alias : e.aliases)
        if (alias && std::strcmp(alias, arg) == 0) return true;
    return false;
}

// Opens the page in the desktop's browser when there is one; whatever
// happens is of no consequence.
void open_in_browser(const char* url)
{
    // Both strings sit in writable buffers because posix_spawnp takes an array of non-const char
    // pointers.
    char program[] = "xdg-open";
    std::string address = url;
    char* argv[] = {program, address.data(), nullptr};
    pid_t pid = 0;
    posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
}

}  // namespace

Verb parse_command_line(int argc, char** argv)
{
    // argc of 0 or 1 means no verb word, so the agent runs in the foreground path.
    if (argc <= 1) return Verb::run;
    for (const VerbEntry& e : kVerbs) {
        if (!is_alias(e, argv[1])) continue;
        // For example "tvx_agent api ping" (argc 3) gives api, "tvx_agent api" (argc 2) gives
        // usage, and "tvx_agent stop now" (argc 3) gives usage.
        bool count_fits = e.takes_more ? argc >= 3 : argc == 2;
        return count_fits ? e.verb : Verb::usage;
    }
    return Verb::usage;
}

void print_usage(const char* argv0)
{
    std::fprintf(stderr, "usage: %s [ start | stop | query | version ]\n", argv0 ? argv0 : "");
}

void print_version()
{
    // The core library's four version numbers, printed after its special-build text.
    const uint16_t* core = tarvex_core_lib_get_version();
    std::printf(
        "Tarvex Host Agent version %s (%u.%u.%u.%u)\nAgent Core Library version %s "
        "(%u.%u.%u.%u)\n",
        agent_release, agent_version[0], agent_version[1], agent_version[2], agent_version[3],
        tarvex_core_lib_get_specialbuild(), core[0], core[1], core[2], core[3]);
}

int verb_info()
{
    char url[256];
    std::snprintf(url, sizeof url, "http://127.0.0.1:%u/welcome",
                  static_cast<unsigned>(read_http_port()));
    std::printf(
        "\n        You may now point your browser to\n\n            %s\n\n        to configure "
        "the agent software.\n\n",
        url);
    // Flushed before spawning so the message is out before the child process writes anything.
    std::fflush(stdout);
    open_in_browser(url);
    return 0;
}

int dispatch(int argc, char** argv)
{
    switch (parse_command_line(argc, argv)) {
        case Verb::run:
            return agent_run(argc, argv);
        case Verb::start:
            return verb_start();
        case Verb::stop:
            return verb_stop();
        case Verb::query:
            return verb_query();
        case Verb::info:
            return verb_info();
        case Verb::version:
            print_version();
            return 0;
        case Verb::api:
            // argv + 2 skips the program name and the verb; argc >= 3 was checked, so the API name
            // is always present as words[0].
            return client_api(argc - 2, argv + 2);
        case Verb::option:
            return client_option(argc - 2, argv + 2);
        case Verb::usage:
            break;
    }
    // Every unmatched or miscounted command line ends here with exit code 2.
    print_usage(argc > 0 ? argv[0] : "tvx_agent");
    return 2;
}
