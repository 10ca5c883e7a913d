// Test plugins record their entry calls, one "<plugin>:<event>" line each,
// in the file TVX_TESTPLUGIN_TRACE names (when it is set), so tests can
// see which entries the agent called and in what order.
#pragma once

#include <stdio.h>
#include <stdlib.h>

static inline void testplugin_trace(const char* plugin, const char* event)
{
    const char* path = getenv("TVX_TESTPLUGIN_TRACE");
    if (!path || !*path) return;
    FILE* file = fopen(path, "a");
    if (!file) return;
    fprintf(file, "%s:%s\n", plugin, event);
    fclose(file);
}
