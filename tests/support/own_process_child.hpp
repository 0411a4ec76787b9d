#pragma once
// The children of the own-process main (own_process_main.cpp): this program run again, for
// the list of tests or for one test, and what ends them when the program is stopped.
//
// A child runs in a process group of its own, so that the programs its test started
// (simulators, helpers) can be ended with it. SIGHUP, SIGINT, SIGQUIT or SIGTERM to this
// program (a closed terminal, Ctrl-C, a supervisor's or CTest's stop) reach the running
// child's whole group; the program waits for the group to end (killing what is left after a
// grace period), reaps it, and then ends by the same signal, as a program that does not catch
// it would. SIGTSTP (Ctrl-Z) suspends the child's group with the program, and SIGCONT resumes
// them together (between children, the program suspends before it starts the next).

#include <string>
#include <vector>

namespace hand::testing {

/// Catches the stop signals, except those the program was started to ignore (as a shell
/// starts a program in the background; its children then ignore them too), and makes the
/// program the subreaper of its descendants, so that it reaps what a child's test started.
void handle_stop_signals();

/// Gives the stop signals back their actions from before `handle_stop_signals` (for a test
/// run in this process), or ends the program by one that came meanwhile.
void release_stop_signals();

/// When a stop signal came, ends the program by it, as if it had not been caught (the
/// temporary folders go first: the signal skips the exit handlers); otherwise returns.
void end_if_stopped();

/// Runs this program with `args`, in a process group of its own; waits for it and returns its
/// wait status (-1 when it could not be started, or a stop signal came first; after a stop
/// signal, the child and its group have ended). With `output`, its standard output is
/// collected there instead of passed on. With `one_test`, the child's environment is the
/// program's without GoogleTest's sharding variables: the child runs the test it is given,
/// whatever shard that test belongs to.
int run_self(const std::vector<std::string>& args, std::string* output, bool one_test);

}  // namespace hand::testing
