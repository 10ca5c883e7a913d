// The HTML page builder: fixed HTML 4.0 fragments appended to a growable
// text buffer.  The administration pages are built entirely from these; the
// mark-up (upper-case tags, table layout, the classes "fc1", "fc2", "fc4",
// "HEAD", "FC1", "subhead" and "form") matches the style sheet and images
// the agent serves.
//
// Field values placed in attributes or a text area are escaped ("&" and the
// double quote only).  Labels, titles and row texts are inserted as they
// are: callers pass mark-up there, such as links.  A null string argument
// reads as empty text.
#pragma once

#include <cstddef>

#include "agentcore.h"

// The text grows as a formatted buffer does: 4096 bytes at the first
// append, doubling whenever a piece does not fit.  If it cannot grow, the
// text is discarded and the buffer stays failed (later appends are ignored)
// until its contents are extracted, so a page that lost a piece is never
// served as if it were whole.  Fields are read-only for callers.
typedef struct html_buffer_s {
    char* hb_text;     // untracked heap string, null while empty
    size_t hb_size;    // allocated bytes
    size_t hb_length;  // bytes of text, without the terminator
    int hb_failed;     // set when the text was lost
} html_buffer_t;

// New empty buffer, or null when memory ran out.
AC_API html_buffer_t* html_buffer_new(void);
// Frees the text and the buffer; a null buffer is ignored.
AC_API void html_buffer_delete(html_buffer_t* buffer);
// Hands the text to the caller (free it with pool_default_free) and leaves
// the buffer empty and usable again.  Null when nothing was appended or the
// text was lost.
AC_API char* html_buffer_extract_contents(html_buffer_t* buffer);
AC_API void html_appendf(html_buffer_t* buffer, const char* format, ...) AC_PRINTF(2, 3);
AC_API void html_vappendf(html_buffer_t* buffer, const char* format, va_list args) AC_PRINTF(2, 0);

// The text for an attribute value or a text area: "&" becomes "&amp;" and
// '"' becomes "&quot;"; everything else, "<" and ">" included, is copied.
// Returns value itself with *allocated = 0 when nothing changes, else a new
// untracked string with *allocated = 1; null when memory ran out.
AC_API char* html_escape(const char* value, int* allocated);

// ---- Page frame -------------------------------------------------------------

AC_API void html_begin_page(html_buffer_t* buffer, const char* title, int width);
AC_API void html_end_page(html_buffer_t* buffer);
// Title bar with the current local time.
AC_API void html_append_subtitle(html_buffer_t* buffer, const char* title);
AC_API void html_append_spacer(html_buffer_t* buffer);
// Nothing when the message is empty.
AC_API void html_append_status_message(html_buffer_t* buffer, int is_error, const char* message);

// ---- Boxes of rows ----------------------------------------------------------

AC_API void html_begin_details_box(html_buffer_t* buffer, const char* heading);
AC_API void html_end_details_box(html_buffer_t* buffer);
AC_API void html_append_details_row(html_buffer_t* buffer, const char* label, const char* text);
AC_API void html_append_text_row(html_buffer_t* buffer, const char* label, const char* text);

// ---- Form fields ------------------------------------------------------------

AC_API void html_begin_form(html_buffer_t* buffer, const char* action, const char* method);
AC_API void html_end_form(html_buffer_t* buffer);
AC_API void html_append_textbox(html_buffer_t* buffer, const char* label, const char* name,
                                const char* value, int size);
AC_API void html_append_password(html_buffer_t* buffer, const char* label, const char* name,
                                 const char* value, int size);
AC_API void html_append_uint_textbox(html_buffer_t* buffer, const char* label, const char* name,
                                     unsigned value, int size);
AC_API void html_append_textarea(html_buffer_t* buffer, const char* label, const char* name,
                                 const char* value, int columns, int rows);
AC_API void html_append_hidden(html_buffer_t* buffer, const char* name, const char* value);
AC_API void html_begin_pulldown(html_buffer_t* buffer, const char* label, const char* name);
AC_API void html_end_pulldown(html_buffer_t* buffer);
// Two options, the false text first; the one matching current is selected.
AC_API void html_append_boolean_pulldown(html_buffer_t* buffer, const char* label, const char* name,
                                         int current, const char* true_text,
                                         const char* false_text);
AC_API void html_append_submit_button(html_buffer_t* buffer, const char* caption);
