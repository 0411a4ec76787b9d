// Serial port discovery: system types, the port tables, the Linux search over a folder of
// device links to real pseudo-terminals, the permission test (also as an unprivileged
// child), the port test, the hand port choice, detection transcripts and the report.

#include "hand/utils/fennick.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/internal/pty.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/process_settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace hand::utils::fennick;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace hand::utils::fennick {
// Google Test finds this printer through argument-dependent lookup in the type's own namespace, so
// failed comparisons of a choice show each side, or None when a side is empty, plus the available
// list in the module's list form.
void PrintTo(const HandPortChoice& c, std::ostream* os) {
  *os << "{left=" << c.left.value_or("None") << ", right=" << c.right.value_or("None")
      << ", available=" << port_list_text(c.available) << "}";
}
// Failure messages show a record as its JSON dump, so a null vid or pid is visible rather than
// hidden.
void PrintTo(const PortRecord& r, std::ostream* os) { *os << r.to_record().dump(); }
}  // namespace hand::utils::fennick

namespace {

// lines() keeps only records from this logger name, so output from other modules never disturbs
// the exact line lists the tests expect.
constexpr const char* kLogger = "hand.utils.fennick";

/// Log capture of the module's lines as "LEVEL message", with debug lines let through.
class Logs {
 public:
  // Each test builds its own Logs, so a capture holds only what happened after construction.
  Logs() {
    // The function-local static runs its lambda once per process, so the log folder override is
    // tried only on the first Logs. A logic_error from the setter is swallowed, and the tests then
    // go on with whatever folder is already in effect.
    static const bool folder_chosen = [] {
      try {
        hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-fennick-logs"));
      } catch (const std::logic_error&) {
      }
      return true;
    }();
    (void)folder_chosen;
    // Lowering the level to trace lets DEBUG lines reach the capture; the permission and search
    // tests compare those lines exactly.
    root_level_.emplace(spdlog::level::trace);
    // The capture is created after the level is lowered, and it is declared after root_level_, so
    // it is destroyed first.
    capture_ = std::make_unique<hand::testing::LogCapture>();
  }
  // Each kept record becomes "LEVEL message", for example "INFO 检测到的串口:". This is the exact form
  // every expectation in this file compares against.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : capture_->records())
      if (r.logger == kLogger) out.push_back(r.level + " " + r.message);
    return out;
  }
  // Clearing lets one test check several phases separately without building a new capture.
  void clear() { capture_->clear(); }

 private:
  // Held in an optional so it is constructed in the body, after the once-per-process folder
  // choice, rather than in the member initialisers, which run before the body.
  std::optional<hand::testing::ScopedLoggerLevel> root_level_;
  std::unique_ptr<hand::testing::LogCapture> capture_;
};

/// A port opener that records what it was asked and hands out a real pty port.
struct RecordingOpener {
  // One entry per open request: the port name asked for and the settings passed, read back by the
  // port test to check baud rate and timeout.
  struct Call {
    std::string name;
    hand::platform::SerialConfig config;
  };
  // Shared, so every copy of the returned lambda appends to the same list the test later reads
  // through rec.calls.
  std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
  // Shared with the lambda, so the pseudo-terminal stays open for as long as any copy of the
  // opener is alive.
  std::shared_ptr<hand::platform::PtyPair> pty = std::make_shared<hand::platform::PtyPair>();
  // Each call records its arguments, then opens the pty slave whatever name was asked for. Any
  // port name therefore opens, and auto-detection treats every listed port as working.
  PortOpener opener() const {
    return [calls = calls, pty = pty](const std::string& name, const hand::platform::SerialConfig& config) {
      calls->push_back({name, config});
      return hand::platform::open_serial_port(pty->slave_name(), config);
    };
  }
};

// Every call throws SerialError carrying the given reason; that reason then shows up in the logs,
// as "no port here" does in the failing-ports case of auto-detection.
PortOpener failing_opener(std::string reason) {
  return
      [reason](const std::string&, const hand::platform::SerialConfig&) -> std::unique_ptr<hand::platform::SerialPort> {
        throw hand::platform::SerialError(reason);
      };
}

// A platform with the given system name whose enumerator returns a copy of entries. Every path
// search finds nothing, and every open fails with "no port here".
Platform fake_platform(std::string os, std::vector<PortRecord> entries = {}) {
  return Platform{
      std::move(os),
      [entries] { return entries; },
      [](const std::string&) { return std::vector<std::string>{}; },
      failing_opener("no port here"),
  };
}

/// A stand-in for /dev: a folder whose device names are links to real pseudo-terminal
/// slaves (character devices), plus whatever else a test puts there. The lister maps each
/// search pattern "/dev/<x>" onto the folder.
class DevFolder {
 public:
  // mkdtemp creates the folder with mode 0700; 0755 lets other users read and enter it as well.
  DevFolder() : dir_(make_name()) { fs::permissions(dir_, fs::perms(0755)); }
  // Removes the links and anything tests added; the pseudo-terminals in ptys_ close afterwards,
  // when the members are destroyed.
  ~DevFolder() { fs::remove_all(dir_); }
  // The PtyPair is kept in ptys_ so its slave stays valid while the link exists. The returned link
  // path, for example "<dir>/ttyUSB0", is what the search reports, not the /dev/pts target.
  std::string add_device(const std::string& name) {
    ptys_.push_back(std::make_unique<hand::platform::PtyPair>());
    fs::create_symlink(ptys_.back()->slave_name(), dir_ / name);
    return path(name);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const fs::path& dir() const { return dir_; }
  // A pattern such as "/dev/ttyUSB*" becomes "<dir>/ttyUSB*" before globbing. The EXPECT records a
  // failure if the code ever searches outside /dev.
  PathLister lister() const {
    return [dir = dir_](const std::string& pattern) {
      const std::string prefix = "/dev/";
      EXPECT_THAT(pattern, StartsWith(prefix));
      return glob_paths((dir / pattern.substr(prefix.size())).string());
    };
  }
  // The system opener lets the linked pseudo-terminals really open, so port tests and
  // auto-detection on this platform succeed.
  Platform platform(std::vector<PortRecord> entries = {}) const {
    auto p = fake_platform("Linux", std::move(entries));
    p.list_paths = lister();
    p.open_port = system_platform().open_port;
    return p;
  }

 private:
  // The hand port guess reads the letters l and r anywhere in a port's path: keep them out
  // of the folder's name so that only the device names count.
  static fs::path make_name() {
    // mkdtemp fills the six X characters with random letters and digits. A name holding l, r, L or
    // R is removed and another is drawn, until one without those letters remains.
    for (;;) {
      std::string tmpl = "/tmp/hand-fennick-dev-XXXXXX";
      if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
      if (tmpl.find_first_of("lrLR") == std::string::npos) return tmpl;
      fs::remove(tmpl);
    }
  }
  // Every device path the tests compare starts with this folder.
  fs::path dir_;
  // unique_ptr keeps each PtyPair at a fixed address while the vector grows.
  std::vector<std::unique_ptr<hand::platform::PtyPair>> ptys_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Enumeration

TEST(FennickSystemType, NamesMapToTheFourTypes) {
  // Only an exact name, in any letter case, maps to a known type. "LINUX" gives linux, while "
  // Linux" with a leading space and "Windows NT" with a suffix both give unknown.
  const std::map<std::string, std::string> cases = {
      {"Windows", "windows"}, {"Linux", "linux"},           {"Darwin", "darwin"}, {"LINUX", "linux"},
      {"darwin", "darwin"},   {"FreeBSD", "unknown"},       {"", "unknown"},      {"Windows NT", "unknown"},
      {" Linux", "unknown"},  {"CYGWIN_NT-10.0", "unknown"}};
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(system_type_for(name), type) << name;
    // The same mapping must hold when the name comes from a platform object.
    EXPECT_EQ(get_system_type(fake_platform(name)), type) << name;
  }
  // With no argument the real machine is asked, so this expectation holds only on a Linux host.
  EXPECT_EQ(get_system_type(), "linux");  // this machine
}

// The table is returned by value, and its entries keep this order: windows, linux, darwin,
// unknown.
TEST(FennickCommonPorts, FixedTableInOrderAndNewOnEveryCall) {
  auto table = get_common_ports();
  const CommonPorts expected = {{"windows", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}},
                                {"linux",
                                 {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyACM0",
                                  "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3"}},
                                {"darwin", {"/dev/tty.usbserial-*", "/dev/tty.usbmodem*", "/dev/tty.usb*"}},
                                {"unknown", {}}};
  EXPECT_EQ(table, expected);
  // The returned copy is changed here; the next call must still give the untouched table.
  table[0].second.clear();
  table.pop_back();
  EXPECT_EQ(get_common_ports(), expected);
}

