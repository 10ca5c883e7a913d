// The static content of the web pages as the build embeds it: every file
// of src/qapid/static (style sheet, document type definition, media/*) by
// its name relative to that folder.
#pragma once

#include <cstddef>

typedef struct static_embedded_s {
    const char* se_name;  // "tarvex.css", "media/vendor.gif", ...
    const unsigned char* se_data;
    size_t se_size;
} static_embedded_t;

// Ends with an entry whose name is null.
extern const static_embedded_t static_embedded_files[];
