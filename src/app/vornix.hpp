#pragma once
// The program's entry point: turns the command line and environment into one
// run, and owns the process-wide clean-up when the process is interrupted.

#include <sys/types.h>

struct SubagentManager;

// Runs the program; the result is the process exit status.
int vornix_main(int argc, char **argv);

// Records a child's process group so that SIGINT/SIGTERM stop it with us;
// 0, or -1 when the table is full. Lock-free: the signal handler reads it.
int vornix_track_process_group(pid_t pgid);
void vornix_untrack_process_group(pid_t pgid);
// The signal that is ending the process, or 0.
int vornix_termination_signal();

// Stores the sub-agent manager for clean-up at exit (nullptr forgets it) and
// installs the SIGINT/SIGTERM handler.
void register_subagent_manager_for_cleanup(SubagentManager *manager);
// How the sub-agent module stops its children (with a grace period) at exit.
void vornix_set_subagent_terminator(void (*terminate_all)(SubagentManager *, int grace_ms));
// Runs at exit: terminates registered sub-agents, then forgets the manager.
void emergency_cleanup_subagents();
// Async-signal-safe handler: stops tracked process groups, then re-raises.
void signal_handler_cleanup(int sig);