// Items are quoted with single quotes, comma-separated and bracketed, and a newline inside a name
// is written as the two characters backslash and n.
TEST(FennickPortListText, PythonListForm) {
  EXPECT_EQ(port_list_text({}), "[]");
  EXPECT_EQ(port_list_text({"/dev/ttyACM0", "/dev/ttyUSB0"}), "['/dev/ttyACM0', '/dev/ttyUSB0']");
  EXPECT_EQ(port_list_text({"a\nb"}), "['a\\nb']");
}

TEST(FennickLinuxSearch, FindsUsableNodesSortedWithoutDuplicatesAndLogsEachStep) {
  DevFolder dev;
  const auto usb0 = dev.add_device("ttyUSB0");
  const auto usb1 = dev.add_device("ttyUSB1");
  const auto usb10 = dev.add_device("ttyUSB10");
  const auto acm0 = dev.add_device("ttyACM0");
  const auto serial = dev.add_device("tty.usbserial-10");
  // A dangling link produces no line at all. The regular file and the folder below each get the
  // "not a character device" DEBUG line.
  fs::create_symlink(dev.path("gone"), dev.dir() / "ttyUSB5");  // dangling: silently skipped
  std::ofstream(dev.path("ttyUSB7")) << "not a device";
  fs::create_directory(dev.dir() / "ttyACM9");

  // Starts from the folder's platform, whose pseudo-terminals really open.
  auto platform = dev.platform();
  // The modem pattern lists the usbserial node a second time: it must appear once.
  const auto lister = dev.lister();
  // Answering the modem pattern with the usbserial glob makes the same node turn up under two
  // patterns.
  platform.list_paths = [lister](const std::string& pattern) {
    return lister(pattern == "/dev/tty.usbmodem*" ? "/dev/tty.usbserial*" : pattern);
  };
  Logs logs;
  const auto ports = get_linux_serial_ports(platform);
  // The result is sorted bytewise, with duplicates dropped. "tty.usbserial-10" comes first because
  // '.' (0x2E) sorts before 'A' (0x41) and 'U'. ttyUSB10 follows ttyUSB1 as a longer string with
  // the same prefix.
  EXPECT_THAT(ports, ElementsAre(serial, acm0, usb0, usb1, usb10));
  // The found lines follow the order in which the patterns are searched (USB, ACM, usbserial,
  // modem), and within a pattern the glob's order. The serial node is logged once per pattern that
  // matched it. Only the final summary reflects sorting and duplicate removal, giving a count of 5
  // rather than 6.
  EXPECT_THAT(logs.lines(),
              ElementsAre("INFO 检测USB串口设备...",                                 //
                          "INFO 找到USB串口: " + usb0, "INFO 找到USB串口: " + usb1,  //
                          "INFO 找到USB串口: " + usb10,                              //
                          "DEBUG 串口 " + dev.path("ttyUSB7") + " 不是字符设备",     //
                          "INFO 找到USB串口: " + acm0,                               //
                          "DEBUG 串口 " + dev.path("ttyACM9") + " 不是字符设备",     //
                          "INFO 找到USB串口: " + serial, "INFO 找到USB串口: " + serial,
                          "INFO Linux串口检测完成，找到 5 个可用串口: ['" + serial + "', '" + acm0 + "', '" + usb0 +
                              "', '" + usb1 + "', '" + usb10 + "']"));
}

// An empty folder: no pattern matches anything.
TEST(FennickLinuxSearch, NothingFoundGivesTheWarningAndHints) {
  DevFolder dev;
  const auto platform = dev.platform();
  Logs logs;
  EXPECT_TRUE(get_linux_serial_ports(platform).empty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("INFO 检测USB串口设备...", "WARNING Linux串口检测完成，未找到可用串口",
                          "INFO 建议:", "INFO 1. 检查USB设备是否正确连接", "INFO 2. 运行 'lsusb' 查看USB设备",
                          "INFO 3. 运行 'ls -la /dev/ttyUSB* /dev/ttyACM*' 查看串口设备",
                          "INFO 4. 检查用户权限: 'groups $USER'"));

  logs.clear();
  // On Linux, finding no node gives an empty record list without any ERROR line.
  EXPECT_TRUE(get_available_ports(platform).empty());
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(StartsWith("ERROR")));

  logs.clear();
  // The last two lines are the listing header followed by the warning that nothing was found.
  EXPECT_TRUE(quick_detect_ports(platform).empty());
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "INFO 检测到的串口:");
  EXPECT_EQ(lines.back(), "WARNING 未检测到任何串口");
}

