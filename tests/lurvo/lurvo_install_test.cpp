// The log folder of an installed package used by an ordinary user: a copy of the package laid
// out as an install tree (<prefix>/bin, <prefix>/lib/hand-sdk/...) belongs to the installer;
// a program from it runs as an unprivileged user (as root: "nobody" through setpriv; as an
// ordinary user: the installer's folders are made read-only). Building a module object must
// work, and the logs go to the first folder the user can write: <prefix>/logs, then the
// per-user state folder, else nowhere (one warning on standard error).

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lurvo/lurvo_test_util.hpp"
#include "tests/support/run_program.hpp"

namespace hand::lurvo {
namespace {

namespace fs = std::filesystem;

/// The user that runs the installed program, and how folders are handed to it or kept from it.
struct OtherUser {
  bool as_root = ::geteuid() == 0;
  uid_t uid = 65534;
  gid_t gid = 65534;

  OtherUser() {
    if (const passwd* pw = ::getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
  }
  /// The folder belongs to the user (as root: chown to nobody; otherwise it is ours already).
  void give(const fs::path& dir) const {
    if (as_root) {
      EXPECT_EQ(::chown(dir.c_str(), uid, gid), 0) << dir;
    }
  }
  /// The user can read the folder but not write it (as root: root's 0755; otherwise 0555).
  void keep_from(const fs::path& dir) const { fs::permissions(dir, as_root ? fs::perms(0755) : fs::perms(0555)); }
  /// The shell prefix that runs a command as the user.
  std::string prefix() const { return as_root ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : ""; }
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

/// Runs the installed probe with exactly the environment given; standard error is returned too.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};
ProbeRun run_probe(const OtherUser& user, const fs::path& probe, const std::vector<std::string>& env,
                   const std::string& actions, const fs::path& scratch) {
  std::string command = user.prefix() + "env -i PATH=/usr/bin:/bin";
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(pass)) command += fmt::format(" {}={}", pass, quoted(v));
  for (const auto& e : env) command += fmt::format(" {}", quoted(e));
  const fs::path err = scratch / "stderr.txt";
  command += fmt::format(" {} {} 2>{}", quoted(probe.string()), actions, quoted(err.string()));
  ProbeRun run;
  const auto program = testing::run_program(command);
  run.status = program.status;
  run.out = program.output;
  run.err = test::read_file(err);
  return run;
}

/// A fresh folder in the system's temporary folder that every user can enter.
fs::path open_scratch() {
  std::string tmpl = (fs::temp_directory_path() / "hand-lurvo-install-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::permissions(tmpl, fs::perms(0755));
  return tmpl;
}

void remove_scratch(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
}

/// Copies the probe and the package libraries it loads into <prefix>, in the install layout.
void install_probe(const fs::path& prefix) {
  const fs::path build(HAND_BINARY_DIR);
  std::vector<fs::path> files{HAND_LURVO_PROBE};
  std::stringstream libs(HAND_LURVO_PROBE_LIBS);
  for (std::string lib; std::getline(libs, lib, '|');) files.emplace_back(lib);
  for (const auto& file : files) {
    fs::path rel = fs::path(file).lexically_relative(build);
    if (rel.begin()->string() == "tests-bin") rel = "bin" / rel.filename();
    fs::create_directories(prefix / rel.parent_path());
    fs::copy_file(file, prefix / rel);
  }
  // Every folder as an installer leaves it: readable and enterable by everyone.
  for (const auto& entry : fs::recursive_directory_iterator(prefix))
    if (entry.is_directory()) fs::permissions(entry.path(), fs::perms(0755));
}

std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

/// Lines of standard error that are not log lines ("<date> <time>,<ms> - <name> - ...").
std::vector<std::string> non_log_lines(const std::string& err) {
  static const std::regex log_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - .*)");
  std::vector<std::string> other;
  for (const auto& line : test::split_lines(err))
    if (!std::regex_match(line, log_line)) other.push_back(line);
  return other;
}

enum class Where { PREFIX, HOME_STATE, XDG_STATE, NOWHERE };

struct InstallRow {
  const char* label;
  bool prefix_writable;  // the prefix folder belongs to the user
  bool logs_exist;       // <prefix>/logs was made by the installer (the user cannot write it)
  const char* xdg;       // XDG_STATE_HOME: nullptr unset, "<state>" the user's folder, else as given
  bool home_writable;    // HOME belongs to the user (else it is the installer's)
  Where expected;
};

void PrintTo(const InstallRow& row, std::ostream* os) { *os << row.label; }

class LurvoInstalledPackage : public ::testing::TestWithParam<InstallRow> {
 protected:
  void SetUp() override { scratch_ = open_scratch(); }
  void TearDown() override { remove_scratch(scratch_); }
  fs::path scratch_;
};

TEST_P(LurvoInstalledPackage, ModulesWorkAndLogsGoToTheFirstWritableFolder) {
  const InstallRow& row = GetParam();
  const OtherUser user;
  const fs::path prefix = scratch_ / "prefix";
  const fs::path home = scratch_ / "home";
  const fs::path state = scratch_ / "state";
  install_probe(prefix);
  if (row.logs_exist) fs::create_directories(prefix / "logs");
  fs::create_directories(home);
  fs::create_directories(state);
  user.give(state);
  if (row.home_writable)
    user.give(home);
  else
    user.keep_from(home);
  if (row.prefix_writable) user.give(prefix);
  for (const auto& dir : {prefix, prefix / "logs"})
    if (fs::exists(dir) && !(row.prefix_writable && dir == prefix)) user.keep_from(dir);

  std::vector<std::string> env{"HOME=" + home.string()};
  if (row.xdg) env.push_back("XDG_STATE_HOME=" + (std::string(row.xdg) == "<state>" ? state.string() : row.xdg));

  const ProbeRun run = run_probe(user, prefix / "bin" / "lurvo_probe", env, "mapping managed dir", scratch_);

  // The module was built and the logger works whatever the folders allow.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::HasSubstr(" - hand.can_utils.slcan.slcan - INFO - Serial port connected: "
                                            "/dev/ttyACM0 @ 115200\n"));
  fs::path expected;
  switch (row.expected) {
    case Where::PREFIX:
      expected = prefix / "logs";
      break;
    case Where::HOME_STATE:
      expected = home / ".local" / "state" / "hand" / "logs";
      break;
    case Where::XDG_STATE:
      expected = state / "hand" / "logs";
      break;
    case Where::NOWHERE:
      break;
  }
  EXPECT_EQ(run.out, expected.string() + "\n");
  const auto other = non_log_lines(run.err);
  if (row.expected == Where::NOWHERE) {
    // One warning for the whole process, naming the folders that were tried.
    ASSERT_EQ(other.size(), 1u) << run.err;
    EXPECT_THAT(other[0], ::testing::HasSubstr((prefix / "logs").string()));
    EXPECT_THAT(other[0], ::testing::HasSubstr((home / ".local" / "state" / "hand" / "logs").string()));
    EXPECT_EQ(file_names(prefix / "logs"), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(home / ".local"));
    EXPECT_EQ(file_names(state), std::vector<std::string>{});
  } else {
    EXPECT_EQ(other, std::vector<std::string>{}) << run.err;
    const auto names = file_names(expected);
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_THAT(names[0], ::testing::MatchesRegex(R"(hand\.can_utils\.slcan\.slcan_[0-9]{8}\.log)"));
    EXPECT_THAT(names[1], ::testing::MatchesRegex(R"(hand\.veltrahand\.zabrec_[0-9]{8}\.log)"));
    EXPECT_THAT(test::read_file(expected / names[0]),
                ::testing::EndsWith(" - hand.can_utils.slcan.slcan - WARNING - Failed to get version info, "
                                    "using legacy mode\n"));
    if (row.expected != Where::PREFIX) {
      EXPECT_EQ(file_names(prefix / "logs"), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LurvoInstalledPackage,
    ::testing::Values(InstallRow{"prefix_of_the_user", true, false, nullptr, true, Where::PREFIX},
                      InstallRow{"installers_prefix_home_state", false, false, nullptr, true, Where::HOME_STATE},
                      InstallRow{"installers_logs_folder_home_state", false, true, nullptr, true, Where::HOME_STATE},
                      InstallRow{"installers_prefix_xdg_state", false, false, "<state>", true, Where::XDG_STATE},
                      // A relative XDG_STATE_HOME is not a valid setting and is ignored.
                      InstallRow{"installers_prefix_relative_xdg", false, false, "relative/state", true,
                                 Where::HOME_STATE},
                      InstallRow{"nothing_writable", false, true, nullptr, false, Where::NOWHERE}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace hand::lurvo
