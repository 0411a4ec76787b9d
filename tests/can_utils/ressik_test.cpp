// Tests of the native SLCAN binding: the pure OS/processor functions, the library search on
// temporary folder trees, loading errors, and every argument, result and error mapping of
// SLCANCore through a fault-injecting library.

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/ressik.hpp"
#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"
#include "tests/can_utils/gristen_fault.h"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_settings.hpp"

namespace {

namespace fs = std::filesystem;
namespace detail = hand::can_utils::slcan::ressik::detail;
using hand::can_utils::slcan::DriverOptions;
using hand::can_utils::slcan::ressik::SLCANCore;

// A fresh folder below the system's temporary folder, removed again at the end.
class TempDir {
 public:
  // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable buffer.
  // canonical then resolves any symbolic link in the temporary folder's own path, so path() is an
  // absolute, resolved folder that expected paths can be built from.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ressik-XXXXXX").string();
    // std::string::data() is writable since C++17, so mkdtemp can write the chosen name straight
    // into pattern.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
  }
  // The error_code overload keeps the destructor from throwing when the tree cannot be removed.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copying is forbidden because two copies would each remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Parent folders are made first, so a deep path like m/b/c/d/file works in one call. The stream is
// a temporary, so it is flushed and closed before the caller sets the file's modification time.
void write_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// ---------------------------------------------------------------------------------------
// Operating system and processor tags (pure functions).

TEST(RessikPlatformTag, NormalisesProcessorNames) {
  // Each pair is a raw machine string and its expected tag. Together they show surrounding
  // whitespace is trimmed, case is ignored, aliases collapse (AMD64 and x64 to x86_64, armhf to
  // armv7l), blank input gives "unknown", and an unlisted name is only lower-cased.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"x86_64", "x86_64"}, {"AMD64", "x86_64"},  {"  x64 ", "x86_64"}, {"\tX86_64\n", "x86_64"},
      {"i386", "x86"},      {"i686", "x86"},      {"X86", "x86"},       {"aarch64", "aarch64"},
      {"ARM64", "aarch64"}, {"armv8", "aarch64"}, {"armv7l", "armv7l"}, {"armv7", "armv7l"},
      {"armhf", "armv7l"},  {"", "unknown"},      {"   ", "unknown"},   {"RISCV64", "riscv64"},
  };
  for (const auto& [machine, expected] : cases) {
    EXPECT_EQ(detail::normalize_arch(machine), expected) << "machine '" << machine << "'";
  }
}

