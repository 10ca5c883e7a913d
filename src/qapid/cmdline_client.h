// The command-line client of the local agent: "api" calls an API by name
// with its inputs given as words, "option" sets agent options.  Both
// authenticate as the built-in user "cmdline" and return the exit code.
#pragma once

struct ox_elem_s;

// words: everything after the verb (the API name first for client_api).
int client_api(int count, char** words);
int client_option(int count, char** words);

// The grammar of an API call's words, filling element.  0 on success, or
// the exit code after the message went to standard error.
int client_read_api_words(struct ox_elem_s* element, int count, char** words);
// The "admin-set-options" element of option words; 0 and *element set, or
// the exit code after the message.
int client_build_options(int count, char** words, struct ox_elem_s** element);
