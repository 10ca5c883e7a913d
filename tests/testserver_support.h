// Plumbing shared by the small server programs the end-to-end tests start:
// command-line options, and running until the test goes away.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace tvx_testserver {

inline const char* text_option(int argc, char** argv, const char* name, const char* def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

// Blocks SIGTERM and SIGINT in every thread started from here on, so that
// only wait_for_stop takes them; a write to a closed peer never ends us.
inline sigset_t block_stop_signals()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

// Returns on SIGTERM, SIGINT, or when standard input closes (the test that
// started us went away without a signal).
inline void wait_for_stop(const sigset_t& stop_signals)
{
    std::thread([] {
        char buf[256];
        while (read(0, buf, sizeof buf) > 0) {
        }
        kill(getpid(), SIGTERM);
    }).detach();
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
}

}  // namespace tvx_testserver