TEST(RessikPlatformTag, CandidateNamesPerSystem) {
  struct Case {
    std::string os, machine, tag;
    std::vector<std::string> names;
  };
  // Only the exact names "Windows" and "Darwin" get their own tags and file forms. FreeBSD and
  // lower-case "windows" both fall back to the linux tag and .so names. The tagged name always
  // comes before the plain one.
  const std::vector<Case> cases{
      {"Windows", "AMD64", "windows_x86_64", {"gristen_windows_x86_64.dll", "gristen.dll"}},
      {"Darwin", "arm64", "macos_aarch64", {"libgristen_macos_aarch64.dylib", "libgristen.dylib"}},
      {"Linux", "armv7l", "linux_armv7l", {"libgristen_linux_armv7l.so", "libgristen.so"}},
      {"Linux", "aarch64", "linux_aarch64", {"libgristen_linux_aarch64.so", "libgristen.so"}},
      {"Linux", "i686", "linux_x86", {"libgristen_linux_x86.so", "libgristen.so"}},
      {"FreeBSD", "amd64", "linux_x86_64", {"libgristen_linux_x86_64.so", "libgristen.so"}},
      // The system name is compared exactly.
      {"windows", "x64", "linux_x86_64", {"libgristen_linux_x86_64.so", "libgristen.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os + "/" + c.machine);
    EXPECT_EQ(detail::platform_arch_tag(c.os, c.machine), c.tag);
    EXPECT_EQ(detail::preferred_names(c.os, c.machine), c.names);
    // dll_basenames holds just the plain name, which is the last of the preferred names.
    EXPECT_EQ(detail::dll_basenames(c.os), std::vector<std::string>{c.names.back()});
  }
}

// Only the last extension is split off, so "lib.gristen.so" gets "_t" after "gristen", not after
// "lib".
TEST(RessikPlatformTag, SuffixGoesBeforeTheLastExtension) {
  EXPECT_EQ(detail::with_arch_suffix("libgristen.so", "linux_aarch64"), "libgristen_linux_aarch64.so");
  EXPECT_EQ(detail::with_arch_suffix("gristen.dll", "windows_x86_64"), "gristen_windows_x86_64.dll");
  EXPECT_EQ(detail::with_arch_suffix("lib.gristen.so", "t"), "lib.gristen_t.so");
}

// Without arguments the tag comes from uname's sysname and machine. The expected plain name
// assumes a system other than Windows or Darwin.
TEST(RessikPlatformTag, RunningSystemUsesUname) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(detail::platform_arch_tag(), detail::platform_arch_tag(u.sysname, u.machine));
  EXPECT_EQ(detail::dll_basenames(), std::vector<std::string>{"libgristen.so"});
}

// ---------------------------------------------------------------------------------------
// The search, on temporary folder trees. The module folder is <root>/m; <root>/out lies
// outside it.

struct Entry {
  std::string path;  // relative to <root>
  // Ages are subtracted from one shared instant, so a larger value means an older file.
  int age_s = 0;     // modification time: now minus this
  // The link target is relative to <root>. A set link takes precedence over the file and folder
  // rules below.
  std::string link;  // not empty: a symbolic link to <root>/<link> instead of a file
};

struct SearchCase {
  std::string name;
  std::string os = "Linux";
  std::string machine = "x86_64";
  std::vector<Entry> entries;
  // An empty value means the case expects FileNotFoundError instead of a path.
  std::string expected;  // relative to <root>; empty: not found
};

TEST(RessikSearch, FollowsTheOrderOfFoldersNamesAndTimes) {
  const std::string tagged = "libgristen_linux_x86_64.so";
  const std::string plain = "libgristen.so";
  // Read together, the cases fix the precedence. A file directly in the module folder wins, tagged
  // before plain. Below it, any tagged file beats any plain one. Among files of the same kind the
  // newest wins, whatever its depth. Linked folders are not descended into, but m/gristen/build is
  // searched as its own place even when it is a link. A folder carrying the library's name is
  // skipped.
  const std::vector<SearchCase> cases{
      {"tagged beats plain in the module folder",
       "Linux",
       "x86_64",
       {{"m/" + plain, 0}, {"m/" + tagged, 100}},
       "m/" + tagged},
      {"direct plain beats a newer tagged file deeper down",
       "Linux",
       "x86_64",
       {{"m/" + plain, 100}, {"m/sub/" + tagged, 0}},
       "m/" + plain},
      {"newest tagged file wins whatever its depth (deep newer)",
       "Linux",
       "x86_64",
       {{"m/a/" + tagged, 200}, {"m/b/c/d/" + tagged, 10}},
       "m/b/c/d/" + tagged},
      {"newest tagged file wins whatever its depth (shallow newer)",
       "Linux",
       "x86_64",
       {{"m/a/" + tagged, 10}, {"m/b/c/d/" + tagged, 200}},
       "m/a/" + tagged},
      {"only plain files below: the newest",
       "Linux",
       "x86_64",
       {{"m/x/" + plain, 300}, {"m/y/z/" + plain, 5}, {"m/w/" + plain, 60}},
       "m/y/z/" + plain},
      {"a tagged file below beats every newer plain file",
       "Linux",
       "x86_64",
       {{"m/old/deep/" + tagged, 9000}, {"m/new/" + plain, 0}},
       "m/old/deep/" + tagged},
      {"folders reached through a symbolic link are not entered",
       "Linux",
       "x86_64",
       {{"out/" + tagged, 0}, {"m/linked", 0, "out"}, {"m/a/" + plain, 500}},
       "m/a/" + plain},
      {"a linked build output folder is found as the second search folder",
       "Linux",
       "x86_64",
       {{"out/" + plain, 0}, {"m/gristen", 0}, {"m/gristen/build", 0, "out"}},
       "m/gristen/build/" + plain},
      {"a symbolic link to a file counts in the direct lookup",
       "Linux",
       "x86_64",
       {{"out/real.so", 0}, {"m/" + plain, 0, "out/real.so"}},
       "m/" + plain},
      {"a folder with the library's name is no candidate",
       "Linux",
       "x86_64",
       {{"m/" + plain + "/inner", 0}, {"m/sub/" + plain, 50}},
       "m/sub/" + plain},
      {"other processors' files are ignored",
       "Linux",
       "aarch64",
       {{"m/" + tagged, 0}, {"m/q/libgristen_linux_aarch64.so", 50}},
       "m/q/libgristen_linux_aarch64.so"},
      {"macOS names",
       "Darwin",
       "arm64",
       {{"m/libgristen.dylib", 0}, {"m/libgristen_macos_aarch64.dylib", 50}, {"m/" + plain, 0}},
       "m/libgristen_macos_aarch64.dylib"},
      {"Windows names", "Windows", "AMD64", {{"m/lib/gristen.dll", 0}, {"m/" + plain, 0}}, "m/lib/gristen.dll"},
      {"no file anywhere", "Linux", "x86_64", {{"m/other.so", 0}, {"out/" + plain, 0}}, ""},
  };
  // One instant for all cases, so only the relative ages of files within a case matter.
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, so entries from earlier cases cannot leak into later ones.
    TempDir root;
    fs::create_directories(root.path() / "m");
    for (const auto& e : c.entries) {
      const fs::path p = root.path() / e.path;
      // Entries are classified in order: link, then folder, then file. For example,
      // "m/libgristen.so/inner" has no extension and becomes a folder, which makes m/libgristen.so
      // itself a folder.
      if (!e.link.empty()) {
        fs::create_directories(p.parent_path());
        fs::create_symlink(root.path() / e.link, p);
      } else if (e.path.back() == '/' || !fs::path(e.path).has_extension()) {
        fs::create_directories(p);
      } else {
        write_file(p);
        // The time is set after writing, because writing would otherwise reset it to the current
        // time.
        fs::last_write_time(p, now - std::chrono::seconds(e.age_s));
      }
    }
    // The place carries the module folder, system and machine explicitly, so the search results do
    // not depend on the host running the tests.
    const detail::SearchPlace place{root.path() / "m", c.os, c.machine};
    if (c.expected.empty()) {
      EXPECT_THROW(detail::find_gristen_path(place), hand::core::FileNotFoundError);
    } else {
      EXPECT_EQ(detail::find_gristen_path(place), root.path() / c.expected);
    }
  }
}

