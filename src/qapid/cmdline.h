// The command line of tvx_agent: argument 1 names a verb (compared exactly,
// with its aliases); no arguments runs the agent.
#pragma once

enum class Verb { run, start, stop, query, info, version, api, option, usage };

// The verb a command line asks for; a verb given with the wrong number of
// arguments is `usage`.
Verb parse_command_line(int argc, char** argv);

// Carries out the verb and returns the process exit code.
int dispatch(int argc, char** argv);

void print_usage(const char* argv0);
void print_version();
// Reads the HTTP port from the options and shows where to point a browser.
int verb_info();
