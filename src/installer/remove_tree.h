// Removing the temporary directory and everything left in it.
#pragma once

// Removes the directory `path` with all it holds, walking it through
// descriptors relative to each parent: symbolic links are removed, never
// followed, and the depth of the tree is not bounded by PATH_MAX.  Errors
// are ignored (it removes what it can); false when `path` is still there.
bool remove_tree(const char* path);