// A module folder that does not exist still yields FileNotFoundError. The message embeds the
// folder as given and is compared exactly.
TEST(RessikSearch, NotFoundNamesTheModuleFolder) {
  TempDir root;
  const fs::path missing = root.path() / "no-such-folder";
  try {
    detail::find_gristen_path({missing, "Linux", "x86_64"});
    FAIL() << "no error";
  } catch (const hand::core::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("未找到 gristen（已在 {} 与 gristen/build 中查找）。"
                                                 "请先在源码目录 native/gristen 中构建本地库 gristen。",
                                                 missing.string()));
  }
}

TEST(RessikSearch, ModuleFolderIsTheBindingLibraryFolder) {
  // HAND_BINARY_DIR comes from the build. The default module folder is the binding's library
  // folder in the build tree.
  const fs::path expected = fs::canonical(fs::path(HAND_BINARY_DIR) / "lib/hand-sdk/hand/can_utils/slcan");
  EXPECT_EQ(detail::module_dir(), expected);
  TempDir other;
  // The override replaces the default, and std::nullopt clears it again.
  detail::set_module_dir_for_testing(other.path());
  EXPECT_EQ(detail::module_dir(), other.path());
  detail::set_module_dir_for_testing(std::nullopt);
  EXPECT_EQ(detail::module_dir(), expected);
}

