// A stand-in for the administration library "tvxadmin.so": its entry
// answers UTF-16 text.  A request that names "fail-me" fails with EACCES,
// "no-reply" succeeds without a reply; any other gets passed results whose
// child "seen" holds the number of UTF-16 units received.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" __attribute__((visibility("default"))) unsigned QapiInvoke(const char16_t* request,
                                                                      char16_t** reply)
{
    std::u16string text(request);
    std::string narrow(text.begin(), text.end());
    if (narrow.find("fail-me") != std::string::npos) return EACCES;
    if (narrow.find("no-reply") != std::string::npos) {
        *reply = nullptr;
        return 0;
    }
    const std::string answer = "<tarvex><results status=\"passed\"><seen>" +
                               std::to_string(text.size()) + "</seen></results></tarvex>";
    auto* out = static_cast<char16_t*>(std::malloc((answer.size() + 1) * sizeof(char16_t)));
    if (!out) return ENOMEM;
    for (size_t i = 0; i <= answer.size(); ++i) out[i] = static_cast<unsigned char>(answer[i]);
    *reply = out;
    return 0;
}
