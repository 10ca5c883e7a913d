#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testpoint.h"

namespace tvx_test {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tvx_test_XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

FailingAllocations::FailingAllocations() : spec_file_(dir_.file("testpoints"))
{
    write_file(spec_file_, "testpoint -m mem -n alloc -e 1 -r 0\n");
    setenv("TARVEX_TESTPOINTS", spec_file_.c_str(), 1);
    testpoint_start("unit", 0);
}

FailingAllocations::~FailingAllocations()
{
    testpoint_stop();
    unsetenv("TARVEX_TESTPOINTS");
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace tvx_test