// ---------------------------------------------------------------------------------------
// Last-error decoding: Python's bytes.decode("utf-8", "replace") is the oracle.

std::string hex_of(const std::string& bytes) {
  // Each byte becomes two lower-case hex digits. Iterating as unsigned char keeps a byte like 0xff
  // as "ff" instead of a sign-extended value.
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(RessikDecodeErr, MatchesPythonReplacementPolicy) {
  // Inputs are handed to the oracle and reported only in hex, so raw bytes never pass through the
  // shell.
  const std::vector<std::string> inputs{
      "",
      "plain ascii",
      "串口打开失败",
      "\xff",
      "ok\xc3",
      "\xc3\x28",
      "\xe2\x82",
      "\xe2\x82\x41",
      "\xe2\x28\xa1",
      "\xed\xa0\x80",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98\x80",
      "\xf4\x90\x80\x80",
      "\xf5\x80",
      "\xc0\xaf",
      "\xe0\x80\xaf",
      "\x80\x80\xbf",
      "a\xf0\x90\x28\xbc",
      "\xef\xbf\xbd",
      "mixed \xe6\x97\xa0\xe6 end",
  };
  // Each argument is "x" followed by hex, and a[1:] strips the "x" again. The prefix keeps an
  // empty input as a real argument ("x"), which the shell would otherwise drop. The output line is
  // the hex of the decoded text re-encoded as UTF-8.
  std::string cmd =
      "/usr/bin/python3 -c \"import sys\n"
      "for a in sys.argv[1:]:\n"
      "    print(bytes.fromhex(a[1:]).decode('utf-8', 'replace').encode('utf-8').hex())\"";
  for (const auto& in : inputs) cmd += " x" + hex_of(in);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> expected;
  std::array<char, 4096> line{};
  // Python prints one line per argument, in order. Any line longer than the 4095-character buffer
  // would split into extra entries, and the size check below would catch that.
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::string s(line.data());
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    expected.push_back(s);
  }
  // A non-zero status, for example when the interpreter is missing, stops the test before the
  // comparisons run.
  ASSERT_EQ(::pclose(pipe), 0) << "/usr/bin/python3 is required as the oracle";
  // Checking the count first means expected[i] is only indexed when there is exactly one oracle
  // line per input.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(hex_of(detail::utf8_with_replacement(inputs[i])), expected[i]) << "input " << hex_of(inputs[i]);
  }
}

// ---------------------------------------------------------------------------------------
// Loading, with the fault-injecting library placed in a temporary module folder.

class RessikLoading : public ::testing::Test {
 protected:
  // This asserts the process-wide cache is still empty. Pointing the module folder at dir_ limits
  // the search to what each case places there.
  void SetUp() override {
    // The cache lives for the whole process: each case runs in a process of its own.
    ASSERT_FALSE(detail::slcan_dll_loaded()) << "run each case in its own process (ctest)";
    detail::set_module_dir_for_testing(dir_.path());
  }
  // Clears the override so the default module folder applies again after the case.
  void TearDown() override { detail::set_module_dir_for_testing(std::nullopt); }

  // Any earlier entry is removed first, so a second call can swap in another library. The
  // error_code overload ignores a missing entry.
  void place(const fs::path& library, const std::string& name = "libgristen.so") {
    const fs::path target = dir_.path() / name;
    std::error_code ec;
    fs::remove(target, ec);
    fs::create_symlink(library, target);
  }

  TempDir dir_;
};

// The failed search is not cached. Once a library is placed, the next construction searches again
// and loads it.
TEST_F(RessikLoading, NoLibraryFailsAndTheNextConstructionSearchesAgain) {
  EXPECT_THROW(SLCANCore(DriverOptions{.port = "/dev/null"}), hand::core::FileNotFoundError);
  EXPECT_FALSE(detail::slcan_dll_loaded());
  place(GRISTEN_FAULT_LIB);
  SLCANCore core({.port = "/dev/null"});
  EXPECT_TRUE(detail::slcan_dll_loaded());
}

