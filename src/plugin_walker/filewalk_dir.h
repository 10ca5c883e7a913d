// The results directory and the walk directories in it.  Everything a walk
// writes is private to the agent (directories 0700, files 0600, whatever
// the umask); the results directory itself keeps the mode its
// administrator gave it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// "<results path>/<ID>".
std::string filewalk_dir_path(const std::string& results_path, uint64_t id);
// Creates a walk directory (0700); 0 or errno.
int filewalk_dir_create(const std::string& path);
// Creates (truncating) a result file, 0600; null with errno set.
FILE* filewalk_file_create(const std::string& path);
// Whether the walk directory holds a regular "results.zip".
bool filewalk_dir_complete(const std::string& path);
// Removes a walk directory when it holds nothing but regular files named
// like a walk's result files; otherwise leaves it alone and logs why
// (level 4).  True when it is gone (or was never there).
bool filewalk_dir_remove(const std::string& path);
// mkdir -p with mode for the directories it creates; 0 or errno.
int filewalk_mkdirp(const char* path, unsigned mode);
