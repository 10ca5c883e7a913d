// What the page modules share: the page buffer and its answer, the escaping
// of texts taken from requests or the system, the form and submit frames
// and the handlers the registration table names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent.h"
#include "api/html.h"
#include "http/httpd.h"

struct array_s;
typedef struct array_s array_t;
struct stab_s;
typedef struct stab_s stab_t;

// Largest body a submit reads; a longer one is answered 413 and the
// connection closed.
#define GUI_MAX_SUBMIT_BODY 262144UL

// ---- Page buffer and answers (gui_page.cpp) ---------------------------------------

struct HtmlBufferDelete {
    void operator()(html_buffer_t* buffer) const { html_buffer_delete(buffer); }
};
using HtmlBuffer = std::unique_ptr<html_buffer_t, HtmlBufferDelete>;

// A new page buffer, or null after logging the no-memory message "response
// buffer".
HtmlBuffer gui_new_buffer();

// Header sets of the answers.
enum gui_headers {
    GUI_HTML,           // "text/html; charset=utf-8", Pragma: no-cache
    GUI_HTML_NO_CACHE,  // the same and Cache-Control: no-cache (the forms)
    GUI_TEXT,           // "text/plain", Pragma: no-cache
};

// Answers with the buffer's text as the body (handed over), or 500 after
// the no-memory message "contents" when the text was lost.
void gui_answer(httpd_request_t* request, html_buffer_t* buffer, gui_headers headers);
// Logs the no-memory message for label and answers 500.
void gui_no_memory(httpd_request_t* request, const char* label);
// 302 "Found" to location, with Pragma: no-cache and no body.
void gui_redirect(httpd_request_t* request, const char* location);

// ---- Escaping -------------------------------------------------------------------------

// Text from the system or a request placed in a page: "&", "<" and ">" as
// entities (in an attribute value the double quote too); every other byte
// is kept.
std::string gui_escape_text(std::string_view text);
std::string gui_escape_attribute(std::string_view text);
// A status message for the page: escaped as text, then its "<BR>" line
// breaks restored (they are the only mark-up a message carries).
std::string gui_escape_message(std::string_view text);

// ---- Forms and submits (gui_form.cpp) -----------------------------------------------

// Fills the form's boxes; nonzero on success.
typedef bool (*gui_fill_fn)(agent_t* agent, html_buffer_t* page, bool advanced);

struct GuiForm {
    gui_fill_fn fill;
    const char* path;         // the form's own path
    const char* submit_path;  // where it posts
    const char* title;
    const char* subtitle;
};

// Results of an apply function.
enum gui_apply_result { GUI_APPLIED = 0, GUI_BAD_INPUT = 1, GUI_FAILED = 2 };
// Applies the submitted fields (held under state_lock); adds messages.
typedef gui_apply_result (*gui_apply_fn)(agent_t* agent, stab_t* fields, array_t* messages);

void gui_form_page(httpd_request_t* request, agent_t* agent, const GuiForm& form);
void gui_submit(httpd_request_t* request, agent_t* agent, gui_apply_fn apply,
                const char* form_path);

// Whether a submit may come from where the browser says it comes from:
// without "Origin" and "Referer" (scripts) yes; else the origin ("Origin",
// or the scheme and authority of "Referer") must be the request's own
// scheme and "Host".  "null" never matches.
bool gui_same_origin(const char* scheme, const char* host, const char* origin,
                     const char* referer);

// ---- Handlers --------------------------------------------------------------------------

void gui_welcome_page(httpd_request_t* request, void* agent);
void gui_about_page(httpd_request_t* request, void* agent);
void gui_settings_form(httpd_request_t* request, void* agent);
void gui_settings_submit(httpd_request_t* request, void* agent);
void gui_certificate_form(httpd_request_t* request, void* agent);
void gui_certificate_submit(httpd_request_t* request, void* agent);
void gui_certificate_request(httpd_request_t* request, void* agent);
void gui_diagnostics(httpd_request_t* request, void* agent);
void gui_redirect_to_welcome(httpd_request_t* request, void* agent);
void gui_redirect_to_settings(httpd_request_t* request, void* agent);
void gui_link_maze(httpd_request_t* request, void* agent);

// The settings apply and the certificate apply, for the tests.
gui_apply_result gui_apply_settings(agent_t* agent, stab_t* fields, array_t* messages);
gui_apply_result gui_apply_certificate(agent_t* agent, stab_t* fields, array_t* messages);

// ---- Link maze (gui_maze.cpp) ------------------------------------------------------------

// Size of a maze page's buffer; the words stop at GUI_MAZE_WORDS bytes.
#define GUI_MAZE_BUFFER 30000
#define GUI_MAZE_WORDS 20000

// Writes a maze page into buffer (GUI_MAZE_BUFFER bytes): words of random
// letters, some of them links to further pages of the maze or to its
// images, drawn from random.  Returns the length of the text.
typedef uint32_t (*gui_random_fn)(void);
size_t gui_maze_write(gui_random_fn random, char* buffer);
