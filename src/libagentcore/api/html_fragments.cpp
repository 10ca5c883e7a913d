// The fragments the administration pages are built from.  Each appends one
// fixed piece of mark-up; the texts must stay byte for byte as they are,
// since the style sheet and the pages' scripts and tests depend on them.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "api/html.h"
#include "base/pool.h"
#include "platform/sysinfo.h"

namespace {

// The first part of every page title, followed by the host name and the page's own title.
constexpr const char* kProductTitle = "Palomer Manager Host Agent";
// host_fqdn's array holds this many characters plus one byte for the terminator.
constexpr size_t kHostNameMax = 255;
// Pixel height of the spacer image, printed into its HEIGHT attribute.
constexpr unsigned kSpacerHeight = 15;

const char* text_or_empty(const char* s)
{
    return s ? s : "";
}

// The escaped form of a field value for the life of one fragment.  When
// memory runs out the page cannot be built whole: the buffer is failed so
// the caller finds no contents instead of a page missing a field.
class Escaped {
public:
    // A null value is escaped as empty text, so html_escape returns null here only when memory
    // runs out. The buffer is then put into the same state html_vappendf leaves after losing its
    // text. An already failed buffer is left as it is, and every later append to it returns at
    // once.
    Escaped(html_buffer_t* buffer, const char* value)
    {
        text_ = html_escape(text_or_empty(value), &allocated_);
        if (!text_ && !buffer->hb_failed) {
            pool_free(nullptr, buffer->hb_text);
            *buffer = html_buffer_t{};
            buffer->hb_failed = 1;
        }
    }
    ~Escaped()
    {
        // Only a copy that html_escape made is freed. In the unchanged case text_ points at the
        // caller's value or at the "" literal.
        if (allocated_) pool_free(nullptr, text_);
    }
    Escaped(const Escaped&) = delete;
    Escaped& operator=(const Escaped&) = delete;
    // After a failure the format still gets a string, but the append that uses it is ignored
    // because the buffer is failed.
    const char* c_str() const { return text_ ? text_ : ""; }

private:
    char* text_ = nullptr;
    int allocated_ = 0;
};

// The host's fully qualified name for the title bar ("" when unknown).
std::string host_fqdn()
{
    char name[kHostNameMax + 1];
    // The std::string copies the name up to its first NUL, so the text outlives this frame's
    // array.
    sysinfo_fqdn(name, sizeof name);
    return name;
}

// Current local time for the title bar; empty when it cannot be formatted.
std::string local_time_stamp()
{
    time_t now = time(nullptr);
    struct tm local {};
    char text[64] = {};
    // localtime_r fails for a time it cannot convert, and the title bar then shows no time.
    if (!localtime_r(&now, &local)) return {};
    // strftime returns 0 when the text would not fit in 64 bytes, and the array's contents are
    // then unusable, so the stamp is empty.
    if (strftime(text, sizeof text, "%d %b %H:%M:%S", &local) == 0) return {};
    return text;
}

// The label/field row every text box, password and number box shares.
void append_input_row(html_buffer_t* buffer, const char* label, const char* type, int size,
                      const char* name, const char* value)
{
    // The value is inserted as given. Callers pass either an escaped text or a formatted number,
    // while the label may carry mark-up. "%%" yields the literal "60%".
    html_appendf(buffer,
                 "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
                 "    <TD CLASS=\"fc2\">%s</TD>\n"
                 "    <TD CLASS=\"fc2\" WIDTH=\"60%%\"><INPUT CLASS=\"form\" TYPE=\"%s\" "
                 "SIZE=\"%d\" NAME=\"%s\" VALUE=\"%s\"></TD>\n  </TR>\n",
                 text_or_empty(label), type, size, text_or_empty(name), value);
}

void append_escaped_input_row(html_buffer_t* buffer, const char* label, const char* type,
                              const char* name, const char* value, int size)
{
    AC_ASSERT(0 != buffer);
    // The escaped copy lives until the function returns, so it stays valid through the append and
    // is freed after it.
    Escaped escaped(buffer, value);
    append_input_row(buffer, label, type, size, name, escaped.c_str());
}

// A three-cell row: spacer, label and text in a third cell of the given
// width.
void append_row(html_buffer_t* buffer, const char* label, const char* text, const char* width)
{
    AC_ASSERT(0 != buffer);
    // The width arrives as a ready string ("70%" or "60%") through %s, so its percent sign needs
    // no doubling. The label and text are not escaped, which lets callers pass links.
    html_appendf(buffer,
                 "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
                 "    <TD CLASS=\"fc2\">%s</TD>\n"
                 "    <TD CLASS=\"fc2\" WIDTH=\"%s\">%s</TD>\n  </TR>\n",
                 text_or_empty(label), width, text_or_empty(text));
}

}  // namespace

// ---- Page frame -------------------------------------------------------------

