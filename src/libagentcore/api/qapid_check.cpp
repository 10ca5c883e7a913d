// The input and output checks of an API element against its declarations,
// and the masking of secret inputs for request traces.
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/qapid.h"
#include "api/qapid_private.h"
#include "base/pool.h"
#include "xml/api_util.h"

namespace {

// Error number used when the element has a child that no declaration matches; other failures use
// API_ERR_INPUTS.
constexpr int kInvalidArgument = 22;

// A null type counts as not basic, and so does a list type such as "string[]", so check_value
// leaves those values unchecked.
bool is_basic_type(const char* type)
{
    return type && (std::strcmp(type, "integer") == 0 || std::strcmp(type, "boolean") == 0 ||
                    std::strcmp(type, "string") == 0);
}

// Accepts one optional leading minus followed by at least one decimal digit and nothing else:
// "-12" passes, while "-", "+5", "1.5" and "" fail. The length of the number is not checked.
bool integer_form(std::string_view text)
{
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The comparison ignores case, so "TRUE" and "F" pass, but "yes" does not.
bool boolean_form(const char* text)
{
    for (const char* word : {"true", "1", "t", "false", "0", "f"})
        if (strcasecmp(text, word) == 0) return true;
    return false;
}

// The check's text, cut at QAPI_CHECK_TEXT_MAX bytes.
class CheckText {
public:
    void add(std::string_view piece)
    {
        // The min keeps the subtraction from wrapping once the text is full. For example, with 250
        // bytes held and a limit of 255, only the first 5 bytes of the next piece are kept.
        const size_t room = kLimit - std::min(kLimit, text_.size());
        text_.append(piece.substr(0, room));
    }
    // Adds name to a list headed by "<head><direction>(s) - ".
    void list_item(bool& started, const char* head, const char* direction, const char* name)
    {
        // started belongs to the caller, so every call for the same list shares one head and later
        // names get ", " instead.
        if (!started) {
            add(head);
            add(direction);
            add("(s) - ");
            started = true;
        } else {
            add(", ");
        }
        add(name);
    }
    // One value message: "; " before every message but the first.
    void value_item(const char* message, const char* name)
    {
        // The separator depends on the whole text, so the first value message after a missing or
        // extra list still gets "; ".
        add(text_.empty() ? "" : "; ");
        add(message);
        add(name);
    }
    bool empty() const { return text_.empty(); }
    const char* c_str() const { return text_.c_str(); }

private:
    // One byte less than QAPI_CHECK_TEXT_MAX, so the text and its terminator fit a buffer of that
    // size.
    static constexpr size_t kLimit = QAPI_CHECK_TEXT_MAX - 1;
    std::string text_;
};

void check_value(CheckText& text, const qapi_elem_decl_t* decl, ox_elem* child)
{
    if (!is_basic_type(decl->ed_type)) return;  // structured: taken as it is
    const unsigned flags = decl->ed_flags;
    // Leading whitespace is skipped before the tests below, so a value of only spaces counts as
    // empty.
    const char* value = ox_elem_get_content(child);
    while (std::isspace(static_cast<unsigned char>(*value))) ++value;
    const char* name = ox_elem_name(child);
    if (*value == '\0') {
        if (flags & (QAPI_ELEM_NONEMPTY | QAPI_ELEM_INTEGER | QAPI_ELEM_BOOLEAN))
            text.value_item("Invalid empty value for input - ", name);
        return;
    }
    // Without QAPI_ELEM_CHECK_FORM, a non-empty value is accepted whatever its form. When both the
    // integer and boolean flags are set, only the integer form is tested.
    if (!(flags & QAPI_ELEM_CHECK_FORM)) return;
    if ((flags & QAPI_ELEM_INTEGER) && !integer_form(value))
        text.value_item("Invalid integer value for input - ", name);
    else if ((flags & QAPI_ELEM_BOOLEAN) && !(flags & QAPI_ELEM_INTEGER) && !boolean_form(value))
        text.value_item(" Invalid boolean value for input - ", name);
}

// Checks element against the declarations of one direction; marks target
// failed and returns 0 when something is wrong.
int check(const qapi_spec_t* spec, ox_elem* element, ox_elem* target, bool output)
{
    AC_ASSERT(spec != nullptr && spec->qs_decls != nullptr);
    const char* direction = output ? "output" : "input";
    CheckText text;

    bool missing = false;
    for (const qapi_elem_decl_t* d = spec->qs_decls; d->ed_name; ++d) {
        // Only declarations of this direction count: the bool form of the QAPI_ELEM_OUTPUT bit
        // must equal output.
        if (((d->ed_flags & QAPI_ELEM_OUTPUT) != 0) != output) continue;
        if (d->ed_flags & QAPI_ELEM_OPTIONAL) continue;
        if (!ox_elem_child(element, d->ed_name))
            text.list_item(missing, "Missing required ", direction, d->ed_name);
    }

    bool extra = false;
    ox_iterator it = ox_child_iterator(element);
    while (ox_elem* child = ox_iterator_next(&it)) {
        // A child for which qapi_find_decl with -1 finds nothing is listed as extra.
        if (qapi_find_decl(spec, ox_elem_name(child), -1)) continue;
        // When a missing list came first, the two lists are joined with no space, as in "Missing
        // required input(s) - a;Extra input(s) - x".
        text.list_item(extra, missing && !extra ? ";Extra " : "Extra ", direction,
                       ox_elem_name(child));
    }

    // Value forms are checked only on inputs; an output check looks only for missing and extra
    // elements.
    if (!output) {
        it = ox_child_iterator(element);
        while (ox_elem* child = ox_iterator_next(&it))
            if (const qapi_elem_decl_t* d = qapi_find_decl(spec, ox_elem_name(child), 0))
                check_value(text, d, child);
    }

    if (text.empty()) return 1;
    // Any extra element chooses kInvalidArgument, even when values or required elements also
    // failed.
    ox_results_set_failed(target, extra ? kInvalidArgument : API_ERR_INPUTS, text.c_str());
    return 0;
}

// ---- Masking ---------------------------------------------------------------------

// Swaps the text of secret elements for the mask while a trace is written,
// and puts every text back afterwards.
class Masker {
public:
    explicit Masker(qapi_server_t* server) : server_(server) {}
    // Each mask is freed and the saved text is put back, so the tree is whole again when the
    // Masker goes away, whether masking succeeded or failed part way.
    ~Masker()
    {
        for (auto& [element, content] : saved_) {
            pool_free(nullptr, element->oe_content);
            element->oe_content = content;
        }
    }
    Masker(const Masker&) = delete;
    Masker& operator=(const Masker&) = delete;

    // Without an API record (an unknown API) nothing tells what is
    // secret, so all of its inputs are hidden.
    bool mask_api(ox_elem* api, const qapi_spec_t* spec)
    {
        if (!spec) {
            ox_iterator all = ox_child_iterator(api);
            while (ox_elem* child = ox_iterator_next(&all))
                if (!mask_tree(child)) return false;
            return true;
        }
        ox_iterator it = ox_child_iterator(api);
        while (ox_elem* child = ox_iterator_next(&it)) {
            const qapi_elem_decl_t* d =
                spec ? qapi_find_decl(spec, ox_elem_name(child), 0) : nullptr;
            // An element is secret when its declaration says so or when the server's secret
            // callback says so.
            const bool secret = (d && (d->ed_flags & QAPI_ELEM_SECRET)) ||
                                asks_secret(ox_elem_name(api), api, child);
            if (!(secret ? mask_tree(child) : walk(ox_elem_name(api), child))) return false;
        }
        return true;
    }

private:
    bool asks_secret(const char* api_name, ox_elem* parent, ox_elem* element)
    {
        return server_->qs_secret &&
               server_->qs_secret(api_name, parent, element, server_->qs_secret_context) != 0;
    }

    // Looks below an element that is not secret itself.
    bool walk(const char* api_name, ox_elem* element)
    {
        ox_iterator it = ox_child_iterator(element);
        while (ox_elem* child = ox_iterator_next(&it)) {
            const bool ok =
                asks_secret(api_name, element, child) ? mask_tree(child) : walk(api_name, child);
            if (!ok) return false;
        }
        return true;
    }

    // Every descendant is masked as well. A failed PSTRDUP returns false with the earlier swaps
    // still saved, so the destructor restores them.
    bool mask_tree(ox_elem* element)
    {
        if (element->oe_content) {
            char* mask = PSTRDUP(nullptr, QAPI_SECRET_MASK);
            if (!mask) return false;
            // The original text is saved before the swap, so the destructor gives it back.
            saved_.emplace_back(element, element->oe_content);
            element->oe_content = mask;
        }
        ox_iterator it = ox_child_iterator(element);
        while (ox_elem* child = ox_iterator_next(&it))
            if (!mask_tree(child)) return false;
        return true;
    }

    qapi_server_t* server_;
    std::vector<std::pair<ox_elem*, char*>> saved_;
};

}  // namespace

AC_API int qapi_check_inputs(ox_apicontext* context, ox_elem* input, ox_elem* results)
{
    AC_ASSERT(context != nullptr && input != nullptr && results != nullptr);
    return check(context->ac_spec, input, results, false);
}

AC_API int qapi_check_outputs(ox_apicontext* context, ox_elem* results)
{
    AC_ASSERT(context != nullptr && results != nullptr);
    // results is both the element checked and the element marked failed.
    return check(context->ac_spec, results, results, true);
}

AC_API char* qapi_masked_request(qapi_server_t* server, ox_elem* root)
{
    AC_ASSERT(server != nullptr && root != nullptr);
    Masker masker(server);
    ox_iterator it = ox_child_iterator(root);
    while (ox_elem* api = ox_iterator_next(&it)) {
        const qapi_spec_t* spec = nullptr;
        void* handler_context = nullptr;
        // An API that is not registered leaves spec null, so every input under it is masked.
        qapi_lookup(server, ox_elem_name(api), &spec, &handler_context);
        if (!masker.mask_api(api, spec)) return nullptr;
    }
    // The encoded text is produced while the masks are in place. The Masker's destructor runs only
    // after this, so root gets its original texts back.
    return ox_elem_encode(root, -1, nullptr);
}
