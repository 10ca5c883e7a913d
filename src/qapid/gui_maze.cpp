// The link maze under "/random": endless pages of random words linking to
// further pages and images of the maze, for crawlers that do not stop at a
// site's real pages.  Images come from the static files.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/pool.h"
#include "base/random.h"
#include "base/stab.h"
#include "gui_private.h"
#include "runtime/msgs.h"
#include "static_files.h"

namespace {

// Room for the longest piece one word adds after the words limit.
constexpr size_t kPieceMax = 96;

// True when text ends with suffix; the length test keeps the comparison from starting before text,
// and an empty suffix always matches.
bool ends_with(const char* text, const char* suffix)
{
    const size_t length = std::strlen(text);
    const size_t tail = std::strlen(suffix);
    return length >= tail && std::strcmp(text + length - tail, suffix) == 0;
}

void answer_file(httpd_request_t* request, const char* path)
{
    const static_file_t* file = static_file_find(path);
    if (!file) {
        httpd_error(request, 404, "Not Found");
        return;
    }
    static_file_answer(request, file);
}

void answer_image(httpd_request_t* request, const char* path_info)
{
    // The low two bits of one random value pick one of the four images, so every path not ending
    // in ".gif" gets one of them, whatever word it names.
    static constexpr const char* kImages[] = {"/favicon.ico", "/media/spacer.png",
                                              "/media/error.png", "/media/warning.png"};
    if (ends_with(path_info, ".gif"))
        answer_file(request, "/media/vendor.gif");
    else
        answer_file(request, kImages[tarvex_rand_getu() & 3]);
}

}  // namespace

// Words are added while the text is shorter than GUI_MAZE_WORDS, so the last word may run past
// that by up to kPieceMax bytes; the static_assert keeps that, the closing tags and the terminator
// inside the buffer.
size_t gui_maze_write(gui_random_fn random, char* buffer)
{
    size_t length = 0;
    auto put = [&](std::string_view text) {
        // Copies only what fits and always leaves one byte for the terminator: at length 29998 a
        // 5-byte piece adds just 1 byte.
        const size_t n = std::min(text.size(), GUI_MAZE_BUFFER - 1 - length);
        std::memcpy(buffer + length, text.data(), n);
        length += n;
    };
    put("<HTML><HEAD><TITLE></TITLE></HEAD><BODY>\n");
    bool anchor = false;
    while (length < GUI_MAZE_WORDS) {
        const bool toggle = random() % 3 == 0;
        char letters[16];
        // From 5 to 14 letters, which fits letters[16].
        const unsigned count = random() % 10 + 5;
        for (unsigned i = 0; i < count; ++i) letters[i] = static_cast<char>('a' + random() % 26);
        const std::string_view word(letters, count);
        // The link, when one opens here, leads to the page named by the word.
        if (toggle) {
            if (anchor) {
                put("</A>");
            } else {
                put("<A HREF=\"/random/");
                put(word);
                put(".html\">");
            }
            // anchor records whether a link is open, so successive toggles alternate between
            // opening a link and closing it.
            anchor = !anchor;
        }
        // Out of nine draws, 0 gives a ".gif" image, 1 or 2 a ".png" image and 3 to 8 a plain
        // word; image sources point back into "/random" and are answered by gui_link_maze.
        const unsigned kind = random() % 9;
        if (kind <= 2) {
            put("<IMG SRC=\"/random/");
            put(word);
            put(kind == 0 ? ".gif\"> " : ".png\"> ");
        } else {
            put(word);
            put(" ");
        }
        if (random() % 3 == 0) put("<BR>\n");
    }
    static_assert(GUI_MAZE_WORDS + kPieceMax + 32 < GUI_MAZE_BUFFER);
    put("\n</BODY></HTML>");
    buffer[length] = '\0';
    return length;
}

void gui_link_maze(httpd_request_t* request, void*)
{
    const char* path_info = stab_get_def(request->rq_vars, "PATH_INFO", "");
    // Image paths of the maze are answered from the static files; every other path gets a newly
    // written page.
    if (ends_with(path_info, ".gif") || ends_with(path_info, ".png")) {
        answer_image(request, path_info);
        return;
    }
    auto* buffer = static_cast<char*>(PALLOC(nullptr, GUI_MAZE_BUFFER));
    // Without a buffer the header still goes out, as text/plain over an empty body.
    const char* type = buffer ? "text/html; charset=utf-8" : "text/plain";
    if (stab_add(request->rq_response_headers, "Content-Type", type) != 0) {
        pool_default_free(buffer);
        gui_no_memory(request, "response headers");
        return;
    }
    if (!buffer) {
        msgs_log_no_memory("maze page");
        request->rq_response_body = "";
        request->rq_response_body_length = 0;
        return;
    }
    request->rq_response_body_length = gui_maze_write(tarvex_rand_getu, buffer);
    request->rq_response_body = buffer;
    // The body is marked as owned, handing the allocated buffer over to the request.
    request->rq_body_owned = 1;
}
