// Helpers shared by the unit tests: temporary directories and files that
// clean themselves up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvx_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Makes every allocation through the pools fail while it lives, through the
// "mem"/"alloc" test point.
class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

private:
    TempDir dir_;
    std::string spec_file_;
};

std::string read_file(const std::string& path);

// A saved input of a fuzz target: one it found troublesome (a regression)
// or one of its seeds, from tests/fuzz/ under TVX_TEST_SOURCE_DIR.
struct FuzzInput {
    std::string path;
    std::string bytes;
    bool seed;
};
std::vector<FuzzInput> fuzz_inputs(const std::string& target);
void write_file(const std::string& path, const std::string& text);

// A loopback port nobody listens on right now.
uint16_t free_port();

// A port held open (listening, every address) while the object lives, so an
// agent cannot have it.
class TakenPort {
public:
    TakenPort();
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;
    uint16_t port = 0;

private:
    int socket_ = -1;
};

// Sets (or, with no value, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The message log of one test: the repeat table is emptied and the log
// written to a fresh directory while the object lives.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    const TempDir& dir() const { return dir_; }
    // The application log's text so far.
    std::string text() const;

private:
    TempDir dir_;
};

// The text of a string from the default pool, which is freed; if_null when
// there is none.
std::string take(char* text, const char* if_null = "<none>");

}  // namespace tvx_test
