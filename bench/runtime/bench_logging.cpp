// Cost of the logging paths that run most often: a repeated warning that the
// message layer counts without writing, and a pool allocation round trip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/pool.h"
#include "runtime/msgs.h"
#include "runtime/syslog.h"

namespace {

// Logs go to a scratch directory that is removed afterwards.
class ScratchLogs {
public:
    ScratchLogs()
    {
        char templ[] = "/tmp/tvx_bench_XXXXXX";
        if (mkdtemp(templ)) dir_ = templ;
        syslog_force_directory(dir_.c_str());
    }
    ~ScratchLogs()
    {
        msgs_flush(1);
        for (const char* name :
             {"/application.log", "/application-0.log", "/application-1.log", "/application-2.log"})
            unlink((dir_ + name).c_str());
        rmdir(dir_.c_str());
    }

private:
    std::string dir_;
};

void BM_MsgsSuppressedWarning(benchmark::State& state)
{
    ScratchLogs logs;
    msgs_flush(1);
    for (auto _ : state) msgs_log(4, "connection %d refused by %s", 42, "peer");
}
BENCHMARK(BM_MsgsSuppressedWarning);

void BM_PoolAllocFree(benchmark::State& state)
{
    pool_t* pool = pool_new();
    for (auto _ : state) {
        void* block = pool_alloc(pool, 64, AC_HERE);
        benchmark::DoNotOptimize(block);
        pool_free(pool, block);
    }
    pool_delete(pool);
}
BENCHMARK(BM_PoolAllocFree);

}  // namespace
