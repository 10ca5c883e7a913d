// Option sets: registration, whole-table validation, application and
// export, and the message list they report through.
#include "api/opt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/array.h"
#include "base/pool.h"
#include "base/stab.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Frees an option record and its two names; a null record is ignored. The array made in
// opt_options_new calls it for each record, and spec_new calls it to undo a record whose name
// copies failed part-way.
void spec_free(void* item)
{
    auto* spec = static_cast<opt_spec_t*>(item);
    if (!spec) return;
    pool_free(nullptr, spec->os_name);
    pool_free(nullptr, spec->os_pretty_name);
    pool_free(nullptr, spec);
}

// Builds a record holding copies of both names only; opt_add fills in the functions afterwards. On
// any allocation failure it logs, releases what it made and returns null.
opt_spec_t* spec_new(const char* name, const char* description)
{
    auto* spec = static_cast<opt_spec_t*>(PZALLOC(nullptr, sizeof(opt_spec_t)));
    if (!spec) {
        msgs_log_no_memory("opt_add_spec");
        return nullptr;
    }
    spec->os_name = PSTRDUP(nullptr, name);
    if (!spec->os_name) {
        msgs_log_no_memory("spec->os_name");
        spec_free(spec);
        return nullptr;
    }
    spec->os_pretty_name = PSTRDUP(nullptr, description);
    if (!spec->os_pretty_name) {
        msgs_log_no_memory("spec->os_pretty_name");
        spec_free(spec);
        return nullptr;
    }
    return spec;
}

// Index of the first option record named exactly name, or -1.
int spec_index(opt_options_t* options, const char* name)
{
    // A linear, case-sensitive scan in registration order. opt_add does not refuse a repeated
    // name, so while an earlier record of a name exists, a later one of the same name is never
    // found here.
    for (int i = 0; i < array_size(options->oo_options); ++i) {
        auto* spec = static_cast<opt_spec_t*>(array_get(options->oo_options, i));
        if (std::strcmp(spec->os_name, name) == 0) return i;
    }
    return -1;
}

// Validates one entry; an option without a validator takes any text.
bool validate_entry(const opt_spec_t* spec, const char* value, opt_value_t* parsed,
                    array_t* messages)
{
    *parsed = opt_value_t{};
    // parsed was cleared just above, so a validator that sets only ov_port or ov_bool leaves the
    // rest of the word zero. Without a validator the text itself becomes the parsed value and is
    // never rejected.
    if (!spec->os_validate) {
        parsed->ov_string = value;
        return true;
    }
    return spec->os_validate(spec->os_name, value, parsed, messages) != 0;
}

// One pass over the table: drops the first entry that names no option or
// does not validate.  True when it dropped one (the table changed, so the
// walk must begin again).
bool drop_first_invalid(opt_options_t* options, stab_t* table, array_t* messages)
{
    // Removing an entry invalidates iter, so a pass ends at its first removal and
    // opt_validate_options starts a fresh pass from the top of the table.
    stab_iter_t iter{};
    for (const char* key = stab_first(table, &iter); key; key = stab_next(table, &iter)) {
        const opt_spec_t* spec = opt_find(options, key);
        bool valid = false;
        // An unknown key gets this message; a rejecting validator adds its own, so each dropped
        // entry is reported once.
        if (!spec) {
            opt_message(messages, "No option named \"%s\".", key);
        } else {
            opt_value_t parsed{};
            valid = validate_entry(spec, stab_get(table, key), &parsed, messages);
        }
        if (valid) continue;
        // The key is the table's own copy: keep ours while it is removed.
        const std::string dropped = key;
        stab_remove(table, dropped.c_str());
        return true;
    }
    return false;
}

}  // namespace

opt_options_t* opt_options_new(void)
{
    auto* options = static_cast<opt_options_t*>(PZALLOC(nullptr, sizeof(opt_options_t)));
    if (!options) {
        msgs_log_no_memory("opt_options_new");
        return nullptr;
    }
    options->oo_options = array_new(spec_free);
    if (!options->oo_options) {
        msgs_log_no_memory("oo_options");
        pool_free(nullptr, options);
        return nullptr;
    }
    return options;
}

void opt_options_delete(opt_options_t* options)
{
    if (!options) return;
    array_delete(options->oo_options);
    pool_free(nullptr, options);
}