TEST_F(RessikLoading, AFileThatIsNoLibraryFailsWithTheLoaderText) {
  // The file has the library's name but is plain text. The load error must carry both the file
  // path and the loader's own message.
  write_file(dir_.path() / "libgristen.so", std::string(200, '#') + " not a shared library\n");
  try {
    SLCANCore core({.port = "/dev/null"});
    FAIL() << "no error";
  } catch (const hand::platform::LibraryLoadError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr((dir_.path() / "libgristen.so").string()));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("invalid ELF header"));
  }
  EXPECT_FALSE(detail::slcan_dll_loaded());
}

TEST_F(RessikLoading, AMissingFunctionFailsTheLoadAndLeavesTheCacheEmpty) {
  // This library lacks slcan_is_connected, so symbol lookup fails after the file itself opened.
  place(GRISTEN_FAULT_NOSYM_LIB);
  try {
    SLCANCore core({.port = "/dev/null"});
    FAIL() << "no error";
  } catch (const hand::platform::SymbolNotFoundError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("slcan_is_connected"));
  }
  EXPECT_FALSE(detail::slcan_dll_loaded());
  // A complete library put in its place is found by the next construction.
  place(GRISTEN_FAULT_LIB);
  SLCANCore core({.port = "/dev/null"});
  // The recorded path is the link in the module folder, not the link's target.
  EXPECT_EQ(detail::load_slcan_dll().path, dir_.path() / "libgristen.so");
}

TEST_F(RessikLoading, LoadsOnceAndLogsOnce) {
  place(GRISTEN_FAULT_LIB);
  hand::testing::LogCapture logs;
  SLCANCore first({.port = "/dev/a"});
  // The address of the cached entry is kept to show a later construction reuses the same object.
  const auto* loaded = &detail::load_slcan_dll();
  // Later constructions neither search nor load: the file may even be gone.
  fs::remove(dir_.path() / "libgristen.so");
  SLCANCore second({.port = "/dev/b"});
  EXPECT_EQ(&detail::load_slcan_dll(), loaded);
  // Exactly one message is logged under this logger for two constructions. The second construction
  // therefore neither searched nor loaded.
  EXPECT_EQ(logs.messages("hand.can_utils.slcan.ressik"),
            std::vector<std::string>{fmt::format("已加载 gristen: {}", (dir_.path() / "libgristen.so").string())});
  EXPECT_TRUE(logs.contains(fmt::format("hand.can_utils.slcan.ressik - INFO - 已加载 gristen: {}",
                                        (dir_.path() / "libgristen.so").string())));
}

// ---------------------------------------------------------------------------------------
// SLCANCore's argument, result and error mapping through the fault-injecting library.

class RessikBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fault library is found and loaded through the normal search, then asked for its shared
    // state and fake handle.
    fs::create_symlink(GRISTEN_FAULT_LIB, dir_.path() / "libgristen.so");
    detail::set_module_dir_for_testing(dir_.path());
    const auto& dll = detail::load_slcan_dll();
    // state_ points at storage that the library reads its programmed results from and records its
    // arguments into. It is reset to defaults so every counter starts at zero.
    state_ = dll.library.function<GristenFaultState*()>("gristen_fault_state")();
    handle_ = dll.library.function<void*()>("gristen_fault_handle")();
    *state_ = GristenFaultState{};
  }
  void TearDown() override { detail::set_module_dir_for_testing(std::nullopt); }

  // snprintf bounds the copy to the buffer and always terminates it. "%s" keeps the text from
  // being read as a format string.
  void set_error(const char* text) { std::snprintf(state_->last_error, sizeof state_->last_error, "%s", text); }

  TempDir dir_;
  GristenFaultState* state_ = nullptr;
  void* handle_ = nullptr;
};

