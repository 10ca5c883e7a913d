// Option sets: the registry of named settings that the agent, its settings
// page and the plugins share.  Each option is described by an option record
// with three functions: one validates text, one applies a validated value,
// one exports the current value as text.  Text arrives as a string table of
// name -> value (from the store, an API call or a form), is validated as a
// whole, applied, and exported back into a string table to be stored.
//
// Human-readable results of validation and application are collected in a
// message list: an array of owned strings (untracked heap strings; create it
// with array_new(pool_default_free)).  Every function accepts a null list
// and then drops its messages.
//
// An option set carries no lock; its owner serialises access.
#pragma once

#include <cstdint>

#include "agentcore.h"

struct array_s;
typedef struct array_s array_t;
struct stab_s;
typedef struct stab_s stab_t;

// The parsed value a validator hands to the update function: one machine
// word holding a text pointer, a 32-bit number, a boolean or a 16-bit port
// (in the low half).  The set clears the whole word before validating.
typedef union opt_value_u {
    const char* ov_string;  // points into the validated text; valid during the update
    int32_t ov_int;
    uint32_t ov_uint;
    int ov_bool;
    uint16_t ov_port;
    uintptr_t ov_word;
} opt_value_t;

// Validates text for the option named name.  Writes the parsed value when
// parsed is not null; on rejection adds its own message.  Nonzero when valid.
typedef int (*opt_validate_fn)(const char* name, const char* value, opt_value_t* parsed,
                               array_t* messages);
// Applies a validated value to target.  Messages (naming the option by its
// description) are wanted only when interactive is 1: a person asked for the
// change; 0 means the store is being loaded.  Nonzero on success.
typedef int (*opt_update_fn)(void* target, const char* name, const char* description,
                             const opt_value_t* value, int interactive, array_t* messages);
// Adds the current value of target as text under name.  Nonzero on success.
typedef int (*opt_export_fn)(void* target, const char* name, stab_t* table);

typedef struct opt_spec_s {
    char* os_name;         // the key, matched exactly and case-sensitively
    char* os_pretty_name;  // the description used in messages
    opt_update_fn os_update;
    void* os_update_arg;
    opt_export_fn os_export;
    void* os_export_arg;
    opt_validate_fn os_validate;  // null accepts any text (parsed as the text)
} opt_spec_t;

// The option records in registration order, which is also the export order.
typedef struct opt_options_s {
    array_t* oo_options;
} opt_options_t;

// Empty set, or null when memory ran out.
AC_API opt_options_t* opt_options_new(void);
// Frees every option record and the set; a null set is ignored.
AC_API void opt_options_delete(opt_options_t* options);

// Appends an option record (both names are copied).  A null update or export
// function makes that step a successful no-op.  Nonzero on success.
AC_API int opt_add(opt_options_t* options, const char* name, const char* description,
                   opt_update_fn update, void* update_arg, opt_export_fn export_fn,
                   void* export_arg, opt_validate_fn validate);
// Removes the first option record of that name.  Nonzero on success.
AC_API int opt_remove(opt_options_t* options, const char* name);
// The first option record of that name, or null.
AC_API const opt_spec_t* opt_find(opt_options_t* options, const char* name);

// Drops every entry of table that names no option or whose text its
// validator rejects, with a message for each.  Nonzero when nothing was
// dropped.
AC_API int opt_validate_options(opt_options_t* options, stab_t* table, array_t* messages);
// Applies every entry of a table that opt_validate_options passed, in table
// order; a failed update does not stop the others.  Nonzero when every
// update succeeded.  An entry that does not validate is a programming error.
AC_API int opt_set_options(opt_options_t* options, stab_t* table, int interactive,
                           array_t* messages);
// Every option exports into table, in registration order; a failed export
// does not stop the others.  Nonzero when every export succeeded.
AC_API int opt_export_options(opt_options_t* options, stab_t* table);

// Formats a message and appends it to messages.  1 when it was added; 0
// without a list or when memory ran out.
AC_API int opt_message(array_t* messages, const char* format, ...) AC_PRINTF(2, 3);
AC_API int opt_vmessage(array_t* messages, const char* format, va_list args) AC_PRINTF(2, 0);

// ---- Stock functions --------------------------------------------------------

// Always valid; the parsed value is the text.
AC_API int opt_validate_string(const char* name, const char* value, opt_value_t* parsed,
                               array_t* messages);
// The whole text a base-10 signed 32-bit number.
AC_API int opt_validate_int(const char* name, const char* value, opt_value_t* parsed,
                            array_t* messages);
// The whole text a base-10 unsigned 32-bit number; as the standard unsigned
// conversion, a leading "-" negates modulo 2^32 ("-1" is 4294967295).
AC_API int opt_validate_uint(const char* name, const char* value, opt_value_t* parsed,
                             array_t* messages);
// "enabled", "true", "yes" (any case) or "1"; "disabled", "false", "no" (any
// case) or "0".
AC_API int opt_validate_bool(const char* name, const char* value, opt_value_t* parsed,
                             array_t* messages);

// target is a char** holding an owned (untracked heap) string or null.
AC_API int opt_update_string(void* target, const char* name, const char* description,
                             const opt_value_t* value, int interactive, array_t* messages);
// target is an int.
AC_API int opt_update_bool(void* target, const char* name, const char* description,
                           const opt_value_t* value, int interactive, array_t* messages);

// target: char** (an unset string exports nothing), int32_t*, uint32_t*,
// uint16_t*, int* ("1" or "0").
AC_API int opt_export_string(void* target, const char* name, stab_t* table);
AC_API int opt_export_int(void* target, const char* name, stab_t* table);
AC_API int opt_export_uint(void* target, const char* name, stab_t* table);
AC_API int opt_export_ushort(void* target, const char* name, stab_t* table);
AC_API int opt_export_bool(void* target, const char* name, stab_t* table);