int opt_add(opt_options_t* options, const char* name, const char* description, opt_update_fn update,
            void* update_arg, opt_export_fn export_fn, void* export_arg, opt_validate_fn validate)
{
    AC_ASSERT(0 != options);
    AC_ASSERT(0 != name);
    AC_ASSERT(0 != description);
    opt_spec_t* spec = spec_new(name, description);
    if (!spec) return 0;
    spec->os_update = update;
    spec->os_update_arg = update_arg;
    spec->os_export = export_fn;
    spec->os_export_arg = export_arg;
    spec->os_validate = validate;
    if (array_append(options->oo_options, spec) != 0) {
        msgs_log(TVX_LOG_ERR, "Failed to add option specification");
        spec_free(spec);
        return 0;
    }
    return 1;
}

int opt_remove(opt_options_t* options, const char* name)
{
    AC_ASSERT(0 != options);
    AC_ASSERT(0 != name);
    const int index = spec_index(options, name);
    if (index < 0) {
        msgs_log(TVX_LOG_ERR, "Failed to remove option specification");
        return 0;
    }
    // Only the first record of that name goes; any later record of the same name becomes findable
    // again.
    void* spec = array_get(options->oo_options, index);
    array_remove(options->oo_options, spec);
    spec_free(spec);
    return 1;
}

const opt_spec_t* opt_find(opt_options_t* options, const char* name)
{
    AC_ASSERT(0 != options);
    // A null name finds nothing instead of reaching strcmp in spec_index.
    if (!name) return nullptr;
    const int index = spec_index(options, name);
    return index < 0 ? nullptr
                     : static_cast<const opt_spec_t*>(array_get(options->oo_options, index));
}

int opt_validate_options(opt_options_t* options, stab_t* table, array_t* messages)
{
    AC_ASSERT(0 != options);
    AC_ASSERT(0 != table);
    // Repeats passes until one drops nothing. For a table {a: valid, x: unknown, b: rejected} the
    // passes drop x, then b, then nothing, and 0 is returned with only a left in the table.
    bool dropped = false;
    while (drop_first_invalid(options, table, messages)) dropped = true;
    return dropped ? 0 : 1;
}

int opt_set_options(opt_options_t* options, stab_t* table, int interactive, array_t* messages)
{
    AC_ASSERT(0 != options);
    AC_ASSERT(0 != table);
    bool all_applied = true;
    stab_iter_t iter{};
    for (const char* key = stab_first(table, &iter); key; key = stab_next(table, &iter)) {
        const opt_spec_t* spec = opt_find(options, key);
        AC_ASSERT(0 != spec);  // callers validate the table first
        opt_value_t parsed{};
        // opt_validate_options keeps no parsed values, so each entry is validated again to get
        // one; messages is null because a table that already passed should produce none.
        const bool valid = validate_entry(spec, stab_get(table, key), &parsed, nullptr);
        AC_ASSERT(valid);
        // A record without an update function counts as applied.
        if (!spec->os_update) continue;
        // Every entry is tried even after a failure; interactive is passed on so each update
        // decides whether to report.
        if (!spec->os_update(spec->os_update_arg, spec->os_name, spec->os_pretty_name, &parsed,
                             interactive, messages))
            all_applied = false;
    }
    return all_applied ? 1 : 0;
}

int opt_export_options(opt_options_t* options, stab_t* table)
{
    AC_ASSERT(0 != options);
    AC_ASSERT(0 != table);
    bool all_exported = true;
    // Walks the records, not the table, so the output follows registration order and each option
    // with an export function gets one chance to add its entry.
    for (int i = 0; i < array_size(options->oo_options); ++i) {
        auto* spec = static_cast<opt_spec_t*>(array_get(options->oo_options, i));
        if (!spec->os_export) continue;
        if (!spec->os_export(spec->os_export_arg, spec->os_name, table)) all_exported = false;
    }
    return all_exported ? 1 : 0;
}

int opt_vmessage(array_t* messages, const char* format, va_list args)
{
    if (!messages || !format) return 0;
    // The first vsnprintf consumes its va_list, so it measures with a copy and keeps args for the
    // real write. Example: "No option named \"%s\"." with foo gives n = 22 and a 23-byte buffer
    // including the terminator.
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return 0;
    auto* text = static_cast<char*>(PALLOC(nullptr, size_t(n) + 1));
    if (!text) {
        msgs_log_no_memory("messages string");
        return 0;
    }
    std::vsnprintf(text, size_t(n) + 1, format, args);
    // Once appended, the string belongs to messages and is freed with it; if the append fails it
    // is freed here.
    if (array_append(messages, text) != 0) {
        msgs_log_no_memory("messages string");
        pool_free(nullptr, text);
        return 0;
    }
    return 1;
}

int opt_message(array_t* messages, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A null messages list makes opt_vmessage return 0 before the arguments are read, which is how
    // callers drop their messages.
    const int added = opt_vmessage(messages, format, args);
    va_end(args);
    return added;
}