TEST_F(RessikBinding, ConstructorArgumentsReachTheLibrary) {
  struct Case {
    DriverOptions options;
    int data_rate;
    int feedback;
  };
  // data_rate is the value the library should see. An unset data bitrate arrives as -1, while an
  // explicit 0 arrives as 0, so 0 is not treated as unset. enable_feedback arrives as 1 or 0.
  const std::vector<Case> cases{
      {{.port = "/dev/ttyACM0"}, -1, 1},  // the defaults: 115200, 500000, none, 1.0, true
      {{.port = "COM3",
        .tty_baudrate = 921600,
        .arbitration_bitrate = 1000000,
        .data_bitrate = 2000000,
        .timeout = 0.25,
        .enable_feedback = false},
       2000000,
       0},
      {{.port = "/dev/串口", .data_bitrate = 0, .timeout = 0.0}, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.port);
    *state_ = GristenFaultState{};
    SLCANCore core(c.options);
    EXPECT_EQ(state_->create_calls, 1);
    EXPECT_STREQ(state_->create_port, c.options.port.c_str());
    EXPECT_EQ(state_->create_tty_baudrate, static_cast<int>(c.options.tty_baudrate));
    EXPECT_EQ(state_->create_arbitration_bitrate, c.options.arbitration_bitrate);
    EXPECT_EQ(state_->create_data_bitrate, c.data_rate);
    EXPECT_EQ(state_->create_timeout, c.options.timeout);
    EXPECT_EQ(state_->create_feedback, c.feedback);
    EXPECT_TRUE(core.has_handle());
  }
}

TEST_F(RessikBinding, BaudRateBeyondTheLibrarysIntIsRefusedBeforeTheCall) {
  // 0x80000000 is 2147483648, one past the int maximum of 2147483647. The constructor must throw
  // before slcan_create is reached, which create_calls == 0 confirms.
  EXPECT_THROW(SLCANCore(DriverOptions{.port = "/dev/x", .tty_baudrate = 0x80000000u}), std::invalid_argument);
  EXPECT_EQ(state_->create_calls, 0);
}

// Every failing call with each kind of last-error text.
TEST_F(RessikBinding, FailuresCarryTheLibrarysTextOrAFixedOne) {
  enum class Op { create, connect, send, receive };
  struct ErrorText {
    bool null;
    const char* bytes;
    std::string expected;  // empty: the operation's fixed text
  };
  // The cases are: an empty text and a NULL pointer, which both fall back to the fixed text; valid
  // UTF-8, which passes through; and invalid bytes, whose expected text shows each replacement as
  // EF BF BD, the UTF-8 form of U+FFFD.
  const std::vector<ErrorText> texts{
      {false, "", ""},
      {true, "", ""},
      {false, "串口 /dev/x 打不开", "串口 /dev/x 打不开"},
      {false, "bad \xff\xfe byte \xe6\x97", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte \xEF\xBF\xBD"},
  };
  const std::vector<std::pair<Op, std::string>> ops{{Op::create, "slcan_create 失败"},
                                                    {Op::connect, "slcan_connect 失败"},
                                                    {Op::send, "slcan_send_frame 失败"},
                                                    {Op::receive, "slcan_receive_frame 失败"}};
  for (const auto& [op, fixed] : ops) {
    for (const auto& t : texts) {
      SCOPED_TRACE(fixed + " / " + hex_of(t.bytes) + (t.null ? " (NULL)" : ""));
      *state_ = GristenFaultState{};
      std::optional<SLCANCore> core;
      // For the non-create operations, the core is built before the faults are armed, so its
      // construction succeeds.
      if (op != Op::create) core.emplace(DriverOptions{.port = "/dev/x"});
      // Taken after construction, so only destructions caused by the failing call would count.
      const int destroyed_before = state_->destroy_calls;
      // Every operation is armed to fail at once. The values are failure results per
      // ResultConventions: connect 1, send -3, receive -1.
      state_->create_returns_null = 1;
      state_->connect_result = 1;
      state_->send_result = -3;
      state_->receive_result = -1;
      state_->last_error_null = t.null ? 1 : 0;
      set_error(t.bytes);
      const std::uint8_t byte = 1;
      try {
        switch (op) {
          case Op::create:
            SLCANCore(DriverOptions{.port = "/dev/x"});
            break;
          case Op::connect:
            core->connect();
            break;
          case Op::send:
            core->send_frame(1, {&byte, 1});
            break;
          case Op::receive:
            (void)core->receive_frame(0.0);
            break;
        }
        // Reached only when the operation returned without throwing.
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), t.expected.empty() ? fixed : t.expected);
      }
      // The library's error text is fetched exactly once per failure. These checks run while the
      // optional core is still alive, so its own destruction is not counted.
      EXPECT_EQ(state_->last_error_calls, 1);
      // A failed call changes nothing; a failed construction leaves nothing to destroy.
      EXPECT_EQ(state_->destroy_calls, destroyed_before);
    }
  }
}

