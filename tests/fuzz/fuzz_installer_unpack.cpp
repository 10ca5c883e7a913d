// The installer's unpacking of a zip image: central directory, member names
// (the unsafe-name refusal) and member data through minizip and the
// in-memory file functions.  Each input unpacks into a fresh directory that
// is removed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "remove_tree.h"
#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The fuzzer reads its corpus by relative paths, so each input returns
    // to the directory it started in.
    static const int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    static char base[] = "/tmp/fuzz_installer_XXXXXX";
    static const bool ready = home >= 0 && ::mkdtemp(base);
    if (!ready) std::abort();
    if (::chdir(base) != 0 || ::mkdir("w", 0700) != 0 || ::chdir("w") != 0) std::abort();
    unpack_image(std::span(data, size));
    if (::chdir(base) != 0) std::abort();
    if (!remove_tree("w")) std::abort();  // whatever was unpacked can be removed
    if (::fchdir(home) != 0) std::abort();
    return 0;
}