void html_begin_page(html_buffer_t* buffer, const char* title, int width)
{
    AC_ASSERT(0 != buffer);
    // The host name is fetched before the append so its c_str stays valid for the whole call. With
    // an empty host and the title "Settings", the title reads "Palomer Manager Host Agent -  -
    // Settings".
    const std::string host = host_fqdn();
    html_appendf(buffer,
                 "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n"
                 "<HTML><HEAD><TITLE>%s - %s - %s</TITLE>\n"
                 "<LINK HREF=\"/favicon.ico\" REL=\"SHORTCUT ICON\">\n"
                 "<LINK HREF=\"/tarvex.css\" REL=\"styleSheet\" TYPE=\"text/css\">\n"
                 "</HEAD><BODY><TABLE><TR><TD WIDTH=\"%d\">\n",
                 kProductTitle, host.c_str(), text_or_empty(title), width);
}

void html_end_page(html_buffer_t* buffer)
{
    AC_ASSERT(0 != buffer);
    // Closes the cell, table, body and document that html_begin_page opened, so every page needs
    // both calls.
    html_appendf(buffer, "</TD></TR></TABLE></BODY></HTML>\n");
}

void html_append_subtitle(html_buffer_t* buffer, const char* title)
{
    AC_ASSERT(0 != buffer);
    // An empty stamp leaves the right-hand cell of the title bar blank.
    const std::string now = local_time_stamp();
    html_appendf(buffer,
                 "<TABLE WIDTH=\"100%%\" CELLPADDING=\"0\" CELLSPACING=\"0\" BORDER=\"0\"><TR>\n"
                 "<TD CLASS=\"HEAD\" WIDTH=\"100%%\" VALIGN=\"bottom\" NOWRAP>%s</TD>\n"
                 "<TD VALIGN=\"TOP\" CLASS=\"FC1\" ALIGN=\"right\" NOWRAP>&nbsp;&nbsp;&nbsp;</TD>\n"
                 "<TD VALIGN=\"TOP\" CLASS=\"FC1\" ALIGN=\"right\" NOWRAP>%s</TD>\n"
                 "</TR></TABLE>\n",
                 text_or_empty(title), now.c_str());
}

void html_append_spacer(html_buffer_t* buffer)
{
    AC_ASSERT(0 != buffer);
    // A single image 1 pixel wide and kSpacerHeight pixels tall, in a full-width table, sets the
    // vertical gap between sections.
    html_appendf(buffer,
                 "<TABLE CLASS=\"fc1\" WIDTH=\"100%%\" CELLPADDING=\"0\" CELLSPACING=\"0\" "
                 "BORDER=\"0\">\n<TR><TD><IMG WIDTH=\"1\" HEIGHT=\"%u\" BORDER=\"0\" "
                 "SRC=\"/media/spacer.png\"></TD></TR></TABLE>\n",
                 kSpacerHeight);
}

void html_append_status_message(html_buffer_t* buffer, int is_error, const char* message)
{
    AC_ASSERT(0 != buffer);
    // A null or empty message adds nothing. Otherwise is_error picks both the icon and its ALT
    // text, and the message itself is inserted without escaping.
    if (!message || !*message) return;
    html_appendf(buffer,
                 "<BR>\n<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"0\" WIDTH=\"100%%\">\n"
                 "  <TR>\n"
                 "    <TD VALIGN=\"TOP\" CLASS=\"subhead\"><IMG SRC=\"%s\" ALT=\"%s\" "
                 "BORDER=\"0\"></TD>\n"
                 "    <TD CLASS=\"subhead\">&nbsp;&nbsp;&nbsp;</TD>\n"
                 "    <TD WIDTH=\"100%%\" CLASS=\"subhead\">%s</TD>\n"
                 "  </TR>\n</TABLE>\n",
                 is_error ? "/media/error.png" : "/media/info.png",
                 is_error ? "Error" : "Information", message);
}

// ---- Boxes of rows ----------------------------------------------------------

void html_begin_details_box(html_buffer_t* buffer, const char* heading)
{
    AC_ASSERT(0 != buffer);
    // The heading spans three columns because every row added to the box has three cells.
    // html_end_details_box closes the table.
    html_appendf(buffer,
                 "<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"4\" WIDTH=\"100%%\">\n"
                 "  <TR>\n    <TH ALIGN=\"LEFT\" COLSPAN=\"3\" CLASS=\"fc4\">%s</TH>\n  </TR>\n",
                 text_or_empty(heading));
}

void html_end_details_box(html_buffer_t* buffer)
{
    AC_ASSERT(0 != buffer);
    html_appendf(buffer, "</TABLE>\n");
}

void html_append_details_row(html_buffer_t* buffer, const char* label, const char* text)
{
    // Details rows give the text cell 70% of the width; text rows give it 60%.
    append_row(buffer, label, text, "70%");
}

void html_append_text_row(html_buffer_t* buffer, const char* label, const char* text)
{
    append_row(buffer, label, text, "60%");
}

// ---- Form fields ------------------------------------------------------------

void html_begin_form(html_buffer_t* buffer, const char* action, const char* method)
{
    AC_ASSERT(0 != buffer);
    // The format names the method before the action, so the arguments follow that order.
    html_appendf(buffer, "<FORM METHOD=\"%s\" ACTION=\"%s\">\n", text_or_empty(method),
                 text_or_empty(action));
}

