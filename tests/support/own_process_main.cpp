// The main function of test programs whose tests each need a process of their own (they make
// a choice that holds for the whole process, such as the log folder before the logging
// manager's first use, or load a library once per process). CTest runs every test in a
// process by itself; this main makes a direct run of the program give the same verdict.
//
// Listing the tests, asking for help, or selecting one test by its full name (as CTest does:
// --gtest_filter=Suite.Name) runs GoogleTest as usual, in this process. Otherwise the program
// lists the tests the arguments select and runs each in a child process of its own: this
// program with the same arguments and --gtest_filter=<that test>. The children's output goes
// where the program's goes; a summary of the verdicts ends the run, and the program fails when
// a child fails (or ends by a signal).

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

/// True when the arguments ask for help or for the list of tests, or the filter names a single
/// test (no wildcard, no second pattern, no negative pattern).
bool runs_in_this_process(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?" || a == "--gtest_help") return true;
  }
  if (GTEST_FLAG_GET(list_tests)) return true;
  const std::string filter = GTEST_FLAG_GET(filter);
  return filter.find_first_of("*?:-") == std::string::npos;
}

/// Runs this program with `args`; waits for it and returns its wait status (-1 when it could
/// not be started). With `output`, its standard output is collected there instead of passed on.
int run_self(const std::vector<std::string>& args, std::string* output) {
  static const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(self.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (::pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    ::close(pipe_fds[1]);
    char buffer[4096];
    ssize_t n = 0;
    while (spawned == 0 && ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))) {
      if (n > 0) output->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

/// The full names ("Suite.Name") in the output of --gtest_list_tests.
std::vector<std::string> parse_test_list(const std::string& listing, bool with_disabled) {
  std::vector<std::string> names;
  std::istringstream in(listing);
  std::string line;
  std::optional<std::string> suite;
  const auto first_word = [](const std::string& text) { return text.substr(0, text.find(' ')); };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      const auto word = first_word(line);  // "Suite." or "Prefix/Suite.  # TypeParam = ..."
      suite = !word.empty() && word.back() == '.' ? std::optional(word) : std::nullopt;
      continue;
    }
    if (!suite) continue;
    const auto name = first_word(line.substr(line.find_first_not_of(' ')));  // "Name/0  # GetParam() = ..."
    const bool disabled = suite->find("DISABLED_") != std::string::npos || name.rfind("DISABLED_", 0) == 0;
    if (!name.empty() && (with_disabled || !disabled)) names.push_back(*suite + name);
  }
  return names;
}

std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " test" : " tests"); }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (runs_in_this_process(args)) return RUN_ALL_TESTS();

  std::vector<std::string> list_args = args;
  list_args.push_back("--gtest_list_tests");
  std::string listing;
  const int list_status = run_self(list_args, &listing);
  if (list_status != 0) {
    std::fprintf(stderr, "could not list the tests (wait status %d):\n%s", list_status, listing.c_str());
    return 1;
  }
  const auto tests = parse_test_list(listing, GTEST_FLAG_GET(also_run_disabled_tests));
  if (tests.size() <= 1) return RUN_ALL_TESTS();

  std::vector<std::string> failed;
  for (const auto& test : tests) {
    std::vector<std::string> child_args = args;
    child_args.push_back("--gtest_filter=" + test);
    const int status = run_self(child_args, nullptr);
    if (status == 0) continue;
    if (status != -1 && WIFSIGNALED(status))
      failed.push_back(test + " (ended by signal " + std::to_string(WTERMSIG(status)) + ")");
    else
      failed.push_back(test);
  }
  std::printf("\n[==========] %s ran, each in a process of its own.\n", plural(tests.size()).c_str());
  std::printf("[  PASSED  ] %s.\n", plural(tests.size() - failed.size()).c_str());
  if (!failed.empty()) {
    std::printf("[  FAILED  ] %s, listed below:\n", plural(failed.size()).c_str());
    for (const auto& f : failed) std::printf("[  FAILED  ] %s\n", f.c_str());
  }
  std::fflush(stdout);
  return failed.empty() ? 0 : 1;
}
