// The certificate page ("/admin/cert"), its submit ("/admin/setcert") and
// the signing request download ("/admin/builtin.csr").  The private key
// never leaves the agent: the page shows only the certificate's
// description, and the key field always starts empty.
#include <cstring>
#include <string>

#include "api/opt.h"
#include "base/pool.h"
#include "base/stab.h"
#include "base/str.h"
#include "gui_private.h"
#include "http/https_util.h"
#include "persist.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

constexpr const char* kUpdated = "Updated certificate.";
constexpr const char* kUpdateFailed = "Failed to update certificate.";

// A string of the default pool, freed at the end of the scope.
struct Text {
    // Sole owner of p; copying is deleted so the string is freed exactly once.
    char* p = nullptr;
    explicit Text(char* text) : p(text) {}
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { pool_default_free(p); }
};

// The description of the installed certificate, read from a copy taken
// under state_lock (a submit may replace it meanwhile).
std::string installed_description(agent_t* agent)
{
    Text copy(nullptr);
    {
        AgentStateLock lock(agent);
        // Only the copy is made under the lock; parsing it happens after the lock is released.
        if (agent->certificate) copy.p = PSTRDUP(nullptr, agent->certificate);
    }
    Text info(copy.p ? https_certificate_info(copy.p) : nullptr);
    // No certificate, a failed copy or a failed parse all give an empty string, which the page
    // shows as no certificate installed.
    if (!info.p) return {};
    return info.p;
}

bool fill_certificate(agent_t* agent, html_buffer_t* page, bool advanced)
{
    const std::string description = installed_description(agent);
    html_begin_details_box(page, "Currently Installed Certificate");
    html_appendf(page, "  <TR>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n    <TD CLASS=\"fc2\" "
                       "WIDTH=\"100%%\">\n");
    if (description.empty())
        html_appendf(page, "There is no certificate installed.\n");
    else
        html_appendf(page, "<PRE>%s</PRE>\n", gui_escape_text(description).c_str());
    html_appendf(page, "    </TD>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n  </TR>\n");
    html_appendf(page, "  <TR>\n    <TD CLASS=\"fc2\">&nbsp;</TD>\n    <TD CLASS=\"fc2\" "
                       "WIDTH=\"100%%\">\n      <A HREF=\"/admin/builtin.csr\">Download "
                       "certificate signing request</A>\n    </TD>\n    <TD "
                       "CLASS=\"fc2\">&nbsp;</TD>\n  </TR>\n");
    html_end_details_box(page);
    html_append_spacer(page);
    html_begin_details_box(page, "New Certificate");
    // The key field appears only in advanced mode; both fields start empty.
    if (advanced) html_append_textarea(page, "Private Key (PEM encoded)", "key", "", 90, 15);
    html_append_textarea(page, "X.509 Certificate (PEM encoded)", "cert", "", 90, 14);
    html_end_details_box(page);
    return true;
}

constexpr GuiForm kCertificateForm = {fill_certificate, "/admin/cert", "/admin/setcert",
                                      "Certificate", "Edit Agent Certificate"};

}  // namespace

// Runs from gui_submit under state_lock with the decoded form fields; every path adds exactly one
// message.
gui_apply_result gui_apply_certificate(agent_t* agent, stab_t* fields, array_t* messages)
{
    const char* key = stab_get_def(fields, "key", "");
    const char* cert = stab_get_def(fields, "cert", "");
    // Without a new key the certificate goes with the key already installed.
    Text current(!*key && agent->certificate ? https_extract_key(agent->certificate) : nullptr);
    if (!*key && current.p) key = current.p;
    // Example: key K and certificate C are joined as K, newline, C, newline and validated as one
    // PEM text.
    Text joined(str_sprintf("%s\n%s\n", key, cert));
    if (!joined.p) {
        opt_message(messages, "%s", kUpdateFailed);
        return GUI_FAILED;
    }
    Text error(nullptr);
    if (!https_validate_certificate(joined.p, &error.p)) {
        // The validator's own error text is preferred over the generic failure.
        opt_message(messages, "%s", error.p ? error.p : kUpdateFailed);
        return GUI_BAD_INPUT;
    }
    // Saved before reloading; either step failing is reported as a failure, not as bad input.
    if (!persist_cert_save(AGENT_CERT_KEY, joined.p) || !agent_reload_certificate(agent)) {
        opt_message(messages, "%s", kUpdateFailed);
        return GUI_FAILED;
    }
    opt_message(messages, "%s", kUpdated);
    return GUI_APPLIED;
}

void gui_certificate_form(httpd_request_t* request, void* agent)
{
    gui_form_page(request, static_cast<agent_t*>(agent), kCertificateForm);
}

void gui_certificate_submit(httpd_request_t* request, void* agent)
{
    gui_submit(request, static_cast<agent_t*>(agent), gui_apply_certificate,
               kCertificateForm.path);
}

// Sends the agent's signing request as an application/x-x509-req download with no-cache, after the
// cluster-address guard.
void gui_certificate_request(httpd_request_t* request, void* context)
{
    auto* agent = static_cast<agent_t*>(context);
    if (agent_cluster_address_guard(agent, request)) return;
    Text csr(agent_produce_csr(agent));
    // A null or empty request is a server error.
    if (!csr.p || !*csr.p) {
        msgs_log(TVX_LOG_ERR, "Failed to produce a certificate signing request\n");
        httpd_error(request, 500, "Internal Server Error");
        return;
    }
    stab_t* out = request->rq_response_headers;
    if (stab_add(out, "Content-Type", "application/x-x509-req") != 0 ||
        stab_add(out, "Pragma", "no-cache") != 0) {
        // csr is still held by Text here, so it is freed on this return.
        gui_no_memory(request, "response headers");
        return;
    }
    // The body passes to the request: rq_body_owned marks the request as its owner, and clearing
    // csr.p keeps Text from freeing it.
    request->rq_response_body_length = std::strlen(csr.p);
    request->rq_response_body = csr.p;
    request->rq_body_owned = 1;
    csr.p = nullptr;
}