// The result rules: connect succeeds only on 0, and send fails on anything but 0. Receive gives no
// frame on 0 and one frame on a positive result.
TEST_F(RessikBinding, ResultConventions) {
  SLCANCore core({.port = "/dev/x"});
  state_->connect_result = 0;
  EXPECT_NO_THROW(core.connect());
  state_->connect_result = -1;
  EXPECT_THROW(core.connect(), std::runtime_error);
  state_->send_result = 1;  // anything but 0 is a failure
  const std::uint8_t byte = 1;
  EXPECT_THROW(core.send_frame(1, {&byte, 1}), std::runtime_error);
  state_->receive_result = 0;
  EXPECT_EQ(core.receive_frame(), std::nullopt);
  state_->receive_result = 5;  // any positive value is one frame
  EXPECT_TRUE(core.receive_frame().has_value());
  // Two lookups of the error text: one for the failed connect and one for the failed send.
  // Successful results, including "no frame", do not fetch it.
  EXPECT_EQ(state_->last_error_calls, 2);
}

TEST_F(RessikBinding, SendPassesTheFrameAsGiven) {
  SLCANCore core({.port = "/dev/x"});
  std::vector<std::uint8_t> seventy(70);
  // i * 3 stays at or below 207, so every byte is distinct and nothing wraps.
  for (std::size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<std::uint8_t>(i * 3);
  struct Case {
    std::uint32_t id;
    std::vector<std::uint8_t> data;
    bool ext, rtr, fd, brs;
  };
  // The 70-byte case passes through unchecked, although receive caps data at 64 bytes. An empty
  // payload reaches the library as a null pointer with length 0.
  const std::vector<Case> cases{
      {0x123, {}, false, false, false, false},       {0x7F0, {0x55, 0xAA, 0x00, 0xFF}, false, false, true, true},
      {0xFFFFFFFFu, {1}, true, false, false, false}, {0x1ABCDEF0u, {}, true, true, false, false},
      {0x10, seventy, false, false, true, false},    {0x11, {9, 8, 7}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("id {:#x}, {} bytes", c.id, c.data.size()));
    core.send_frame(c.id, c.data, c.ext, c.rtr, c.fd, c.brs);
    EXPECT_EQ(state_->last_handle, handle_);
    EXPECT_EQ(state_->send_can_id, c.id);
    EXPECT_EQ(state_->send_length, static_cast<int>(c.data.size()));
    EXPECT_EQ(state_->send_data_null, c.data.empty() ? 1 : 0);
    // For empty data the compared range is empty, so only the null-pointer check above applies.
    EXPECT_EQ(std::vector<std::uint8_t>(state_->send_data, state_->send_data + c.data.size()), c.data);
    EXPECT_EQ(state_->send_extended, c.ext ? 1 : 0);
    EXPECT_EQ(state_->send_remote, c.rtr ? 1 : 0);
    EXPECT_EQ(state_->send_is_fd, c.fd ? 1 : 0);
    EXPECT_EQ(state_->send_brs, c.brs ? 1 : 0);
  }
}

TEST_F(RessikBinding, MarkerIsLoggedAtDebugLevelAndDropped) {
  // The guard restores log levels afterwards. The capture starts after construction, so load
  // messages are not part of the expected lines.
  hand::testing::LogSettingsGuard log_settings;
  hand::lurvo::lurvo().set_script_level("hand.can_utils.slcan.ressik", "DEBUG");
  SLCANCore core({.port = "/dev/x"});
  hand::testing::LogCapture logs;
  const std::vector<std::uint8_t> data{1, 2};
  // The marker 7 never reaches the library: the length stays 2. The only trace of it is one DEBUG
  // line, and the call without a marker logs nothing.
  core.send_frame(0x21, data, false, false, false, false, 7);
  EXPECT_EQ(state_->send_calls, 1);
  EXPECT_EQ(state_->send_length, 2);
  core.send_frame(0x21, data);
  EXPECT_EQ(state_->send_calls, 2);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"hand.can_utils.slcan.ressik - DEBUG - SLCANCore 忽略 "
                                                   "marker=7（C ABI 未暴露）"});
}

