#pragma once
// A program run as a child process that a test can watch while it runs (its output so far)
// and send signals to (its process id); see RunningProgram.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace hand::testing {

/// A program running as a child process, its standard output and standard error on pipes;
/// killed and reaped if it still runs when the object goes. It starts with standard input
/// from /dev/null and with the stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and SIGPIPE
/// unblocked at their default actions, whatever the test process has done with them, so a test
/// can send it any of them.
class RunningProgram {
 public:
  /// Starts `arguments[0]` (a path) with the arguments `arguments[1..]`.
  explicit RunningProgram(std::vector<std::string> arguments) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    out_ = out[0];
    err_ = err[0];
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&files, err[1], STDERR_FILENO);
    // The program starts with the signals unblocked and at their default actions, whatever
    // this test process has done with them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stop_signals, number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, argv[0], &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed");
    }
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

  /// Closes this end of the program's standard output (or error), as a reader that quits does:
  /// the program's later writes there fail. What it wrote before stays in `output()`.
  void close_output() { close_stream(out_, out_open_); }
  void close_errors() { close_stream(err_, err_open_); }

  /// Reads until standard output holds `text`; false when the output ended or `limit`
  /// passed first.
  bool wait_for_output(std::string_view text, std::chrono::seconds limit) { return wait_for(output_, text, limit); }
  /// The same for standard error.
  bool wait_for_errors(std::string_view text, std::chrono::seconds limit) { return wait_for(errors_, text, limit); }

  /// Reads both outputs to their end and reaps the program: its wait status, or none when
  /// it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_some(deadline)) {
    }
    if (out_open_ || err_open_) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  static void close_stream(int& fd, bool& open) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    open = false;
  }

  bool wait_for(const std::string& stream, std::string_view text, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stream.find(text) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }

  // Waits for either pipe until `deadline` and appends what it gives; false when both have
  // ended or the deadline has passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (!out_open_ && !err_open_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct Stream {
      int fd;
      std::string* text;
      bool* open;
    };
    const Stream streams[2] = {{out_, &output_, &out_open_}, {err_, &errors_, &err_open_}};
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {*streams[i].open ? streams[i].fd : -1, POLLIN, 0};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0)
        streams[i].text->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        *streams[i].open = false;
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool out_open_ = true;
  bool err_open_ = true;
  std::string output_;
  std::string errors_;
};

}  // namespace hand::testing
