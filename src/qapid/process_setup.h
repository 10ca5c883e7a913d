// What every run of the program does first: make the program's directory
// current (plugins, logs and the pid file live beside the program) and open
// the log.
#pragma once

#include <string>

// The program name the directory change looks for at the end of our path.
inline constexpr const char* kProgramSuffix = "/tvx_agent";

// The directory to make current for a program path: the path cut before
// "/tvx_agent" when it ends exactly so and is longer than that; empty when
// the program has another name.
std::string program_directory_for(const std::string& program_path);

// The program's full path from /proc/self/exe ("" when unreadable).
std::string own_program_path();

void process_setup();
