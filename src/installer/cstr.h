// Heap text for the installer, on the C library's allocator: the installer
// links no C++ runtime (it ships alone and stays small), so it keeps to the
// header-only parts of the standard library and owns malloc'ed memory
// through unique_ptr.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using CStr = std::unique_ptr<char, FreeDeleter>;

// printf into a new string of the size it needs; null when out of memory.
inline CStr cstr_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline CStr cstr_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* text = nullptr;
    int n = ::vasprintf(&text, format, args);
    va_end(args);
    return CStr(n < 0 ? nullptr : text);
}