void html_end_form(html_buffer_t* buffer)
{
    AC_ASSERT(0 != buffer);
    html_appendf(buffer, "</FORM>\n");
}

void html_append_textbox(html_buffer_t* buffer, const char* label, const char* name,
                         const char* value, int size)
{
    // Text boxes and password boxes differ only in TYPE. A password's value is written into the
    // page as escaped text.
    append_escaped_input_row(buffer, label, "TEXT", name, value, size);
}

void html_append_password(html_buffer_t* buffer, const char* label, const char* name,
                          const char* value, int size)
{
    append_escaped_input_row(buffer, label, "PASSWORD", name, value, size);
}

void html_append_uint_textbox(html_buffer_t* buffer, const char* label, const char* name,
                              unsigned value, int size)
{
    AC_ASSERT(0 != buffer);
    // A 32-bit unsigned prints at most 10 digits (4294967295), which fits with the terminator.
    // Digits need no escaping, so the number goes straight into the row.
    char number[16];
    std::snprintf(number, sizeof number, "%u", value);
    append_input_row(buffer, label, "TEXT", size, name, number);
}

void html_append_textarea(html_buffer_t* buffer, const char* label, const char* name,
                          const char* value, int columns, int rows)
{
    AC_ASSERT(0 != buffer);
    // The label sits above the area after a BR. The format takes ROWS before COLS, so rows is
    // passed ahead of columns. WRAP is off, which keeps long lines as they are.
    Escaped escaped(buffer, value);
    html_appendf(buffer,
                 "  <TR>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n"
                 "    <TD CLASS=\"fc2\" WIDTH=\"100%%\">%s<BR>\n"
                 "      <TEXTAREA CLASS=\"form\" ROWS=\"%d\" COLS=\"%d\" NAME=\"%s\" "
                 "WRAP=\"off\">%s</TEXTAREA>\n"
                 "    </TD>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n  </TR>\n",
                 text_or_empty(label), rows, columns, text_or_empty(name), escaped.c_str());
}

void html_append_hidden(html_buffer_t* buffer, const char* name, const char* value)
{
    AC_ASSERT(0 != buffer);
    // A hidden field adds no table row, so it can be placed anywhere inside the form.
    Escaped escaped(buffer, value);
    html_appendf(buffer, "<INPUT CLASS=\"form\" TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n",
                 text_or_empty(name), escaped.c_str());
}

void html_begin_pulldown(html_buffer_t* buffer, const char* label, const char* name)
{
    AC_ASSERT(0 != buffer);
    // Opens a row and the SELECT. Options are appended next, and html_end_pulldown closes the
    // SELECT, the cell and the row.
    html_appendf(buffer,
                 "  <TR>\n    <TD CLASS=\"fc2\" WIDTH=\"5\">&nbsp;</TD>\n"
                 "    <TD CLASS=\"fc2\">%s</TD>\n"
                 "    <TD CLASS=\"fc2\" WIDTH=\"60%%\">\n"
                 "      <SELECT CLASS=\"form\" NAME=\"%s\">\n",
                 text_or_empty(label), text_or_empty(name));
}

void html_end_pulldown(html_buffer_t* buffer)
{
    AC_ASSERT(0 != buffer);
    html_appendf(buffer, "      </SELECT>\n    </TD>\n  </TR>\n");
}

void html_append_boolean_pulldown(html_buffer_t* buffer, const char* label, const char* name,
                                  int current, const char* true_text, const char* false_text)
{
    // The trailing space separates the keyword from VALUE. Exactly one of the two options gets it.
    constexpr const char* kSelected = "SELECTED ";
    html_begin_pulldown(buffer, label, name);
    // The false option comes first. With current 0, true_text "Yes" and false_text "No", this
    // writes <OPTION SELECTED VALUE="No">No</OPTION> followed by <OPTION VALUE="Yes">Yes</OPTION>.
    // Each text is used unescaped as both the value and the shown label.
    html_appendf(buffer,
                 "      <OPTION %sVALUE=\"%s\">%s</OPTION>\n"
                 "      <OPTION %sVALUE=\"%s\">%s</OPTION>\n",
                 current ? "" : kSelected, text_or_empty(false_text), text_or_empty(false_text),
                 current ? kSelected : "", text_or_empty(true_text), text_or_empty(true_text));
    html_end_pulldown(buffer);
}

void html_append_submit_button(html_buffer_t* buffer, const char* caption)
{
    AC_ASSERT(0 != buffer);
    // The caption is padded with two non-breaking spaces on each side and inserted without
    // escaping, inside its own full-width table aligned right.
    html_appendf(buffer,
                 "<TABLE BORDER=\"0\" CELLSPACING=\"0\" CELLPADDING=\"4\" WIDTH=\"100%%\">\n"
                 "  <TR>\n    <TD CLASS=\"fc1\" ALIGN=\"RIGHT\">\n"
                 "      <INPUT CLASS=\"form\" TYPE=\"SUBMIT\" "
                 "VALUE=\"&nbsp;&nbsp;%s&nbsp;&nbsp;\">\n"
                 "    </TD>\n  </TR>\n</TABLE>\n",
                 text_or_empty(caption));
}
