// The static files of the web pages: the style sheet, the API's document
// type definition and the images, served from the content embedded at build
// time under fixed paths with fixed types and without cache headers.
#pragma once

#include <cstddef>

#include "http/httpd.h"

typedef struct static_file_s {
    const char* sf_path;  // "/tarvex.css"
    const char* sf_type;  // "text/css"
    const unsigned char* sf_data;
    size_t sf_size;
} static_file_t;

// The file served at path, or null when there is none.
const static_file_t* static_file_find(const char* path);

// Answers the request with the file (its bytes are never copied).
void static_file_answer(httpd_request_t* request, const static_file_t* file);

// Registers a GET handler for every static file.  Nonzero on success; stops
// at the first failure.
int static_files_register(httpd_t* server);