TEST_F(RessikBinding, ReceiveMapsTimeOutsAndReportedFrames) {
  SLCANCore core({.port = "/dev/x"});
  // Time-outs: none -> -1.0, others unchanged.
  const std::vector<std::pair<std::optional<double>, double>> timeouts{
      {std::nullopt, -1.0}, {0.0, 0.0}, {2.0, 2.0}, {-0.5, -0.5}, {0.001, 0.001}};
  // With no frame reported, each call shows how the time-out is passed: none becomes -1.0 and
  // every other value, negative ones included, is passed unchanged. The capacity is always 64.
  state_->receive_result = 0;
  for (const auto& [given, passed] : timeouts) {
    EXPECT_EQ(core.receive_frame(given), std::nullopt);
    EXPECT_EQ(state_->receive_timeout, passed);
    EXPECT_EQ(state_->receive_capacity, 64);
    EXPECT_EQ(state_->last_handle, handle_);
  }
  // Reported data lengths.
  for (int i = 0; i < 80; ++i) state_->rx_data[i] = static_cast<std::uint8_t>(0xA0 + i);
  state_->receive_result = 1;
  state_->rx_timestamp = -1234567890123LL;
  state_->rx_can_id = 0x1FFFFFFF;
  state_->rx_dlc = 15;
  state_->rx_extended = 1;
  state_->rx_remote = 0;
  state_->rx_is_fd = 1;
  state_->rx_brs = 1;
  state_->rx_esi = 1;
  for (int length : {0, 3, 64, -1}) {
    SCOPED_TRACE(length);
    state_->rx_data_length = length;
    const auto frame = core.receive_frame(0.1);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->timestamp, -1234567890123LL);
    EXPECT_EQ(frame->can_id, 0x1FFFFFFFu);
    EXPECT_EQ(frame->can_dlc, 15);
    EXPECT_EQ(frame->eff, 1);
    EXPECT_EQ(frame->rtr, 0);
    // A reported length of 3 gives bytes A0 A1 A2. Lengths of 0 and -1 both give an empty payload.
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    EXPECT_EQ(frame->data, std::vector<std::uint8_t>(state_->rx_data, state_->rx_data + n));
    // The library's CAN FD flags are dropped.
    EXPECT_FALSE(frame->is_fd);
    EXPECT_FALSE(frame->brs);
    EXPECT_FALSE(frame->esi);
  }
  // 65 exceeds the 64-byte capacity passed to the library, so the binding throws out_of_range
  // instead of copying.
  state_->rx_data_length = 65;
  EXPECT_THROW((void)core.receive_frame(0.1), std::out_of_range);
}

TEST_F(RessikBinding, LifecycleCallsUseOneHandle) {
  {
    // Connect, disconnect and connect again all use the handle returned at construction.
    // is_connected simply mirrors the library's result.
    SLCANCore core({.port = "/dev/x"});
    core.connect();
    core.disconnect();
    core.connect();
    EXPECT_EQ(state_->connect_calls, 2);
    EXPECT_EQ(state_->disconnect_calls, 1);
    EXPECT_EQ(state_->last_handle, handle_);
    state_->is_connected_result = 1;
    EXPECT_TRUE(core.is_connected());
    state_->is_connected_result = 0;
    EXPECT_FALSE(core.is_connected());
    EXPECT_EQ(state_->destroy_calls, 0);
  }
  // Discarding destroys the handle once, without disconnecting first.
  EXPECT_EQ(state_->destroy_calls, 1);
  EXPECT_EQ(state_->destroyed_handle, handle_);
  EXPECT_EQ(state_->disconnect_calls, 1);
}

}  // namespace
