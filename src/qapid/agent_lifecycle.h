// Starting and stopping the agent, in console mode and as a service.
#pragma once

// Pid file of the single-instance guard, in the working directory.
inline constexpr const char* kPidFile = "tvx_agent.pid";

// The guard's test of a recorded process id: true when that process still
// runs this program (a dead process, a zombie, our own id, or a process of
// another program means the pid file is stale).
bool pid_file_names_live_instance(long pid);

// Nonzero on success.  Every failure flushes the message log and returns 0.
int agent_start(int argc, char** argv);
void agent_stop(void);

// Runs the agent: as a service when a service manager started us (never
// returns), else in the console until SIGINT or SIGTERM.  Returns the exit
// code.
int agent_run(int argc, char** argv);
