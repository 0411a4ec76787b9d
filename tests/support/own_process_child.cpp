// The children of the own-process main and their stop (own_process_child.hpp).

#include "tests/support/own_process_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string_view>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace hand::testing {

namespace {

constexpr int kCaughtSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP};
constexpr auto kStopGrace = std::chrono::seconds(3);  // then SIGKILL

volatile std::sig_atomic_t stop_signal = 0;                  // the signal that stops the run; 0 until one comes
volatile std::sig_atomic_t running_group = 0;                // the process group of the running child; 0 for none
struct sigaction actions_before[std::size(kCaughtSignals)];  // what handle_stop_signals replaced

void on_stop_signal(int signal) {
  const int saved_errno = errno;
  if (stop_signal == 0) stop_signal = signal;
  const pid_t group = running_group;
  if (group > 0) {
    ::kill(-group, signal);
    ::kill(-group, SIGCONT);  // a suspended process acts on the signal only once it goes on
  }
  errno = saved_errno;
}

// The terminal's suspend (Ctrl-Z) does not reach the child's own group: the handler stops the
// group, and the program suspends itself where it waits (`suspend_if_asked`), outside the
// handler, so that a signal that comes while it is suspended is handled as any other.
volatile std::sig_atomic_t suspend_asked = 0;

void on_suspend_signal(int) {
  const int saved_errno = errno;
  suspend_asked = 1;
  const pid_t group = running_group;
  if (group > 0) ::kill(-group, SIGSTOP);
  errno = saved_errno;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kCaughtSignals) sigaddset(&set, signal);
  return set;
}

/// Suspends this program when SIGTSTP asked for it, as its default action would; when the
/// program goes on (SIGCONT), so does the running child's group.
void suspend_if_asked() {
  if (suspend_asked == 0) return;
  suspend_asked = 0;
  struct sigaction own = {};
  struct sigaction by_default = {};
  by_default.sa_handler = SIG_DFL;
  ::sigaction(SIGTSTP, &by_default, &own);
  ::raise(SIGTSTP);  // stops here until SIGCONT
  ::sigaction(SIGTSTP, &own, nullptr);
  const pid_t group = running_group;
  if (group > 0) ::kill(-group, SIGCONT);
}

/// Reaps the processes of `group` that have ended: the child `pid` (its wait status goes to
/// `status`) and those its test started, which come to this program when their parent ends.
/// True once the child is reaped.
bool reap_group(pid_t group, pid_t pid, int& status, bool reaped) {
  int ended_status = 0;
  for (pid_t ended; (ended = ::waitpid(-group, &ended_status, WNOHANG)) > 0;) {
    if (ended == pid) {
      status = ended_status;
      reaped = true;
    }
  }
  return reaped;
}

/// Ends the child `pid` and its process group once a stop signal came (the handler has sent
/// it to the group): waits for them to end, kills what is left after the grace period, and
/// reaps them. Returns the child's wait status.
int end_child_group(pid_t pid, int status, bool reaped) {
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    reaped = reap_group(pid, pid, status, reaped);
    if (reaped && ::kill(-pid, 0) != 0) return status;  // no process of the group is left
    ::usleep(10000);
  }
  ::kill(-pid, SIGKILL);
  const auto last = std::chrono::steady_clock::now() + kStopGrace;  // for what SIGKILL takes
  while (!reaped || (::kill(-pid, 0) == 0 && std::chrono::steady_clock::now() < last)) {
    reaped = reap_group(pid, pid, status, reaped);
    if (!reaped && std::chrono::steady_clock::now() >= last && ::waitpid(pid, &status, 0) == pid) reaped = true;
    ::usleep(10000);
  }
  return status;
}

/// The environment of a child that runs one test: this program's, without GoogleTest's
/// sharding.
std::vector<char*> child_environment() {
  std::vector<char*> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view text = *variable;
    const bool sharding = text.starts_with("GTEST_TOTAL_SHARDS=") || text.starts_with("GTEST_SHARD_INDEX=") ||
                          text.starts_with("GTEST_SHARD_STATUS_FILE=");
    if (!sharding) environment.push_back(*variable);
  }
  environment.push_back(nullptr);
  return environment;
}

}  // namespace

void handle_stop_signals() {
  struct sigaction action = {};
  action.sa_mask = stop_signal_set();  // no SA_RESTART: a wait returns to see the signal
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    action.sa_handler = kCaughtSignals[i] == SIGTSTP ? on_suspend_signal : on_stop_signal;
    ::sigaction(kCaughtSignals[i], nullptr, &actions_before[i]);
    if (actions_before[i].sa_handler != SIG_IGN) ::sigaction(kCaughtSignals[i], &action, nullptr);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void release_stop_signals() {
  for (std::size_t i = 0; i < std::size(kCaughtSignals); ++i) {
    ::sigaction(kCaughtSignals[i], &actions_before[i], nullptr);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  end_if_stopped();
}

void end_if_stopped() {
  const int signal = stop_signal;
  if (signal == 0) return;
  std::fflush(nullptr);
  hand::testing::remove_temp_dirs();
  ::signal(signal, SIG_DFL);
  const sigset_t set = stop_signal_set();
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: each stop signal ends a program by default
}

// The listing keeps the sharding variables: it checks them as GoogleTest does (a wrong value
// ends it with an error) and writes GTEST_SHARD_STATUS_FILE.
int run_self(const std::vector<std::string>& args, std::string* output, bool one_test) {
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto environment = one_test ? child_environment() : std::vector<char*>();
  std::fflush(nullptr);
  suspend_if_asked();  // a SIGTSTP that came between children

  int pipe_fds[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // The stop signals are blocked until the child's group is known to the handler; the child
  // starts with the signal mask this program had.
  const sigset_t stops = stop_signal_set();
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, &stops, &mask);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = stop_signal != 0 ? ECANCELED
                                       : ::posix_spawn(&pid, self.c_str(), &actions, &attributes, argv.data(),
                                                       one_test ? environment.data() : environ);
  if (spawned == 0) running_group = pid;
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while (spawned == 0 &&
           ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR && stop_signal == 0))) {
      if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
      suspend_if_asked();
    }
    ::close(pipe_fds[0]);
  }
  if (spawned != 0) return -1;
  int status = -1;
  bool reaped = false;
  while (!reaped && stop_signal == 0) {
    if (::waitpid(pid, &status, 0) == pid)
      reaped = true;
    else if (errno != EINTR)
      break;
    suspend_if_asked();
  }
  if (stop_signal != 0) status = end_child_group(pid, status, reaped);
  running_group = 0;
  int orphan_status = 0;
  while (::waitpid(-1, &orphan_status, WNOHANG) > 0) {
  }  // what a test left to end on its own, handed to this program as subreaper
  return status;
}

}  // namespace hand::testing