// Only the ACM pattern throws.
TEST(FennickLinuxSearch, AFailingPatternIsLoggedAndTheSearchGoesOn) {
  DevFolder dev;
  const auto usb0 = dev.add_device("ttyUSB0");
  dev.add_device("ttyACM0");
  auto platform = dev.platform();
  const auto lister = dev.lister();
  platform.list_paths = [lister](const std::string& pattern) -> std::vector<std::string> {
    // The OSError message is repeated word for word in the DEBUG line, and the USB pattern's
    // result is still returned.
    if (pattern == "/dev/ttyACM*") throw hand::core::OSError("read error while listing /dev/ttyACM*");
    return lister(pattern);
  };
  Logs logs;
  EXPECT_THAT(get_linux_serial_ports(platform), ElementsAre(usb0));
  EXPECT_THAT(logs.lines(),
              ::testing::Contains("DEBUG 搜索模式 /dev/ttyACM* 失败: read error while listing /dev/ttyACM*"));
}

// On Linux the device search decides which ports exist, and the enumerator only supplies details.
TEST(FennickAvailablePorts, LinuxRecordsTakeTheEnumeratorsDetailsWhereItListsThePort) {
  DevFolder dev;
  const auto usb0 = dev.add_device("ttyUSB0");
  const auto usb1 = dev.add_device("ttyUSB1");
  const auto usb2 = dev.add_device("ttyUSB2");
  const auto acm0 = dev.add_device("ttyACM0");
  // ttyS0 is never matched by the search patterns, so it yields no record. acm0 appears twice; the
  // later entry wins. usb2 has no entry at all.
  const std::vector<PortRecord> entries = {
      {"/dev/ttyS0", "ttyS0", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // not searched: no record
      {usb0, "CH340 serial", "wch.cn", "USB Serial", 0x1a86, 0x7523},
      {usb1, "FT232R", std::nullopt, "", 0x0403, std::nullopt},
      {acm0, "old entry", "old", "old", 1, 2},
      {acm0, "", "Acme", std::nullopt, std::nullopt, std::nullopt},  // listed again: this one wins
  };
  Logs logs;
  const auto records = get_available_ports(dev.platform(entries));
  // Missing text fields become empty strings, while missing vid and pid stay null. The records
  // follow the sorted search order: acm0, usb0, usb1, usb2.
  const std::vector<PortRecord> expected = {
      {acm0, "", "Acme", "", std::nullopt, std::nullopt},
      {usb0, "CH340 serial", "wch.cn", "USB Serial", 0x1a86, 0x7523},
      {usb1, "FT232R", "", "", 0x0403, std::nullopt},
      {usb2, "", "", "", std::nullopt, std::nullopt},  // not listed by the enumerator
  };
  EXPECT_EQ(records, expected);
  // 0x0403 serialises as 1027 (4 × 256 + 3), and the absent pid is written as JSON null.
  EXPECT_EQ(records[2].to_record().dump(),
            "{\"port\":\"" + usb1 +
                "\",\"description\":\"FT232R\",\"manufacturer\":\"\",\"product\":\"\",\"vid\":1027,\"pid\":null}");

  // quick_detect_ports gives the same names in the same order.
  EXPECT_THAT(quick_detect_ports(dev.platform(entries)), ElementsAre(acm0, usb0, usb1, usb2));
}

// Off Linux, the enumerator's list is the result as it stands: enumerator order, not sorted, with
// absent fields still absent.
TEST(FennickAvailablePorts, OtherSystemsTakeEveryEnumeratorEntryUnchanged) {
  const std::vector<PortRecord> entries = {
      {"COM7", "USB-SERIAL CH340 (COM7)", "wch.cn", "USB Serial", 0x1a86, 0x7523},
      {"COM1", "Communications Port (COM1)", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"COM3", "", "", "", std::nullopt, 5},
  };
  // SunOS maps to the unknown type and still takes this path.
  for (const char* os : {"Windows", "Darwin", "SunOS"}) {
    // The listing lines come only from quick_detect_ports; get_available_ports adds nothing on
    // these systems.
    Logs logs;
    EXPECT_EQ(get_available_ports(fake_platform(os, entries)), entries) << os;
    EXPECT_THAT(quick_detect_ports(fake_platform(os, entries)), ElementsAre("COM7", "COM1", "COM3")) << os;
    EXPECT_THAT(logs.lines(), ElementsAre("INFO 检测到的串口:", "INFO   COM7", "INFO   COM1", "INFO   COM3",
                                          "INFO 可用串口: ['COM7', 'COM1', 'COM3']"));
  }
}

// An enumerator that always throws.
TEST(FennickAvailablePorts, AFailingEnumeratorIsLoggedAndGivesAnEmptyList) {
  DevFolder dev;
  dev.add_device("ttyUSB0");
  auto linux_platform = dev.platform();
  linux_platform.list_ports = []() -> std::vector<PortRecord> {
    throw hand::core::OSError("listing the serial ports failed: boom");
  };
  Logs logs;
  // On Linux the ttyUSB0 node exists, yet the failing enumerator empties the whole result.
  EXPECT_TRUE(get_available_ports(linux_platform).empty());
  EXPECT_EQ(logs.lines().back(), "ERROR 获取串口列表失败: listing the serial ports failed: boom");

  auto windows = fake_platform("Windows");
  windows.list_ports = linux_platform.list_ports;
  logs.clear();
  EXPECT_TRUE(get_available_ports(windows).empty());
  // quick_detect_ports adds only its own error line after the listing error, and returns an empty
  // list.
  EXPECT_TRUE(quick_detect_ports(windows).empty());
  EXPECT_THAT(logs.lines(), ElementsAre("ERROR 获取串口列表失败: listing the serial ports failed: boom",
                                        "ERROR 串口检测失败: listing the serial ports failed: boom"));
}

// Checks both the library enumerator on this machine and glob_paths on a folder made here.
TEST(FennickAvailablePorts, RealEnumeratorAndGlobWork) {
  // The machine's own ports: only that the library's enumeration runs without failing.
  EXPECT_NO_THROW(list_serial_ports());
  Logs logs;
  get_available_ports();
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(StartsWith("ERROR")));

  // The files are created out of order, so the glob's sorting is what puts ttyUSB0 before ttyUSB1.
  const auto dir = hand::testing::temp_dir("hand-fennick-glob");
  std::ofstream(dir / "ttyUSB1") << "";
  std::ofstream(dir / "ttyUSB0") << "";
  std::ofstream(dir / "ttyACM0") << "";
  EXPECT_THAT(glob_paths((dir / "ttyUSB*").string()),
              ElementsAre((dir / "ttyUSB0").string(), (dir / "ttyUSB1").string()));
  EXPECT_TRUE(glob_paths((dir / "nothing*").string()).empty());
  // A folder that does not exist gives an empty list rather than an exception.
  EXPECT_TRUE(glob_paths("/nonexistent-folder-xyz/ttyUSB*").empty());
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Permissions

TEST(FennickPermissions, EachRefusalHasItsOwnDebugLine) {
  // The fixtures cover a real pty link, a regular file, a folder and a dangling link.
  DevFolder dev;
  const auto pty = dev.add_device("ttyUSB0");
  std::ofstream(dev.path("file")) << "x";
  fs::create_directory(dev.dir() / "folder");
  fs::create_symlink(dev.path("gone"), dev.dir() / "dangling");
  struct Case {
    std::string port;
    bool ok;
    std::vector<std::string> lines;
  };
  // /dev/null and the pty link are character devices that can be read and written, so both pass
  // without a line. The dangling link is reported as missing, which shows that links are followed.
  // The NUL case is 11 bytes: the 9 of "/dev/null", the NUL, and 'x'. The NUL is logged as \x00.
  const std::vector<Case> cases = {
      {pty, true, {}},
      {"/dev/null", true, {}},
      {dev.path("missing"), false, {"DEBUG 串口 " + dev.path("missing") + " 不存在"}},
      {dev.path("dangling"), false, {"DEBUG 串口 " + dev.path("dangling") + " 不存在"}},
      {dev.path("file"), false, {"DEBUG 串口 " + dev.path("file") + " 不是字符设备"}},
      // A directory is not a device node, even one the user may read and write.
      {dev.path("folder"), false, {"DEBUG 串口 " + dev.path("folder") + " 不是字符设备"}},
      // An embedded NUL names no file (it must not be cut to the path before it).
      {std::string("/dev/null\0x", 11), false, {"DEBUG 串口 /dev/null\\x00x 不存在"}},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so each case's lines are compared alone.
    Logs logs;
    EXPECT_EQ(check_linux_port_permissions(c.port), c.ok) << c.port;
    EXPECT_EQ(logs.lines(), c.lines) << c.port;
  }
}

namespace {

/// Runs `body` in a child process that has dropped its privileges (when it had any): the
/// access tests then apply, which they do not for the superuser.
void as_unprivileged_child(const std::function<bool()>& body) {
  // In threadsafe style Google Test runs the body in a freshly started copy of the test binary
  // that runs only this test, rather than forking the running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The test passes only if the child exits with 0. Exit code 1 means body returned false, and 3
  // means the privilege drop failed.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0) {
          // Supplementary groups and the group ID are dropped before the user ID, because once
          // setuid succeeds the process can no longer change its groups.
          if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
        }
        const bool ok = body();
        hand::testing::remove_temp_dirs();  // _Exit skips the removal at exit
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Mode 0444 allows reading for everyone and writing for no one. The parent changes the mode before
// the child runs, so the child sees it.
TEST(FennickPermissions, NoWriteAccessGivesTheWarningAndTheFix) {
  hand::platform::PtyPair pty;
  const auto node = pty.slave_name();
  ASSERT_EQ(::chmod(node.c_str(), 0444), 0);
  as_unprivileged_child([node] {
    Logs logs;
    const bool ok = check_linux_port_permissions(node);
    const std::vector<std::string> expected = {"WARNING 串口 " + node + " 没有写入权限",
                                               "INFO   解决方法: sudo chmod 666 " + node};
    // On a mismatch the captured lines go to the child's stderr for diagnosis, and false makes the
    // child exit with 1.
    if (ok || logs.lines() != expected) {
      for (const auto& l : logs.lines()) fprintf(stderr, "%s\n", l.c_str());
      return false;
    }
    return true;
  });
}

// Mode 0200 leaves only the owner's write bit, so no one can read.
TEST(FennickPermissions, NoReadAccessGivesTheReadWarningOnly) {
  hand::platform::PtyPair pty;
  const auto node = pty.slave_name();
  ASSERT_EQ(::chmod(node.c_str(), 0200), 0);
  as_unprivileged_child([node] {
    Logs logs;
    const bool ok = check_linux_port_permissions(node);
    const std::vector<std::string> expected = {"WARNING 串口 " + node + " 没有读取权限",
                                               "INFO   解决方法: sudo chmod 644 " + node};
    // The port test stops at the permission test with its own warning.
    const bool port_ok = test_port_connection(node);
    const auto lines = logs.lines();
    // Five lines: the read warning and its chmod suggestion from the direct check, the same two
    // again from the port test, and the port test's final warning. The check stops at the read
    // refusal, so no write warning appears.
    return !ok && lines.size() == 5 && std::vector<std::string>(lines.begin(), lines.begin() + 2) == expected &&
           !port_ok && lines.back() == "WARNING 串口 " + node + " 权限不足，可能需要sudo权限或添加用户到dialout组";
  });
}

TEST(FennickPermissionHelp, ExactText) {
  // Built here from the table of lines: blanks before each line, then its text.
  const std::vector<std::pair<int, std::string>> lines = {
      {0, "Linux系统串口权限设置帮助:"},
      {0, ""},
      {0, "1. 临时解决方案（需要每次重启后重新设置）:"},
      {3, "sudo chmod 666 /dev/ttyUSB*"},
      {3, "sudo chmod 666 /dev/ttyACM*"},
      {0, ""},
      {0, "2. 永久解决方案（推荐）:"},
      {3, "a) 将当前用户添加到dialout组:"},
      {6, "sudo usermod -a -G dialout $USER"},
      {3, ""},
      {3, "b) 重新登录或重启系统"},
      {3, ""},
      {3, "c) 验证权限:"},
      {6, "groups $USER"},
      {6, "ls -la /dev/ttyUSB*"},
      {0, ""},
      {0, "3. 创建udev规则（最推荐）:"},
      {3, "a) 创建规则文件:"},
      {6, "sudo nano /etc/udev/rules.d/99-serial.rules"},
      {3, ""},
      {3, "b) 添加以下内容:"},
      {6, R"(SUBSYSTEM=="tty", ATTRS{idVendor}=="xxxx", ATTRS{idProduct}=="yyyy", MODE="0666")"},
      {6, "(将xxxx和yyyy替换为实际的vendor和product ID)"},
      {3, ""},
      {3, "c) 重新加载规则:"},
      {6, "sudo udevadm control --reload-rules"},
      {6, "sudo udevadm trigger"},
      {0, ""},
      {0, "4. 检查设备信息:"},
      {3, "lsusb"},
      {3, "udevadm info -a -n /dev/ttyUSB0"},
  };
  // The help text begins with a newline before its first line.
  std::string expected = "\n";
  for (const auto& [blanks, text] : lines) expected += std::string(blanks, ' ') + text + "\n";
  const auto& help = get_linux_permission_help();
  EXPECT_EQ(help, expected);
  std::size_t code_points = 0;
  // Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx.
  for (unsigned char c : help) code_points += (c & 0xC0) != 0x80;
  EXPECT_EQ(code_points, 638u);
  // 32 newlines: the leading one plus one after each of the table's 31 lines.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 32);
  // Both calls return a reference to one stored string, not a new copy.
  EXPECT_EQ(&get_linux_permission_help(), &help);
}

// ---------------------------------------------------------------------------------------
// Port test

TEST(FennickPortTest, OpensAndClosesARealPortWithTheGivenSettings) {
  DevFolder dev;
  const auto port = dev.add_device("ttyUSB0");
  auto platform = dev.platform();
  RecordingOpener rec;
  // The recording opener opens the pty whatever it is asked for, so the test can read back the
  // settings passed.
  platform.open_port = rec.opener();
  Logs logs;
  // The integer timeout 2 reaches the opener as 2.0 in the serial settings.
  EXPECT_TRUE(test_port_connection(port, 230400, 2, platform));
  EXPECT_TRUE(test_port_connection(port, 115200, 1, platform));
  // A successful port test logs nothing at all.
  EXPECT_TRUE(logs.lines().empty());
  ASSERT_EQ(rec.calls->size(), 2u);
  EXPECT_EQ((*rec.calls)[0].name, port);
  EXPECT_EQ((*rec.calls)[0].config.baudrate, 230400u);
  EXPECT_EQ((*rec.calls)[0].config.timeout, 2.0);
  EXPECT_EQ((*rec.calls)[1].config.baudrate, 115200u);
  EXPECT_EQ((*rec.calls)[1].config.timeout, 1.0);

  // The default arguments, with the real opener on the real machine.
  EXPECT_TRUE(test_port_connection(port));
  // The port was closed: it can be opened again at once.
  EXPECT_TRUE(test_port_connection(port));
}

TEST(FennickPortTest, FailuresAreLoggedAndGiveFalse) {
  Logs logs;
  // Linux: a missing node stops at the permission test, and no open is tried.
  DevFolder dev;
  auto linux_platform = dev.platform();
  RecordingOpener rec;
  linux_platform.open_port = rec.opener();
  // ttyUSB9 was never added, so the permission check refuses it and the opener is never called.
  EXPECT_FALSE(test_port_connection(dev.path("ttyUSB9"), 230400, 2, linux_platform));
  EXPECT_TRUE(rec.calls->empty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("DEBUG 串口 " + dev.path("ttyUSB9") + " 不存在",
                          "WARNING 串口 " + dev.path("ttyUSB9") + " 权限不足，可能需要sudo权限或添加用户到dialout组"));

  // Windows: no permission test; the open fails with the port's own error text.
  logs.clear();
  auto windows = fake_platform("Windows");
  // The system opener is used for COM3 on this Linux host, and that open fails.
  windows.open_port = system_platform().open_port;
  EXPECT_FALSE(test_port_connection("COM3", 230400, 2, windows));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARNING 串口 COM3 连接测试失败: "));
  // The opener's own error text is appended after the colon, and it names the port.
  EXPECT_THAT(lines[0], HasSubstr("COM3"));

  // Values no port accepts are refused, not passed on (a pty would take any rate).
  const auto port = dev.add_device("ttyUSB0");
  logs.clear();
  // A baud rate of -1 or 0, or a timeout of -1, is refused before any open; rec.calls stays empty,
  // and each refusal gets its own warning line.
  EXPECT_FALSE(test_port_connection(port, -1, 2, linux_platform));
  EXPECT_FALSE(test_port_connection(port, 0, 2, linux_platform));
  EXPECT_FALSE(test_port_connection(port, 9600, -1, linux_platform));
  EXPECT_TRUE(rec.calls->empty());
  EXPECT_THAT(logs.lines(), ElementsAre("WARNING 串口 " + port + " 连接测试失败: Not a valid baudrate: -1",
                                        "WARNING 串口 " + port + " 连接测试失败: Not a valid baudrate: 0",
                                        "WARNING 串口 " + port + " 连接测试失败: Not a valid timeout: -1"));
}

// ---------------------------------------------------------------------------------------
// Hand ports

TEST(FennickHandPorts, DefaultsPerSystem) {
  // Every system other than Linux, including unknown names and the empty name, gets COM5 for left
  // and COM4 for right.
  for (const char* os : {"Windows", "Darwin", "Plan9", ""})
    EXPECT_EQ(get_default_ports(fake_platform(os)), (DefaultPorts{"COM5", "COM4"})) << os;
  EXPECT_EQ(get_default_ports(fake_platform("Linux")), (DefaultPorts{"/dev/ttyUSB1", "/dev/ttyUSB0"}));
}

TEST(FennickHandPorts, SuggestionForOnePortOrAnEmptyList) {
  using V = std::vector<std::string>;
  struct Case {
    std::string os;
    V ports;
    std::string left, right;
  };
  // A single port serves both hands, and a name given twice counts as one port. available keeps
  // the list exactly as passed, duplicates included.
  const std::vector<Case> cases = {
      {"Windows", {"COM7"}, "COM7", "COM7"},  // one port serves both hands
      {"Linux", {"/dev/ttyUSB3"}, "/dev/ttyUSB3", "/dev/ttyUSB3"},
      {"Windows", {"COM4", "COM4"}, "COM4", "COM4"},  // one port named twice
  };
  for (const auto& c : cases) {
    const auto choice = suggest_veltra_ports(c.ports, fake_platform(c.os));
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(*choice, (HandPortChoice{c.left, c.right, c.ports})) << c.os << " " << port_list_text(c.ports);
  }
  // An empty list gives no choice at all.
  EXPECT_EQ(suggest_veltra_ports({}, fake_platform("Linux")), std::nullopt);
}

// Two or more ports without any hint in their descriptions or names: a hand whose default
// port is present keeps it, a hand whose default is missing takes the first port the other
// hand does not have (the right hand first), and the suggestion, the search over the port
// records and the automatic detection all make that same choice.
TEST(FennickHandPorts, EveryDiscoveryFunctionMakesTheSameChoice) {
  using V = std::vector<std::string>;
  struct Case {
    std::string os;
    V ports;
    std::string left, right;
  };
  // Worked case: for Windows {COM5, COM3}, the left hand keeps its default COM5, and the right
  // hand takes the first port left hand does not have, COM3. For Plan9 {COM5, COM8, COM3}, the
  // right hand takes COM8 because COM5 is already the left hand's. For {COM3, COM6}, the right
  // hand takes COM3 and the left hand the next port, COM6.
  const std::vector<Case> cases = {
      // Both defaults present.
      {"Windows", {"COM3", "COM4", "COM5"}, "COM5", "COM4"},
      {"Windows", {"COM5", "COM4"}, "COM5", "COM4"},
      {"Linux", {"/dev/ttyUSB0", "/dev/ttyUSB1"}, "/dev/ttyUSB1", "/dev/ttyUSB0"},
      {"Linux", {"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyACM0"}, "/dev/ttyUSB1", "/dev/ttyUSB0"},
      // Only the default left port present: the left hand keeps it.
      {"Windows", {"COM5", "COM3"}, "COM5", "COM3"},
      {"Windows", {"COM3", "COM5"}, "COM5", "COM3"},
      {"Darwin", {"COM5", "COM3"}, "COM5", "COM3"},
      {"Plan9", {"COM5", "COM8", "COM3"}, "COM5", "COM8"},
      {"Linux", {"/dev/ttyUSB1", "/dev/ttyUSB2"}, "/dev/ttyUSB1", "/dev/ttyUSB2"},
      {"Linux", {"/dev/ttyACM0", "/dev/ttyUSB1"}, "/dev/ttyUSB1", "/dev/ttyACM0"},
      // Only the default right port present: the right hand keeps it.
      {"Windows", {"COM4", "COM7"}, "COM7", "COM4"},
      {"Windows", {"COM7", "COM4"}, "COM7", "COM4"},
      {"Darwin", {"COM3", "COM4", "COM9"}, "COM3", "COM4"},
      {"Linux", {"/dev/ttyUSB2", "/dev/ttyUSB0"}, "/dev/ttyUSB2", "/dev/ttyUSB0"},
      {"Linux", {"/dev/ttyUSB0", "/dev/ttyUSB2"}, "/dev/ttyUSB2", "/dev/ttyUSB0"},
      // Neither default present: the right hand takes the first port, the left the next.
      {"Windows", {"COM3", "COM6"}, "COM6", "COM3"},
      {"Windows", {"COM8", "COM9"}, "COM9", "COM8"},
      {"Linux", {"/dev/ttyACM0", "/dev/ttyACM1"}, "/dev/ttyACM1", "/dev/ttyACM0"},
      {"Linux", {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2"}, "/dev/ttyACM1", "/dev/ttyACM0"},
  };
  for (const auto& c : cases) {
    const std::string what = c.os + " " + port_list_text(c.ports);
    const HandPortChoice expected{c.left, c.right, c.ports};
    EXPECT_EQ(suggest_veltra_ports(c.ports, fake_platform(c.os)), expected) << what;
    // The suggestion alone is checked for Linux here, since the other two functions search device
    // nodes rather than the list.
    if (c.os == "Linux") continue;  // the Linux search reads real device nodes: below

    // Every record carries the same description, so nothing in it can favour either hand.
    std::vector<PortRecord> records;
    for (const auto& port : c.ports)
      records.push_back({port, "USB Serial", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(find_veltra_hand_ports(fake_platform(c.os, records)), expected) << what;

    // Every port opens, so auto-detection tests each one successfully and must still reach the
    // same choice.
    RecordingOpener opener;
    auto platform = fake_platform(c.os, records);
    platform.open_port = opener.opener();
    EXPECT_EQ(auto_detect_veltra_ports(platform), expected) << what;
  }

  // On Linux the search and the detection read device nodes (here in a folder of their own,
  // so the /dev defaults are absent): they agree with the suggestion for the sorted list.
  for (const V& names : {V{"ttyUSB1", "ttyUSB2"}, V{"ttyUSB2", "ttyUSB0", "ttyACM0"}}) {
    // A new folder for each list; the /dev defaults are therefore never present, and the list
    // order decides.
    DevFolder dev;
    V paths;
    for (const auto& name : names) paths.push_back(dev.add_device(name));
    // Sorted because the Linux search returns its ports sorted, and the suggestion must see the
    // same order.
    std::sort(paths.begin(), paths.end());
    // The suggestion's own answer is the reference the other two functions must match.
    const auto expected = suggest_veltra_ports(paths, dev.platform());
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(expected->right, paths[0]);
    EXPECT_EQ(expected->left, paths[1]);
    EXPECT_EQ(find_veltra_hand_ports(dev.platform()), *expected) << port_list_text(paths);
    EXPECT_EQ(auto_detect_veltra_ports(dev.platform()), expected) << port_list_text(paths);
  }
}

TEST(FennickHandPorts, FindGuessesFromDescriptionsNamesDefaultsAndOrder) {
  using R = std::vector<PortRecord>;
  // Records with only a port and a description; every other field is absent.
  auto rec = [](std::string port, std::string description) {
    return PortRecord{std::move(port), std::move(description), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  };
  using O = std::optional<std::string>;
  struct Case {
    std::string os;
    R records;
    O left, right;
  };
  // Unlike the suggestion, the search does not give one port to both hands. A lone COM3 that is
  // neither default leaves both hands empty. A lone COM4 fills only the right hand, and a lone
  // COM5 only the left. Hand words in descriptions are matched in any letter case. When both
  // descriptions say left, the later port becomes left and the other falls to right.
  const std::vector<Case> cases = {
      {"Windows", {rec("COM3", "USB Serial")}, std::nullopt, std::nullopt},
      {"Windows", {rec("COM4", "USB Serial")}, std::nullopt, "COM4"},
      {"Windows", {rec("COM5", "USB Serial")}, "COM5", std::nullopt},
      {"Windows", {rec("COM3", "x"), rec("COM4", "y"), rec("COM5", "z")}, "COM5", "COM4"},
      {"Windows", {rec("COM8", "x"), rec("COM9", "y")}, "COM9", "COM8"},
      {"Windows", {rec("COM8", "LEFT HAND"), rec("COM9", "Right Hand")}, "COM8", "COM9"},
      {"Windows", {rec("COM8", "left"), rec("COM9", "left")}, "COM9", "COM8"},  // last match wins
      // Right in the description, but the letter l in the name: taken as left.
      {"Windows", {rec("COM_L1", "right hand"), rec("COM2", "")}, "COM_L1", "COM2"},
      // macOS names hold both letters: the last becomes left, right the next other port.
      {"Darwin",
       {rec("/dev/tty.usbserial-1", ""), rec("/dev/tty.usbserial-2", "")},
       "/dev/tty.usbserial-2",
       "/dev/tty.usbserial-1"},
      // The right port is the default left one: left must not take it too.
      {"Windows", {rec("COM5", "right"), rec("COM9", "")}, "COM9", "COM5"},
      {"Windows", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto choice = find_veltra_hand_ports(fake_platform(c.os, c.records));
    std::vector<std::string> names;
    for (const auto& r : c.records) names.push_back(r.port);
    // available lists the record names in enumerator order.
    EXPECT_EQ(choice, (HandPortChoice{c.left, c.right, names})) << c.os << " " << port_list_text(names);
  }
}

TEST(FennickHandPorts, FindLogsEveryPortWithItsDetailsAndEscapesControlCharacters) {
  // The third record's fields hold carriage return, line feed, ESC, DEL and the two-byte UTF-8
  // form of U+009B.
  const std::vector<PortRecord> records = {
      {"COM3", "USB-SERIAL CH340 (COM3)", "wch.cn", "USB Serial", 0x1a86, 0x7523},
      {"COM4", "FT232R", "", std::nullopt, std::nullopt, std::nullopt},
      {"COM6", "evil\r\n2025-01-01 - root - INFO - forged\x1b[2J", "m\x7f", "p\xc2\x9b", std::nullopt, std::nullopt},
  };
  Logs logs;
  find_veltra_hand_ports(fake_platform("Windows", records));
  // Each control character is written as \xNN, so every entry stays on one log line. The UTF-8
  // pair c2 9b appears as \x9b, showing the escaping works on code points, not bytes. COM4 has an
  // empty manufacturer and no product, and gets no detail lines. The header carries the upper-case
  // system type.
  EXPECT_THAT(logs.lines(), ElementsAre("INFO 检测到的串口 (WINDOWS):", "INFO   COM3: USB-SERIAL CH340 (COM3)",
                                        "INFO     制造商: wch.cn", "INFO     产品: USB Serial", "INFO   COM4: FT232R",
                                        "INFO   COM6: evil\\x0d\\x0a2025-01-01 - root - INFO - forged\\x1b[2J",
                                        "INFO     制造商: m\\x7f", "INFO     产品: p\\x9b"));
}

TEST(FennickHandPorts, FindOnLinuxUsesTheDeviceNodes) {
  DevFolder dev;
  const auto usb0 = dev.add_device("ttyUSB0");
  const auto usb1 = dev.add_device("ttyUSB1");
  // The defaults name /dev paths, so here the order of the list decides: right takes the
  // first port, left the second.
  const auto choice = find_veltra_hand_ports(dev.platform());
  // usb0 is first in the sorted list and becomes right; usb1 becomes left.
  EXPECT_EQ(choice, (HandPortChoice{usb1, usb0, {usb0, usb1}}));
}

// ---------------------------------------------------------------------------------------
// Automatic detection

TEST(FennickAutoDetect, TwoWorkingPortsOnLinuxGiveTheChoiceAndTheUsageExample) {
  DevFolder dev;
  const auto usb0 = dev.add_device("ttyUSB0");
  const auto usb1 = dev.add_device("ttyUSB1");
  Logs logs;
  // On this platform both pseudo-terminals open, so both pass the port test.
  const auto choice = auto_detect_veltra_ports(dev.platform());
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(*choice, (HandPortChoice{usb1, usb0, {usb0, usb1}}));
  // The tail runs in order: the listing from quick detection, the count and list, a test and
  // success line per port, the result, then the Python usage example. The single-hand example uses
  // the right port.
  const std::vector<std::string> tail = {
      "INFO 检测到的串口:",
      "INFO   " + usb0,
      "INFO   " + usb1,
      "INFO 可用串口: ['" + usb0 + "', '" + usb1 + "']",
      "INFO 可用串口数量: 2",
      "INFO 可用串口列表: ['" + usb0 + "', '" + usb1 + "']",
      "INFO 测试串口 " + usb0 + "...",
      "INFO 串口 " + usb0 + " 连接测试成功",
      "INFO 测试串口 " + usb1 + "...",
      "INFO 串口 " + usb1 + " 连接测试成功",
      "INFO 检测结果:",
      "INFO   左手串口: " + usb1,
      "INFO   右手串口: " + usb0,
      "INFO   工作串口: ['" + usb0 + "', '" + usb1 + "']",
      "INFO 使用示例:",
      "INFO ```python",
      "INFO from src.core.hand import create_hand",
      "INFO ",
      "INFO # 单手模式",
      "INFO hand = create_hand('veltra', 'right', port='" + usb0 + "')",
      "INFO ",
      "INFO # 双手模式",
      "INFO hand = create_hand('veltra', 'double', left_port='" + usb1 + "', right_port='" + usb0 + "')",
      "INFO ```",
  };
  const auto lines = logs.lines();
  // Strictly greater, because the header and the lines before the listing come ahead of the tail.
  ASSERT_GT(lines.size(), tail.size());
  EXPECT_EQ(lines.front(), "INFO === 自动检测 Veltra 手部控制器串口 (LINUX) ===");
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(tail.size()), lines.end()), tail);
}

TEST(FennickAutoDetect, NoPortOrNoWorkingPortEndsWithTheSystemsHints) {
  {  // macOS without ports: the header, the listing lines and the error, nothing more.
    Logs logs;
    // macOS gets no hint lines after the error.
    EXPECT_EQ(auto_detect_veltra_ports(fake_platform("Darwin")), std::nullopt);
    EXPECT_THAT(logs.lines(), ElementsAre("INFO === 自动检测 Veltra 手部控制器串口 (DARWIN) ===", "INFO 检测到的串口:",
                                          "WARNING 未检测到任何串口", "ERROR 未检测到任何可用串口"));
  }
  {  // Windows without ports: the four Windows lines.
    Logs logs;
    EXPECT_EQ(auto_detect_veltra_ports(fake_platform("Windows")), std::nullopt);
    const auto lines = logs.lines();
    // The last five lines: the error, then the Windows hints.
    EXPECT_THAT(std::vector<std::string>(lines.end() - 5, lines.end()),
                ElementsAre("ERROR 未检测到任何可用串口", "INFO Windows系统建议:", "INFO 1. 确保设备已连接",
                            "INFO 2. 检查设备管理器中的串口设备", "INFO 3. 安装必要的USB驱动"));
  }
  {  // Linux without ports: the eighteen diagnosis lines.
    DevFolder dev;
    Logs logs;
    EXPECT_EQ(auto_detect_veltra_ports(dev.platform()), std::nullopt);
    const auto lines = logs.lines();
    const std::vector<std::string> hints = {"ERROR 未检测到任何可用串口",
                                            "INFO Linux系统诊断建议:",
                                            "INFO 1. 检查USB设备连接:",
                                            "INFO    lsusb",
                                            "INFO    dmesg | tail",
                                            "INFO ",
                                            "INFO 2. 检查串口设备:",
                                            "INFO    ls -la /dev/ttyUSB* /dev/ttyACM*",
                                            "INFO    ls -la /dev/ttyS* | head -5",
                                            "INFO ",
                                            "INFO 3. 检查用户权限:",
                                            "INFO    groups $USER",
                                            "INFO    sudo usermod -a -G dialout $USER",
                                            "INFO ",
                                            "INFO 4. 临时解决权限问题:",
                                            "INFO    sudo chmod 666 /dev/ttyUSB* /dev/ttyACM*",
                                            "INFO ",
                                            "INFO 5. 运行调试脚本:",
                                            "INFO    chmod +x tools/linux_debug.sh && ./tools/linux_debug.sh"};
    // Only the last lines are compared; what precedes the error is not checked here.
    ASSERT_GE(lines.size(), hints.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(hints.size()), lines.end()), hints);
  }
  {  // Windows, two ports that both fail: the error line and no hints.
    Logs logs;
    // With fake_platform's opener both ports fail. Each failing port yields two warnings: the
    // open's error text and the plain failure line.
    const std::vector<PortRecord> entries = {{"COM3", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                                             {"COM4", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_EQ(auto_detect_veltra_ports(fake_platform("Windows", entries)), std::nullopt);
    const auto lines = logs.lines();
    EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
                ElementsAre("INFO 测试串口 COM4...", "WARNING 串口 COM4 连接测试失败: no port here",
                            "WARNING 串口 COM4 连接测试失败", "ERROR 所有串口连接测试都失败"));
  }
  {  // Linux, ports that exist but do not open: the six extra Linux lines.
    DevFolder dev;
    dev.add_device("ttyUSB0");
    auto platform = dev.platform();
    // The pty node exists, but every open throws "busy", so the Linux extra hints follow the
    // error.
    platform.open_port = failing_opener("busy");
    Logs logs;
    EXPECT_EQ(auto_detect_veltra_ports(platform), std::nullopt);
    const auto lines = logs.lines();
    EXPECT_THAT(std::vector<std::string>(lines.end() - 7, lines.end()),
                ElementsAre("ERROR 所有串口连接测试都失败",
                            "INFO Linux系统额外建议:", "INFO 1. 检查设备是否被其他程序占用:", "INFO    lsof | grep tty",
                            "INFO 2. 检查串口配置:", "INFO    stty -F /dev/ttyUSB0", "INFO 3. 尝试不同的波特率"));
  }
}

TEST(FennickAutoDetect, UsageExampleQuotesPortNamesAsPythonText) {
  RecordingOpener rec;
  // The single port name holds an apostrophe and a backslash. One port serves both hands, so left
  // is this port too.
  auto platform = fake_platform("Windows", {{"CO'M\\1", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
  platform.open_port = rec.opener();
  Logs logs;
  const auto choice = auto_detect_veltra_ports(platform);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->left, "CO'M\\1");
  // In the usage example the apostrophe becomes \' and the backslash \\, as in a single-quoted
  // Python string.
  EXPECT_THAT(logs.lines(), ::testing::Contains("INFO hand = create_hand('veltra', 'right', port='CO\\'M\\\\1')"));
}

// ---------------------------------------------------------------------------------------
// Diagnostics report

namespace {

/// A folder put first on PATH with fake programs of our own.
class FakeBin {
 public:
  // With keep_system_path the folder is put before the old PATH; without it the folder is the
  // whole PATH, so system programs such as ls cannot be found.
  explicit FakeBin(bool keep_system_path) : dir_(hand::testing::temp_dir("hand-fennick-bin")) {
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    path_.emplace("PATH", keep_system_path ? dir_.string() + ":" + old : dir_.string());
  }
  ~FakeBin() { fs::remove_all(dir_); }
  // Writes a shell script with a #!/bin/sh line; owner_all gives it mode 0700, so it can be
  // executed.
  void script(const std::string& name, const std::string& body) {
    std::ofstream(dir_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(dir_ / name, fs::perms::owner_all);
  }
  void link(const std::string& name, const std::string& target) { fs::create_symlink(target, dir_ / name); }

 private:
  fs::path dir_;
  // Held in an optional so the new PATH can be built in the constructor body from dir_ and the old
  // value.
  std::optional<hand::testing::ScopedEnvironmentVariable> path_;
};

}  // namespace

// Haiku is not a known name and is reported as UNKNOWN.
TEST(FennickSystemInfo, OtherSystemsGetThreeLines) {
  for (const auto& [os, type] :
       std::map<std::string, std::string>{{"Windows", "WINDOWS"}, {"Darwin", "DARWIN"}, {"Haiku", "UNKNOWN"}}) {
    Logs logs;
    print_system_info(fake_platform(os));
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u) << os;
    EXPECT_EQ(lines[0], "INFO 操作系统: " + type);
    // Only the prefix is checked; the rest of the line is not compared.
    EXPECT_THAT(lines[1], StartsWith("INFO C++版本: C++20 ("));
    EXPECT_EQ(lines[2], "INFO libserialport版本: 0.1.1");
  }
}

TEST(FennickSystemInfo, LinuxReportLogsTheDistributionAsOneMessageAndTheDeviceListing) {
  DevFolder dev;
  const auto usb0 = dev.add_device("ttyUSB0");
  FakeBin bin(/*keep_system_path=*/true);
  // The script exits with 9 unless it is called with -a. It writes a line to stderr that must not
  // reach the log, then the distribution lines to stdout.
  bin.script("lsb_release",
             "[ \"$1\" = -a ] || exit 9\n"
             "echo 'No LSB modules are available.' >&2\n"
             "printf 'Distributor ID:\\tDebian\\nDescription:\\tDebian GNU/Linux 12 (bookworm)\\nRelease:\\t12\\n'\n");
  Logs logs;
  print_system_info(dev.platform());
  const auto lines = logs.lines();
  // Seven lines: the three common lines, the Linux header, the distribution, the device header and
  // one listing.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "INFO 操作系统: LINUX");
  EXPECT_EQ(lines[3], "INFO Linux系统信息:");
  // The whole stdout is one message, with its tabs, inner newlines and trailing newline kept.
  EXPECT_EQ(lines[4], "INFO Distributor ID:\tDebian\nDescription:\tDebian GNU/Linux 12 (bookworm)\nRelease:\t12\n");
  EXPECT_EQ(lines[5], "INFO 串口设备:");
  // One long listing of the matching nodes, as `ls -la` writes it.
  EXPECT_THAT(lines[6], StartsWith("INFO l"));
  // The listing shows the link's path and its target under /dev/pts.
  EXPECT_THAT(lines[6], HasSubstr(usb0 + " -> /dev/pts/"));
}

TEST(FennickSystemInfo, FailingOrMissingProgramsAreLeftOutSilently) {
  DevFolder dev;
  {  // lsb_release fails: nothing of it is shown; no node matches: no listing.
    FakeBin bin(/*keep_system_path=*/true);
    // A non-zero exit discards the program's stdout, even though it printed a line.
    bin.script("lsb_release", "echo 'Distributor ID: Debian'\necho oops >&2\nexit 1\n");
    Logs logs;
    print_system_info(dev.platform());
    const auto lines = logs.lines();
    // Five lines: both headers stay, but there is no distribution and, with no matching node, no
    // listing.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "INFO Linux系统信息:");
    EXPECT_EQ(lines[4], "INFO 串口设备:");
  }
  {  // Neither program can be found, though a node matches.
    dev.add_device("ttyACM0");
    // PATH now holds only the empty folder, so neither lsb_release nor ls is found. The ttyACM0
    // node added above matches, yet no listing line appears.
    FakeBin bin(/*keep_system_path=*/false);
    Logs logs;
    print_system_info(dev.platform());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "INFO Linux系统信息:");
    EXPECT_EQ(lines[4], "INFO 串口设备:");
  }
  {  // Output that is not text is left out too.
    FakeBin bin(/*keep_system_path=*/true);
    // The output bytes 377 and 376 in octal are not valid UTF-8, so the distribution line is
    // dropped. ls exits with 2, so its listing is dropped too.
    bin.script("lsb_release", "printf 'bad \\377\\376 bytes\\n'\n");
    bin.script("ls", "exit 2\n");
    Logs logs;
    print_system_info(dev.platform());
    EXPECT_EQ(logs.lines().size(), 5u);
  }
}
