// Tests of the CAN controller's vendor box, run for real through dlopen against the
// project's stand-in vendor libraries (native/zlg), which journal every call and whose
// results can be scripted.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/tavisk.hpp"
#include "hand/core/errors.hpp"
#include "hand/platform/dynlib.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stall_meter.hpp"

namespace tavisk = hand::can_utils::tavisk;
namespace fs = std::filesystem;
using hand::core::Bytes;
using tavisk::CAN_BOX_TYPE;
using tavisk::CANConnectionError;
using tavisk::CANController;
using tavisk::CANControllerOptions;
using tavisk::RecvCanFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const fs::path kCanUtilsDir = fs::path(HAND_BINARY_DIR) / "lib/hand-sdk/hand/can_utils";
const fs::path kVciLib = kCanUtilsDir / "zlgcan_linux/libusbcan.so";
const fs::path kZcanLib = kCanUtilsDir / "zlgcanfd_linux/libcontrolcanfd.so";

// Test-side handle on a stand-in library: the same loaded object the box calls through.
class ZlgSim {
 public:
  // Loads the library at the given path and binds its zlg_sim_* hooks; a missing hook throws here,
  // before any test step. The reset at the end means journal lines, scripted results and
  // open-device counts seen through this handle begin with its creation, not with earlier tests
  // that loaded the same library.
  explicit ZlgSim(const fs::path& path) : lib_(path) {
    reset_ = lib_.function<void()>("zlg_sim_reset");
    script_ = lib_.function<void(const char*, long long)>("zlg_sim_script");
    inject_ = lib_.function<void(std::uint32_t, int, int, int, const std::uint8_t*, int, std::uint64_t, int)>(
        "zlg_sim_inject");
    journal_ = lib_.function<const char*()>("zlg_sim_journal");
    pending_ = lib_.function<int()>("zlg_sim_pending");
    open_devices_ = lib_.function<int()>("zlg_sim_open_devices");
    reset_();
  }
  void script(const char* function, long long result) { script_(function, result); }
  // Passes the identifier, the extended flag, a fixed 0, the length code, the bytes and their
  // count, the timestamp and an FD flag. A negative dlc means the payload's own size, so
  // inject(0x10, {1..8}, 0, 0, false, 12) reports length code 12 over eight bytes.
  void inject(std::uint32_t id, Bytes data, std::uint64_t timestamp = 0, int eff = 0, bool fd = false, int dlc = -1) {
    inject_(id, eff, 0, dlc < 0 ? static_cast<int>(data.size()) : dlc, data.data(), static_cast<int>(data.size()),
            timestamp, fd ? 1 : 0);
  }
  int pending() { return pending_(); }
  /// Devices opened and not closed since the last reset.
  int open_devices() { return open_devices_(); }
  /// Every journal line, except the waiting-count polls of a receive.
  std::vector<std::string> journal(bool with_polls = false) {
    std::vector<std::string> lines;
    std::istringstream in(journal_());
    for (std::string line; std::getline(in, line);) {
      if (!with_polls && line.find("GetReceiveNum") != std::string::npos) continue;
      lines.push_back(line);
    }
    return lines;
  }
  // The same reset the constructor makes; tests call it between steps so the journal holds only
  // the calls of the next step.
  void clear() { reset_(); }

 private:
  hand::platform::DynamicLibrary lib_;
  void (*reset_)() = nullptr;
  void (*script_)(const char*, long long) = nullptr;
  void (*inject_)(std::uint32_t, int, int, int, const std::uint8_t*, int, std::uint64_t, int) = nullptr;
  const char* (*journal_)() = nullptr;
  int (*pending_)() = nullptr;
  int (*open_devices_)() = nullptr;
};

// A folder of its own, removed afterwards.
struct TempDir {
  fs::path path;
  // mkdtemp replaces the six X characters in place and creates the folder, so the template must be
  // a writable buffer; templ.data() gives one.
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tavisk-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  // The error_code overload of remove_all reports failures in ec instead of throwing, so a
  // destructor that runs during stack unwinding cannot throw a second exception.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A folder laid out like the module folder for another system: `folder/file` is a link to
// the stand-in `target`.
fs::path link_library(const TempDir& dir, const std::string& folder, const std::string& file, const fs::path& target) {
  fs::create_directories(dir.path / folder);
  fs::create_symlink(target, dir.path / folder / file);
  return dir.path / folder / file;
}

// Runs call and returns what() of the first Error it throws, or "<no error>" when it returns
// normally. Exceptions of any other type pass through and fail the test.
template <typename Error>
std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// The journal line of a classic channel init at the default 1 Mbps: Timing0 0x00 and Timing1 0x14
// are the pair baudrate_to_timing(1000000) gives.
const std::string kVciInit =
    "VCI_InitCAN(41, 0, 0, {AccCode=0x0 AccMask=0xFFFFFFFF Reserved=0 Filter=1 Timing0=0x00 "
    "Timing1=0x14 Mode=0}) -> 1";
// The journal line of a CAN FD channel init on channel 0; the library answers with the channel
// handle ch0 used by later calls.
const std::string kFdInit =
    "ZCAN_InitCAN(dev, 0, {can_type=1 canfd.mode=1 acc_code=0x0 acc_mask=0xFFFFFFFF "
    "abit_timing=0 dbit_timing=0 brp=0 filter=0}) -> ch0";

}  // namespace

// ---- Pure choices ------------------------------------------------------------------------

TEST(VendorLibraryLocation, FilesByModeAndSystem) {
  using tavisk::detail::vendor_library_location;
  const fs::path base = "/opt/hand/lib/hand-sdk/hand/can_utils";
  struct Row {
    const char* mode;
    const char* os;
    const char* relative;
    bool windows;
    const char* mode_text;
  };
  // Each row gives mode and system text and the expected file, loader kind and mode text. Darwin
  // takes the Linux file; lowercase "can" falls to CAN FD; lowercase "windows" is not taken as
  // Windows, so system names are compared exactly.
  const std::vector<Row> rows = {
      {"CAN", "Linux", "zlgcan_linux/libusbcan.so", false, "CAN"},
      {"CAN", "Darwin", "zlgcan_linux/libusbcan.so", false, "CAN"},
      {"CAN", "Windows", "zlgcan_win/zlgcan.dll", true, "CAN"},
      {"CANFD", "Linux", "zlgcanfd_linux/libcontrolcanfd.so", false, "CANFD"},
      {"CANFD", "Windows", "zlgcanfd_win/ControlCANFD.dll", true, "CANFD"},
      {"can", "Linux", "zlgcanfd_linux/libcontrolcanfd.so", false, "CANFD"},
      {"can", "Windows", "zlgcanfd_win/ControlCANFD.dll", true, "CANFD"},
      {"CAN", "windows", "zlgcan_linux/libusbcan.so", false, "CAN"},
  };
  for (const Row& r : rows) {
    const auto where = vendor_library_location(r.mode, r.os, base);
    EXPECT_EQ(where.path, base / r.relative) << r.mode << " " << r.os;
    EXPECT_EQ(where.windows_loader, r.windows) << r.mode << " " << r.os;
    EXPECT_EQ(where.mode_text, r.mode_text) << r.mode << " " << r.os;
  }
  // The VCI function set is chosen only for the classic mode off Windows; Windows classic and
  // every CAN FD case use ZCAN.
  EXPECT_TRUE(tavisk::detail::uses_vci_api("CAN", "Linux"));
  EXPECT_TRUE(tavisk::detail::uses_vci_api("CAN", "Darwin"));
  EXPECT_FALSE(tavisk::detail::uses_vci_api("CAN", "Windows"));
  EXPECT_FALSE(tavisk::detail::uses_vci_api("CANFD", "Linux"));
}

TEST(VendorLibraryLocation, BitTimingTableAndFallback) {
  using tavisk::detail::baudrate_to_timing;
  // Bus timing registers for a 16 MHz SJA1000-style clock: BTR0 = SJW<<6 | BRP,
  // BTR1 = TSEG2<<4 | TSEG1; bit rate = 16 MHz / (2 (BRP+1) (3 + TSEG1 + TSEG2)).
  for (std::int64_t rate : {1000000, 500000, 250000, 125000}) {
    const auto [t0, t1] = baudrate_to_timing(rate);
    // Masks follow the register layout in the comment above: BRP is BTR0's low six bits, TSEG1
    // BTR1's low four, TSEG2 the three bits above them; SJW is not decoded.
    const int brp = t0 & 0x3F;
    const int tseg1 = t1 & 0x0F;
    const int tseg2 = (t1 >> 4) & 0x07;
    EXPECT_EQ(16000000 / (2 * (brp + 1) * (3 + tseg1 + tseg2)), rate);
  }
  EXPECT_EQ(baudrate_to_timing(1000000), std::make_pair(std::uint8_t{0x00}, std::uint8_t{0x14}));
  EXPECT_EQ(baudrate_to_timing(500000), std::make_pair(std::uint8_t{0x00}, std::uint8_t{0x1C}));
  EXPECT_EQ(baudrate_to_timing(250000), std::make_pair(std::uint8_t{0x01}, std::uint8_t{0x1C}));
  EXPECT_EQ(baudrate_to_timing(125000), std::make_pair(std::uint8_t{0x03}, std::uint8_t{0x1C}));
  // The capture is created only now, so the four supported rates above must log nothing for the
  // single expected warning to match.
  hand::testing::LogCapture logs;
  // A rate outside the table falls back to the 1 Mbps pair and logs exactly one warning naming the
  // rate it got.
  EXPECT_EQ(baudrate_to_timing(800000), std::make_pair(std::uint8_t{0x00}, std::uint8_t{0x14}));
  EXPECT_THAT(logs.lines(), ElementsAre("hand.can_utils.tavisk - WARNING - Unsupported baudrate "
                                        "800000, using 1Mbps (0x1400) as default"));
}

// ---- Loading -------------------------------------------------------------------------------

TEST(VendorLoading, LoadsTheLibraryBesideTheModuleAndMakesItCurrent) {
  // The module folder is compared with the canonical form of the build folder, so symbolic links
  // in the build path do not break the match.
  EXPECT_EQ(tavisk::detail::module_dir(), fs::canonical(kCanUtilsDir));
  hand::testing::LogCapture logs;
  // With no mode the CAN FD library is loaded; it binds ZCAN_TransmitFD but not ZCAN_SetValue,
  // which only the Windows classic set binds.
  auto fd = tavisk::detail::load_can_dll();
  EXPECT_EQ(fd->path, kCanUtilsDir / "zlgcanfd_linux/libcontrolcanfd.so");
  EXPECT_EQ(fd->api, tavisk::detail::VendorApi::ZCAN);
  EXPECT_NE(fd->ZCAN_TransmitFD, nullptr);
  EXPECT_EQ(fd->ZCAN_SetValue, nullptr);
  EXPECT_EQ(tavisk::detail::can_mode_type(), "CANFD");
  auto vci = tavisk::detail::load_can_dll("CAN");
  EXPECT_EQ(vci->api, tavisk::detail::VendorApi::VCI);
  EXPECT_NE(vci->VCI_Receive, nullptr);
  EXPECT_EQ(vci->ZCAN_OpenDevice, nullptr);
  // The last successful load becomes the current library and decides can_mode_type(), so this CAN
  // load replaces the CAN FD one loaded just before.
  EXPECT_EQ(tavisk::detail::can_dll(), vci);
  EXPECT_EQ(tavisk::detail::can_mode_type(), "CAN");
  // Each load logs one line naming the file and the mode, in load order.
  EXPECT_THAT(logs.messages("hand.can_utils.tavisk"),
              ElementsAre("Using " + (kCanUtilsDir / "zlgcanfd_linux/libcontrolcanfd.so").string() + " for CANFD mode",
                          "Using " + (kCanUtilsDir / "zlgcan_linux/libusbcan.so").string() + " for CAN mode"));
  // Only the exact text "CAN" selects the classic library.
  EXPECT_EQ(tavisk::detail::load_can_dll("can")->path, kZcanLib);
}

TEST(VendorLoading, WindowsClassicBindsSetValueAndNoCanFdFunctions) {
  TempDir dir;
  // The ZCAN test library is linked under the Windows classic file name, since the test runs off
  // Windows and needs a loadable object there.
  link_library(dir, "zlgcan_win", "zlgcan.dll", kZcanLib);
  // The seam overrides the system name and the base folder, so the Windows branch is chosen
  // without running on Windows.
  auto lib = tavisk::detail::load_can_dll("CAN", {.os_name = "Windows", .base_folder = dir.path});
  EXPECT_EQ(lib->path, dir.path / "zlgcan_win/zlgcan.dll");
  EXPECT_EQ(lib->api, tavisk::detail::VendorApi::ZCAN);
  EXPECT_NE(lib->ZCAN_SetValue, nullptr);
  EXPECT_EQ(lib->ZCAN_SetAbitBaud, nullptr);
  EXPECT_EQ(lib->ZCAN_TransmitFD, nullptr);
}

TEST(VendorLoading, ThreeLoadingFailures) {
  // Remembers the current library so the first two failures can be shown to leave it unchanged.
  auto before = tavisk::detail::load_can_dll("CANFD");
  TempDir dir;
  // 1. No file.
  EXPECT_EQ(error_text<hand::core::FileNotFoundError>(
                [&] { CANController({.mode = "CAN"}, {.vendor = {.base_folder = dir.path}}); }),
            "Cannot find " + (dir.path / "zlgcan_linux/libusbcan.so").string());
  EXPECT_EQ(tavisk::detail::can_dll(), before);
  // 2. A file the loader refuses.
  fs::create_directories(dir.path / "zlgcan_linux");
  // Failure 2: a text file stands where the shared object should be, so the platform loader
  // refuses it with LibraryLoadError and neither the current library nor the mode changes.
  std::ofstream(dir.path / "zlgcan_linux/libusbcan.so") << "not a shared object\n";
  EXPECT_THROW(CANController({.mode = "CAN"}, {.vendor = {.base_folder = dir.path}}), hand::platform::LibraryLoadError);
  EXPECT_EQ(tavisk::detail::can_dll(), before);
  EXPECT_EQ(tavisk::detail::can_mode_type(), "CANFD");
  // 3. A library without the functions of the set.
  link_library(dir, "zlgcanfd_linux", "libcontrolcanfd.so", kVciLib);
  EXPECT_THAT(error_text<hand::platform::SymbolNotFoundError>(
                  [&] { CANController({}, {.vendor = {.base_folder = dir.path}}); }),
              HasSubstr("ZCAN_OpenDevice"));
  // Unlike the first two failures, after the missing symbol the current library is the newly
  // loaded path.
  EXPECT_EQ(tavisk::detail::can_dll()->path, dir.path / "zlgcanfd_linux/libcontrolcanfd.so");
}

// ---- VCI function set ----------------------------------------------------------------------

struct VciFixture : ::testing::Test {
  // Each test in this fixture gets a freshly reset handle on the VCI library.
  ZlgSim sim{kVciLib};
};

TEST_F(VciFixture, ConnectSendReceiveClose) {
  hand::testing::LogCapture logs;
  CANController c({.channel = 0, .mode = "CAN"});
  EXPECT_EQ(c.box_type(), CAN_BOX_TYPE::ZLG_CANII);
  auto* box = c.vendor_box();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->use_vci_api());
  // On the VCI path the device type is the unmapped default 41 and the device index 0.
  EXPECT_EQ(box->dev_type(), 41);
  EXPECT_EQ(box->dev_idx(), 0);
  EXPECT_TRUE(sim.journal().empty());  // construction touches no device
  EXPECT_FALSE(c.is_connected());

  c.connect();
  EXPECT_TRUE(c.is_connected());
  // Connect opens the device, inits channel 0 with the 1 Mbps timing and starts it, in that order;
  // the bit rate goes into InitCAN, as the log line says.
  EXPECT_THAT(sim.journal(), ElementsAre("VCI_OpenDevice(41, 0, 0) -> 1", kVciInit, "VCI_StartCAN(41, 0, 0) -> 1"));
  EXPECT_THAT(logs.messages("hand.can_utils.tavisk"),
              ::testing::Contains("Linux VCI API: baudrate 1000000 will be set in InitCAN"));

  sim.clear();
  // Defaults: one frame, standard identifier 0x1, the three bytes padded to eight in the record.
  c.send({{1, 2, 3}});
  // An empty batch with count 0 still makes one transmit call; the library returns 0 and, with 0
  // asked for, the send does not fail.
  c.send({}, 0);
  // Two frames with ext_flag 1 take identifiers 0x1ABCDEF and 0x7 in order; the extended flag
  // applies to each frame of the batch.
  c.send({{0xA}, {0xB, 0xC}}, 2, 1, {0x1ABCDEF, 0x7});
  // test_send sends its own fixed frame: identifier 0x14, length 8; the payload passed here does
  // not appear in the journal line.
  c.test_send({{9, 9, 9}});
  EXPECT_THAT(sim.journal(),
              ElementsAre("VCI_Transmit(41, 0, 0, [{ID=0x1 SendType=0 RemoteFlag=0 ExternFlag=0 DataLen=3 "
                          "Data=01 02 03 00 00 00 00 00 TimeFlag=0 TimeStamp=0 Reserved=00 00 00}], 1) -> 1",
                          "VCI_Transmit(41, 0, 0, [], 0) -> 0",
                          "VCI_Transmit(41, 0, 0, [{ID=0x1ABCDEF SendType=0 RemoteFlag=0 ExternFlag=1 DataLen=1 "
                          "Data=0A 00 00 00 00 00 00 00 TimeFlag=0 TimeStamp=0 Reserved=00 00 00}, {ID=0x7 "
                          "SendType=0 RemoteFlag=0 ExternFlag=1 DataLen=2 Data=0B 0C 00 00 00 00 00 00 "
                          "TimeFlag=0 TimeStamp=0 Reserved=00 00 00}], 2) -> 2",
                          "VCI_Transmit(41, 0, 0, [{ID=0x14 SendType=0 RemoteFlag=0 ExternFlag=0 DataLen=8 "
                          "Data=01 01 00 00 00 00 00 00 TimeFlag=0 TimeStamp=0 Reserved=00 00 00}], 1) -> 1"));

  // Timestamps 1000 to 1002 identify the frames in the result; the second uses an extended
  // identifier with no data.
  sim.inject(0x7F1, {1, 2, 3}, 1000);
  sim.inject(0x12345, {}, 1001, 1);
  // Length code 12 with eight bytes: the received frame keeps the code 12 and the eight bytes.
  sim.inject(0x10, {1, 2, 3, 4, 5, 6, 7, 8}, 1002, 0, false, 12);  // length code above 8
  EXPECT_THAT(c.receive(0.2),
              ElementsAre(RecvCanFrame{1000, 0x7F1, 3, 0, 0, {1, 2, 3}}, RecvCanFrame{1001, 0x12345, 0, 1, 0, {}},
                          RecvCanFrame{1002, 0x10, 12, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}}));
  // The receive asks for exactly the count the waiting-count poll reported (3), without a
  // library-side wait.
  EXPECT_THAT(sim.journal().back(), "VCI_Receive(41, 0, 0, capacity=3, wait=-1) -> 3");

  sim.clear();
  c.close();
  EXPECT_FALSE(c.is_connected());
  // After the first close nothing is held, so the second close makes no library call.
  c.close();  // the second close calls nothing
  EXPECT_THAT(sim.journal(), ElementsAre("VCI_ResetCAN(41, 0, 0) -> 1", "VCI_CloseDevice(41, 0) -> 1"));
}

TEST_F(VciFixture, RefusedBatchesSendNothing) {
  CANController c({.channel = 0, .mode = "CAN"});
  c.connect();
  sim.clear();
  // Every refused batch throws before any library call, as the empty journal at the end shows.
  EXPECT_EQ(error_text<std::invalid_argument>([&] { c.send({Bytes(20, 1)}); }),
            "CAN mode only supports up to 8 bytes, got 20 bytes");
  EXPECT_EQ(error_text<std::out_of_range>([&] {
              // Count 2 with one payload fails on frame 1, the first index without a payload.
              c.send({{1}}, 2, 0, {1, 2});
            }),
            "no payload for frame 1 (1 payloads given)");
  EXPECT_EQ(error_text<std::out_of_range>([&] {
              c.send({{1}, {2}}, 2, 0, {5});
            }),
            "no identifier for frame 1 (1 identifiers given)");
  // send({}) keeps the default count of 1, so with no payloads frame 0 has none.
  EXPECT_EQ(error_text<std::out_of_range>([&] { c.send({}); }), "no payload for frame 0 (0 payloads given)");
  // Without ext_flag an identifier must fit 11 bits; 0x800 is one above 0x7FF.
  EXPECT_EQ(error_text<std::invalid_argument>([&] { c.send({{1}}, 1, 0, {0x800}); }),
            "Invalid CAN ID 0x800: a standard identifier must be at most 0x7FF");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { c.send({{1}}, 1, 2); }), "ext_flag must be 0 or 1, got 2");
  EXPECT_EQ(error_text<std::invalid_argument>([&] { c.send({{1}}, -1); }),
            "transmit_can_num must not be negative, got -1");
  EXPECT_TRUE(sim.journal().empty());
}

TEST_F(VciFixture, TransmitFailureIsReported) {
  CANController c({.channel = 0, .mode = "CAN"});
  c.connect();
  // A return of 0 and a return of -1 are both read as no frames sent, giving the same "0 of 1"
  // text.
  for (long long result : {0LL, -1LL}) {
    sim.script("VCI_Transmit", result);
    EXPECT_EQ(error_text<std::runtime_error>([&] { c.send({{1}}); }), "VCI_Transmit failed: 0 of 1 frames sent");
  }
}

TEST_F(VciFixture, ReceiveChecksTheLibrarysCount) {
  CANController c({.channel = 0, .mode = "CAN"});
  c.connect();
  // A waiting frame with Receive scripted to -1 yields an empty result, not an error.
  sim.inject(1, {1});
  sim.script("VCI_Receive", -1);
  EXPECT_TRUE(c.receive(0.05).empty());
  sim.inject(1, {1});
  // The poll reports 1 so the buffer holds 1; Receive then claims 3, which is refused instead of
  // read past the buffer.
  sim.script("VCI_GetReceiveNum", 1);
  sim.script("VCI_Receive", 3);
  EXPECT_EQ(error_text<std::out_of_range>([&] { c.receive(0.05); }), "VCI_Receive reported 3 frames for a buffer of 1");
}

TEST_F(VciFixture, StartFailureLeavesChannelForCloseAndReconnectCloses) {
  hand::testing::LogCapture logs;
  // Channel 1 appears as CAN2 in texts: the text number is channel + 1.
  CANController c({.channel = 1, .mode = "CAN"});
  sim.script("VCI_StartCAN", 0);
  EXPECT_EQ(error_text<CANConnectionError>([&] { c.connect(); }), "Start CAN2 failed!");
  // After a failed start the channel was initialised, so cleanup resets it before closing the
  // device.
  EXPECT_THAT(sim.journal(),
              ElementsAre("VCI_OpenDevice(41, 0, 0) -> 1", HasSubstr("VCI_InitCAN(41, 0, 1, "),
                          "VCI_StartCAN(41, 0, 1) -> 0", "VCI_ResetCAN(41, 0, 1) -> 1", "VCI_CloseDevice(41, 0) -> 1"));
  EXPECT_THAT(logs.lines(), ::testing::Contains("hand.can_utils.tavisk - ERROR - Connection "
                                                "failed: Start CAN2 failed!"));
  EXPECT_FALSE(c.is_connected());

  // connect on a started box: reset, close, then open again.
  c.connect();
  sim.clear();
  // Connecting an already started box tears the old connection down first: reset the channel,
  // close the device, then open again.
  c.vendor_box()->connect();
  auto journal = sim.journal();
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal[0], "VCI_ResetCAN(41, 0, 1) -> 1");
  EXPECT_EQ(journal[1], "VCI_CloseDevice(41, 0) -> 1");
  EXPECT_EQ(journal[2], "VCI_OpenDevice(41, 0, 0) -> 1");
}

// A connect that stopped after the device was opened (no channel initialised) leaves the
// device held; the next connect closes it before opening it again, so the library never
// holds two opens of one device.
TEST(VendorReconnect, DeviceOpenWithoutChannelIsClosedBeforeTheNextOpen) {
  // failing is scripted to return 0 on the first connect; close and open are the first two journal
  // lines the next connect must make.
  struct Case {
    bool vci;
    const char* failing;  // the call that stops the first connect
    const char* text;
    const char* close;  // the device close expected before the next open
    const char* open;
  };
  const std::vector<Case> cases = {
      {true, "VCI_InitCAN", "Init CAN1 failed!", "VCI_CloseDevice(41, 0) -> 1", "VCI_OpenDevice(41, 0, 0) -> 1"},
      {false, "ZCAN_InitCAN", "Init CAN1 failed!", "ZCAN_CloseDevice(dev) -> 1", "ZCAN_OpenDevice(41, 0, 0) -> dev"},
      {false, "ZCAN_SetAbitBaud", "Set CAN1 abit:1000000 failed!", "ZCAN_CloseDevice(dev) -> 1",
       "ZCAN_OpenDevice(41, 0, 0) -> dev"},
      {false, "ZCAN_SetCANFDStandard", "Set CAN1 ISO mode failed!", "ZCAN_CloseDevice(dev) -> 1",
       "ZCAN_OpenDevice(41, 0, 0) -> dev"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.failing);
    // Each case loads a fresh handle, resetting the journal and open-device count of the library
    // it uses.
    ZlgSim sim(k.vci ? kVciLib : kZcanLib);
    CANController c({.channel = 0, .mode = k.vci ? "CAN" : "CANFD"});
    auto* box = c.vendor_box();
    sim.script(k.failing, 0);
    EXPECT_EQ(error_text<CANConnectionError>([&] { box->connect(); }), k.text);
    // The failed connect leaves the device open and no channel: device_held true, channel_held
    // false, and the library counts one open device.
    EXPECT_TRUE(box->device_held());
    EXPECT_FALSE(box->channel_held());
    EXPECT_EQ(sim.open_devices(), 1);

    // Journal lines before this index belong to the failed connect; the next two must be the close
    // and the open.
    const std::size_t before = sim.journal().size();
    box->connect();
    EXPECT_TRUE(c.is_connected());
    const auto journal = sim.journal();
    ASSERT_GE(journal.size(), before + 2);
    // No channel to reset: the device close comes first, then the open.
    EXPECT_EQ(journal[before], k.close);
    EXPECT_EQ(journal[before + 1], k.open);
    // Still one open device after the reconnect, since the close came before the open; the final
    // close brings it to 0.
    EXPECT_EQ(sim.open_devices(), 1);
    c.close();
    EXPECT_EQ(sim.open_devices(), 0);
  }
}

// ---- Error texts with channel 0 and 1 -------------------------------------------------------

TEST(VendorErrors, EveryConnectFailureTextAndWhatCloseDoes) {
  TempDir windows_dir;
  link_library(windows_dir, "zlgcan_win", "zlgcan.dll", kZcanLib);
  // set names the function set: VCI on the VCI library, FD on the ZCAN library in CAN FD mode, WIN
  // on the ZCAN library through the Windows seam in CAN mode. close_calls lists, by name, the
  // calls expected after the failing one.
  struct Case {
    const char* set;  // "VCI", "FD" or "WIN"
    const char* function;
    long long result;
    const char* text;  // %d = channel + 1
    std::vector<std::string> close_calls;
  };
  // A failed open leaves nothing to close; a failure before the channel starts closes only the
  // device; a failed start resets the channel and then closes the device.
  const std::vector<Case> cases = {
      {"VCI", "VCI_OpenDevice", 0, "Open Device failed!", {}},
      {"VCI", "VCI_OpenDevice", -1, "Open Device failed!", {}},
      {"VCI", "VCI_InitCAN", 0, "Init CAN%d failed!", {"VCI_CloseDevice"}},
      {"VCI", "VCI_InitCAN", -1, "Init CAN%d failed!", {"VCI_CloseDevice"}},
      {"VCI", "VCI_StartCAN", 0, "Start CAN%d failed!", {"VCI_ResetCAN", "VCI_CloseDevice"}},
      {"VCI", "VCI_StartCAN", -1, "Start CAN%d failed!", {"VCI_ResetCAN", "VCI_CloseDevice"}},
      {"FD", "ZCAN_OpenDevice", 0, "Open Device failed!", {}},
      {"FD", "ZCAN_SetAbitBaud", 0, "Set CAN%d abit:1000000 failed!", {"ZCAN_CloseDevice"}},
      {"FD", "ZCAN_SetDbitBaud", 0, "Set CAN%d dbit:5000000 failed!", {"ZCAN_CloseDevice"}},
      {"FD", "ZCAN_SetCANFDStandard", 0, "Set CAN%d ISO mode failed!", {"ZCAN_CloseDevice"}},
      {"FD", "ZCAN_InitCAN", 0, "Init CAN%d failed!", {"ZCAN_CloseDevice"}},
      {"FD", "ZCAN_StartCAN", 0, "Start CAN%d failed!", {"ZCAN_ResetCAN", "ZCAN_CloseDevice"}},
      {"WIN", "ZCAN_OpenDevice", 0, "Open Device failed!", {}},
      {"WIN", "ZCAN_SetValue", 0, "Set CAN%d baud_rate:1000000 failed!", {"ZCAN_CloseDevice"}},
      {"WIN", "ZCAN_InitCAN", 0, "Init CAN%d failed!", {"ZCAN_CloseDevice"}},
      {"WIN", "ZCAN_StartCAN", 0, "Start CAN%d failed!", {"ZCAN_ResetCAN", "ZCAN_CloseDevice"}},
  };
  for (const Case& k : cases) {
    for (int channel : {0, 1}) {
      SCOPED_TRACE(std::string(k.set) + " " + k.function + " channel " + std::to_string(channel));
      const bool vci = std::string(k.set) == "VCI";
      const bool win = std::string(k.set) == "WIN";
      ZlgSim sim(vci ? kVciLib : kZcanLib);
      // WIN cases use mode CAN with the Windows seam, so the classic Windows file, linked to the
      // ZCAN library, is loaded.
      CANControllerOptions options{.channel = channel, .mode = vci || win ? "CAN" : "CANFD"};
      tavisk::CANControllerSeams seams;
      if (win) seams.vendor = {.os_name = "Windows", .base_folder = windows_dir.path};
      CANController c(options, seams);
      sim.script(k.function, k.result);
      std::string expected = k.text;
      // Replaces the first %d with channel + 1: "Init CAN%d failed!" on channel 1 becomes "Init
      // CAN2 failed!".
      if (auto at = expected.find("%d"); at != std::string::npos) {
        expected.replace(at, 2, std::to_string(channel + 1));
      }
      hand::testing::LogCapture logs;
      EXPECT_EQ(error_text<CANConnectionError>([&] { c.connect(); }), expected);
      EXPECT_THAT(logs.lines(), ::testing::Contains("hand.can_utils.tavisk - ERROR - Connection failed: " + expected));
      EXPECT_FALSE(c.is_connected());
      // The calls after the failing one are the close: nothing through an invalid handle.
      auto journal = sim.journal();
      // rfind with position 0 matches only at the start, so this finds the first line that is a
      // call of the failing function.
      auto failed = std::find_if(journal.begin(), journal.end(),
                                 [&](const std::string& l) { return l.rfind(std::string(k.function) + "(", 0) == 0; });
      ASSERT_NE(failed, journal.end());
      std::vector<std::string> after;
      for (auto it = failed + 1; it != journal.end(); ++it) {
        // Keeps each later call's name, the text before its first parenthesis, so arguments do not
        // enter the comparison.
        after.push_back(it->substr(0, it->find('(')));
      }
      EXPECT_EQ(after, k.close_calls);
      EXPECT_EQ(sim.open_devices(), 0);  // nothing left open by the failed connect
      // No journal line may hold "(null", the text a call through a null handle would show.
      for (const auto& line : journal) EXPECT_THAT(line, ::testing::Not(HasSubstr("(null")));
    }
  }
}

// ---- ZCAN function set ---------------------------------------------------------------------

TEST(ZcanCanfd, ConnectSequenceTrafficAndClose) {
  ZlgSim sim(kZcanLib);
  // Default mode is CAN FD; canfd_mode 1 is passed through to the box.
  CANController c({.canfd_mode = 1});
  EXPECT_EQ(c.box_type(), CAN_BOX_TYPE::ZHCX_FD);
  auto* box = c.vendor_box();
  EXPECT_FALSE(box->use_vci_api());
  EXPECT_EQ(box->mode(), "CANFD");
  EXPECT_EQ(box->dev_type(), 41);  // not mapped in CAN FD mode
  // On the CAN FD path the device type stays 41 and no device index is set.
  EXPECT_EQ(box->dev_idx(), std::nullopt);
  EXPECT_EQ(box->data_bitrate(), 5000000);
  c.connect();
  EXPECT_TRUE(c.is_connected());
  // The CAN FD connect sets the arbitration and data bit rates and the CAN FD standard before
  // InitCAN, then installs a filter from 0x0 to 0xFFFF on the returned channel and starts it last.
  EXPECT_THAT(sim.journal(),
              ElementsAre("ZCAN_OpenDevice(41, 0, 0) -> dev", "ZCAN_SetAbitBaud(dev, 0, 1000000) -> 1",
                          "ZCAN_SetDbitBaud(dev, 0, 5000000) -> 1", "ZCAN_SetCANFDStandard(dev, 0, 0) -> 1", kFdInit,
                          "ZCAN_ClearFilter(ch0) -> 1", "ZCAN_SetFilterMode(ch0, 0) -> 1",
                          "ZCAN_SetFilterStartID(ch0, 0x0) -> 1", "ZCAN_SetFilterEndID(ch0, 0xFFFF) -> 1",
                          "ZCAN_AckFilter(ch0) -> 1", "ZCAN_StartCAN(ch0) -> 1"));

  sim.clear();
  // An extended identifier with an 8-byte payload; the fd argument true still leaves one
  // ZCAN_Transmit call with an eight-byte record.
  c.send({{1, 2, 3, 4, 5, 6, 7, 8}}, 1, 1, {0x1234567}, true);
  c.test_send();
  // The ZCAN path accepts only exactly eight bytes; 3 and 20 are both refused before any call.
  for (std::size_t n : {3u, 20u}) {
    EXPECT_EQ(error_text<std::invalid_argument>([&] { c.send({Bytes(n, 1)}); }),
              "ZCAN frame data must be exactly 8 bytes, got " + std::to_string(n) + " bytes");
  }
  // Count 2 with one payload is refused, so the journal holds only the two sends above.
  EXPECT_THROW(c.send({Bytes(8, 1)}, 2, 0, {1, 2}), std::out_of_range);
  EXPECT_THAT(sim.journal(), ElementsAre("ZCAN_Transmit(ch0, [{transmit_type=0 eff=1 rtr=0 can_id=0x1234567 "
                                         "can_dlc=8 data=01 02 03 04 05 06 07 08}], 1) -> 1",
                                         "ZCAN_Transmit(ch0, [{transmit_type=0 eff=0 rtr=0 can_id=0x14 "
                                         "can_dlc=8 data=01 01 00 00 00 00 00 00}], 1) -> 1"));

  // Only classic frames are counted and fetched, also on a CAN FD channel.
  sim.clear();
  // An FD frame with 12 bytes waits alongside a classic one, but only classic frames are counted
  // and fetched, so the FD frame stays pending.
  sim.inject(0x300, Bytes(12, 7), 5, 0, /*fd=*/true);
  // A timestamp above 32 bits, so the check shows it reaches the result whole.
  sim.inject(0x7F1, {4, 5}, 123456789012, 0);
  EXPECT_THAT(c.receive(0.2), ElementsAre(RecvCanFrame{123456789012, 0x7F1, 2, 0, 0, {4, 5}}));
  EXPECT_EQ(sim.pending(), 1);
  // The count poll asks for type 0 and gets 1, and the receive asks for exactly that one.
  EXPECT_THAT(sim.journal(true),
              ElementsAre("ZCAN_GetReceiveNum(ch0, 0) -> 1", "ZCAN_Receive(ch0, capacity=1, wait=-1) -> 1"));

  sim.clear();
  c.close();
  c.close();
  EXPECT_THAT(sim.journal(), ElementsAre("ZCAN_ResetCAN(ch0) -> 1", "ZCAN_CloseDevice(dev) -> 1"));
}

TEST(ZcanCanfd, ReceiveRefusesMoreFramesThanAskedFor) {
  ZlgSim sim(kZcanLib);
  CANController c;
  c.connect();
  sim.inject(1, Bytes(8, 1));
  // Receive claims 5 frames for a buffer sized by the poll's count of 1, which is refused.
  sim.script("ZCAN_Receive", 5);
  EXPECT_EQ(error_text<std::out_of_range>([&] { c.receive(0.1); }), "ZCAN_Receive reported 5 frames for a buffer of 1");
}

TEST(ZcanCanfd, MinusOneFromTheLibraryIsAFailureNotAHugeCount) {
  // The vendor reports -1 for a missing device or a lost USB link; read as an unsigned
  // count it would ask for four thousand million records.
  ZlgSim sim(kZcanLib);
  CANController c;
  c.connect();
  // A -1 count yields an empty receive, with no buffer allocated from it.
  sim.script("ZCAN_GetReceiveNum", -1);
  EXPECT_TRUE(c.receive(0.05).empty());
  sim.inject(1, Bytes(8, 1));
  sim.script("ZCAN_Receive", -1);
  EXPECT_TRUE(c.receive(0.05).empty());
  // Both 0 and -1 from transmit mean no frame sent, giving the same "0 of 1" error text.
  for (long long result : {0LL, -1LL}) {
    sim.script("ZCAN_Transmit", result);
    EXPECT_EQ(error_text<std::runtime_error>([&] { c.send({Bytes(8, 1)}); }),
              "ZCAN_Transmit failed: 0 of 1 frames sent");
  }
}

TEST(ZcanWindowsClassic, SequenceThroughTheSystemSeam) {
  TempDir dir;
  link_library(dir, "zlgcan_win", "zlgcan.dll", kZcanLib);
  ZlgSim sim(kZcanLib);
  hand::testing::LogCapture logs;
  // Each channel uses a fresh controller after a reset, so each journal holds one connect.
  for (int channel : {0, 1}) {
    sim.clear();
    // Box kind ZLG_CAN_EU under the Windows seam; canfd_mode 1 is set, yet the journal shows a
    // classic init (can_type=0).
    CANController c({.box_type = CAN_BOX_TYPE::ZLG_CAN_EU, .channel = channel, .canfd_mode = 1},
                    {.vendor = {.os_name = "Windows", .base_folder = dir.path}});
    // With no device type given, this box kind is mapped to 4 on the Windows classic path.
    EXPECT_EQ(c.vendor_box()->dev_type(), 4);  // default device type mapped on this path
    c.connect();
    const std::string n = std::to_string(channel);
    // The Windows classic connect sets the bit rate as the text value "<channel>/baud_rate"
    // through ZCAN_SetValue, then inits and starts the channel; InitCAN returns chN for channel N.
    EXPECT_THAT(sim.journal(), ElementsAre("ZCAN_OpenDevice(4, 0, 0) -> dev",
                                           "ZCAN_SetValue(dev, \"" + n + "/baud_rate\", \"1000000\") -> 1",
                                           "ZCAN_InitCAN(dev, " + n +
                                               ", {can_type=0 can.mode=0 acc_code=0x0 acc_mask=0xFFFFFFFF "
                                               "reserved=0 filter=0 timing0=0 timing1=0}) -> ch" +
                                               n,
                                           "ZCAN_StartCAN(ch" + n + ") -> 1"));
    c.close();
  }
  EXPECT_THAT(logs.messages("hand.can_utils.tavisk"),
              ::testing::Contains("Using " + (dir.path / "zlgcan_win/zlgcan.dll").string() + " for CAN mode"));
  // A given device type passes unchanged.
  CANController other({.dev_type = 21, .mode = "CAN"}, {.vendor = {.os_name = "Windows", .base_folder = dir.path}});
  EXPECT_EQ(other.vendor_box()->dev_type(), 21);
}

// ---- Payload lengths and received fields ----------------------------------------------------

// Each function set's frame record holds eight data bytes: a classic (VCI) frame takes 0 to 8 of
// them, a ZCAN frame exactly 8. One byte more is refused before the library is called, never
// written past the record's data into the library.
TEST(VendorTraffic, PayloadLengthsAtTheBoundOfEachFunctionSet) {
  struct Case {
    const char* set;
    std::size_t length;
    std::string sent;   // what the journal line of an accepted payload holds; empty: refused
    std::string error;  // the refusal's text
  };
  // Accepted VCI lengths 0, 1 and 8 show DataLen and the zero-padded eight data bytes; 9 is
  // refused. ZCAN accepts only 8 and refuses 7 and 9.
  const std::vector<Case> cases = {
      {"VCI", 0, "DataLen=0 Data=00 00 00 00 00 00 00 00 ", ""},
      {"VCI", 1, "DataLen=1 Data=A5 00 00 00 00 00 00 00 ", ""},
      {"VCI", 8, "DataLen=8 Data=A5 A5 A5 A5 A5 A5 A5 A5 ", ""},
      {"VCI", 9, "", "CAN mode only supports up to 8 bytes, got 9 bytes"},
      {"ZCAN", 7, "", "ZCAN frame data must be exactly 8 bytes, got 7 bytes"},
      {"ZCAN", 8, "can_dlc=8 data=A5 A5 A5 A5 A5 A5 A5 A5}", ""},
      {"ZCAN", 9, "", "ZCAN frame data must be exactly 8 bytes, got 9 bytes"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.set) + ", " + std::to_string(k.length) + " bytes");
    const bool vci = std::string(k.set) == "VCI";
    ZlgSim sim(vci ? kVciLib : kZcanLib);
    CANController c(vci ? CANControllerOptions{.mode = "CAN"} : CANControllerOptions{});
    c.connect();
    sim.clear();
    // error_text returns "<no error>" when the send is accepted, so one call covers both kinds of
    // case.
    const std::string error = error_text<std::invalid_argument>([&] { c.send({Bytes(k.length, 0xA5)}); });
    const auto journal = sim.journal();
    if (k.sent.empty()) {
      EXPECT_EQ(error, k.error);
      // The streamed message is built only when the check fails, so front() is read only on a
      // non-empty journal.
      EXPECT_TRUE(journal.empty()) << journal.front();
    } else {
      EXPECT_EQ(error, "<no error>");
      ASSERT_EQ(journal.size(), 1u);
      EXPECT_THAT(journal[0], HasSubstr(k.sent));
    }
  }
}

// A received frame keeps its identifier width, remote flag and length code on either function
// set; its data are the record's eight data bytes at most, whatever length code the library
// reports.
TEST(VendorTraffic, ReceivedFramesKeepTheirFieldsOnEitherFunctionSet) {
  for (bool vci : {true, false}) {
    SCOPED_TRACE(vci ? "VCI" : "ZCAN");
    ZlgSim sim(vci ? kVciLib : kZcanLib);
    CANController c(vci ? CANControllerOptions{.mode = "CAN"} : CANControllerOptions{});
    c.connect();
    // The same three frames go to each function set: extended identifier with three bytes, length
    // code 12 over eight bytes, and length code 15 with no bytes.
    sim.inject(0x1ABCDEF, {1, 2, 3}, 11, /*eff=*/1);
    sim.inject(0x7F1, {1, 2, 3, 4, 5, 6, 7, 8}, 12, 0, false, /*dlc=*/12);
    sim.inject(0x10, {}, 13, 0, false, /*dlc=*/15);
    // Length code 15 with no bytes yields the record's eight zero bytes; the length code is kept
    // as reported.
    EXPECT_THAT(c.receive(0.5), ElementsAre(RecvCanFrame{11, 0x1ABCDEF, 3, 1, 0, {1, 2, 3}},
                                            RecvCanFrame{12, 0x7F1, 12, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}},
                                            RecvCanFrame{13, 0x10, 15, 0, 0, Bytes(8, 0)}));
    // All three frames were fetched, so nothing remains pending.
    EXPECT_EQ(sim.pending(), 0);
  }
}

// ---- Batches sent in part ------------------------------------------------------------------

// A batch goes to the library in one transmit call, which may send only its first frames (a
// full transmit buffer, a bus gone quiet): the send fails and names how many of the batch went
// out, on either function set. A batch sent whole, or an empty one, is no failure.
TEST(VendorTraffic, ABatchSentInPartFailsNamingHowManyFramesWentOut) {
  struct FunctionSet {
    const char* name;
    fs::path library;
    CANControllerOptions options;
    std::string transmit;
  };
  const std::vector<FunctionSet> sets = {{"VCI", kVciLib, {.mode = "CAN"}, "VCI_Transmit"},
                                         {"ZCAN", kZcanLib, {}, "ZCAN_Transmit"}};
  struct Case {
    int frames;                       // the batch's length
    // result unset means nothing is scripted and the library returns its own answer, which the
    // expected error shows is every frame sent.
    std::optional<long long> result;  // the library's answer; none: its own (every frame sent)
    std::optional<int> sent;          // the count that the error names; none: no error
  };
  // A partial count is named in the error; -1 is named as 0; 3 of 3, the unscripted answer and an
  // empty batch give no error.
  const std::vector<Case> cases = {{3, 0, 0},
                                   {3, 1, 1},
                                   {3, 2, 2},
                                   {3, -1, 0},
                                   {3, 3, std::nullopt},
                                   {3, std::nullopt, std::nullopt},
                                   {0, std::nullopt, std::nullopt}};
  for (const FunctionSet& set : sets) {
    ZlgSim sim(set.library);
    // One connection serves every case of a set; after all cases, including failed sends, it is
    // still connected.
    CANController c(set.options);
    c.connect();
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(set.name) + " batch of " + std::to_string(k.frames) + ", library answers " +
                   (k.result ? std::to_string(*k.result) : "its own"));
      sim.clear();
      if (k.result) sim.script(set.transmit.c_str(), *k.result);
      // The batch holds frames copies of eight 0x5A bytes; the three identifiers cover the longest
      // batch, and the empty batch reads none.
      const std::vector<Bytes> batch(static_cast<std::size_t>(k.frames), Bytes(8, 0x5A));
      const std::vector<std::uint32_t> ids = {0x10, 0x11, 0x12};
      const std::string expected = k.sent ? set.transmit + " failed: " + std::to_string(*k.sent) + " of " +
                                                std::to_string(k.frames) + " frames sent"
                                          : "<no error>";
      EXPECT_EQ(error_text<std::runtime_error>([&] { c.send(batch, k.frames, 0, ids); }), expected);
      // The whole batch went to the library in one call.
      const auto journal = sim.journal();
      ASSERT_EQ(journal.size(), 1u);
      EXPECT_EQ(journal[0].rfind(set.transmit + "(", 0), 0u) << journal[0];
      // The count argument of the single call equals the batch length, so a batch is never split
      // into several calls.
      EXPECT_THAT(journal[0], HasSubstr("], " + std::to_string(k.frames) + ") -> ")) << journal[0];
    }
    EXPECT_TRUE(c.is_connected());
  }
}

// ---- Not connected, quiet bus, release -----------------------------------------------------

TEST(VendorTraffic, NotConnectedRaisesWithoutTouchingTheLibrary) {
  ZlgSim sim(kZcanLib);
  CANController c;
  // Sending, the fixed test send and receiving on a never-connected controller each throw the same
  // text.
  for (auto call : std::vector<std::function<void()>>{[&] { c.send({Bytes(8, 0)}); }, [&] { c.test_send(); },
                                                      [&] { c.receive(0.01); }}) {
    EXPECT_EQ(error_text<CANConnectionError>(call), "CAN bus is not connected");
  }
  // Closing a box never connected calls nothing, not even a count poll.
  c.close();
  EXPECT_TRUE(sim.journal(true).empty());
}

TEST(VendorTraffic, QuietBusReceiveHonoursItsTimeout) {
  ZlgSim sim(kVciLib);
  CANController c({.mode = "CAN"});
  c.connect();
  const hand::testing::StallMeter meter;
  // Timeout 0 asks once and returns; 0.2 s waits at least that long on a bus with no frames.
  for (double timeout : {0.0, 0.2}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.receive(timeout).empty());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, timeout);
    // The allowance is the timeout plus 2 s, so 2200 ms for 0.2 s, given to the meter as the idle
    // figure.
    const auto idle = std::chrono::milliseconds(static_cast<int>(timeout * 1000)) + std::chrono::seconds(2);
    EXPECT_LT(took, std::chrono::duration<double>(meter.limit(idle, start)).count());
  }
  // It polls, with pauses: far fewer count requests than a spinning loop would make.
  const auto polls = sim.journal(true).size();
  EXPECT_GE(polls, 2u);
  EXPECT_LT(polls, 1000u);
}

TEST(VendorTraffic, LongInfiniteAndNanTimeoutsAreHonoured) {
  ZlgSim sim(kZcanLib);
  CANController c;
  c.connect();
  // A time-out too long for the clock waits like none: until frames come.
  for (double timeout : {1e12, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    std::thread injector([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      sim.inject(0x66, Bytes(8, 4), 7);
    });
    EXPECT_THAT(c.receive(timeout), ElementsAre(RecvCanFrame{7, 0x66, 8, 0, 0, Bytes(8, 4)}));
    injector.join();
  }
  // A time-out that is not a number asks once, like zero.
  const hand::testing::StallMeter meter;
  const auto start = std::chrono::steady_clock::now();
  // A NaN timeout returns empty within the meter's bound for 2 s, as a zero timeout would.
  EXPECT_TRUE(c.receive(std::numeric_limits<double>::quiet_NaN()).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, meter.limit(std::chrono::seconds(2), start));
}

TEST(VendorTraffic, WaitingReceiveGetsFramesOrIsReleasedByClose) {
  ZlgSim sim(kZcanLib);
  CANController c;
  c.connect();
  // The frame arrives 50 ms after the receive without a time-out begins waiting; it must be
  // returned.
  std::thread injector([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.inject(0x55, Bytes(8, 3), 9);
  });
  EXPECT_THAT(c.receive(), ElementsAre(RecvCanFrame{9, 0x55, 8, 0, 0, Bytes(8, 3)}));
  injector.join();

  // A receive without a time-out ends only when the box is closed: it returns nothing, after the
  // close began. How soon the released thread runs again is up to the machine's load (0.8 s seen
  // with four copies beside four busy loops under TSan); a receive that the close did not release
  // would wait for ever, far beyond the 30 s given here.
  std::atomic<bool> closing{false};
  // released carries whether closing was already true when the receive returned.
  std::promise<bool> released;  // whether the close had begun when the receive returned
  std::thread receiver([&] {
    EXPECT_TRUE(c.receive().empty());
    released.set_value(closing.load());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // closing is set before the close starts, so a true value proves the receive returned after the
  // close began.
  closing = true;
  c.close();
  auto done = released.get_future();
  // Bounds the wait so a receive the close never released fails the test instead of hanging it.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the close did not release it";
  EXPECT_TRUE(done.get()) << "the receive returned before the close";
  receiver.join();
}

// A receive that waits polls every millisecond: a frame that arrives while it waits is returned
// within milliseconds, on either function set. Each round injects its frame once the receive has
// polled (it waits), and bounds the time from the frame's arrival to the receive's return by the
// idle figure plus what the load took meanwhile.
TEST(VendorTraffic, AWaitingReceiveReturnsAFrameSoonAfterItArrives) {
  using clock = std::chrono::steady_clock;
  for (bool vci : {true, false}) {
    SCOPED_TRACE(vci ? "VCI" : "ZCAN");
    ZlgSim sim(vci ? kVciLib : kZcanLib);
    CANController c(vci ? CANControllerOptions{.mode = "CAN"} : CANControllerOptions{});
    c.connect();
    const hand::testing::StallMeter meter;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      sim.clear();
      // arrived carries the moment the injector saw the receive's first poll, which is just before
      // it injects.
      std::promise<clock::time_point> arrived;
      std::thread injector([&] {
        const auto deadline = clock::now() + std::chrono::seconds(10);
        while (sim.journal(true).empty() && clock::now() < deadline) std::this_thread::yield();
        arrived.set_value(clock::now());
        sim.inject(0x21, {static_cast<std::uint8_t>(round)}, 1);
      });
      const auto frames = c.receive(30.0);
      const auto returned = clock::now();
      injector.join();
      const auto at = arrived.get_future().get();
      EXPECT_THAT(frames, ElementsAre(RecvCanFrame{1, 0x21, 1, 0, 0, {static_cast<std::uint8_t>(round)}}));
      // The time from arrival to return must stay within the meter's bound built from a 200 ms
      // idle figure.
      EXPECT_LT(returned - at, meter.limit(std::chrono::milliseconds(200), at, returned))
          << std::chrono::duration<double>(returned - at).count() << " s after the frame arrived";
    }
  }
}

// A close releases a receive that waits without a time-out also when the box is connected again
// at once: the receive returns nothing, and a frame that arrives on the new connection stays for
// the next receive. (Rounds, since a waiting receive that the close did not release might still
// poll just between the close and the connect.)
TEST(VendorTraffic, ACloseReleasesAWaitingReceiveThoughTheBoxIsConnectedAgain) {
  using clock = std::chrono::steady_clock;
  ZlgSim sim(kZcanLib);
  CANController c;
  c.connect();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    sim.clear();
    std::promise<std::vector<RecvCanFrame>> received;
    // The receive without a time-out runs on its own thread; the main thread waits for its first
    // poll, so it is known to be waiting before the close.
    std::thread receiver([&] { received.set_value(c.receive()); });
    const auto deadline = clock::now() + std::chrono::seconds(10);
    while (sim.journal(true).empty() && clock::now() < deadline) std::this_thread::yield();
    ASSERT_FALSE(sim.journal(true).empty()) << "the receive never polled";
    // Close and connect at once: the waiting receive must still end, with nothing, instead of
    // polling the new connection.
    c.close();
    c.connect();
    sim.inject(0x31, Bytes(8, 6), 2);
    auto done = received.get_future();
    // If the receive has not ended, a second close releases it so the join below cannot hang.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      c.close();  // a receive still waiting takes the frame or is released now
      receiver.join();
      FAIL() << "the close did not release the waiting receive";
    }
    receiver.join();
    EXPECT_TRUE(done.get().empty());
    // The frame injected on the new connection was not taken by the released receive, so it is
    // still pending and the next receive gets it.
    EXPECT_EQ(sim.pending(), 1);
    EXPECT_THAT(c.receive(1.0), ElementsAre(RecvCanFrame{2, 0x31, 8, 0, 0, Bytes(8, 6)}));
  }
}

TEST(VendorTraffic, SenderAndReceiverThreadsShareOneBox) {
  ZlgSim sim(kVciLib);
  CANController c({.mode = "CAN"});
  c.connect();
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  // The receiver polls with 10 ms receives and totals the frames while sends, injects and
  // is_connected reads run on other threads against the same box.
  std::thread receiver([&] {
    while (!stop.load()) received += static_cast<int>(c.receive(0.01).size());
  });
  std::thread reader([&] {
    while (!stop.load()) (void)c.is_connected();
  });
  // Each round sends one frame and injects one for the receiver, so 200 injected frames should all
  // be received.
  for (int i = 0; i < 200; ++i) {
    c.send({{static_cast<std::uint8_t>(i)}}, 1, 0, {0x100});
    sim.inject(0x101, {static_cast<std::uint8_t>(i)});
  }
  // Waits at most 10 s for all 200; the exact count is checked after both threads stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (received.load() < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  receiver.join();
  reader.join();
  EXPECT_EQ(received.load(), 200);
  c.close();
}

// ---- Controller option mapping for vendor boxes ------------------------------------------

TEST(VendorOptions, BoxKindsAndWhatTheVendorBoxReceives) {
  struct Case {
    const char* what;
    CANControllerOptions options;
    CAN_BOX_TYPE kind;
    std::string mode;
    int channel;
    int canfd_mode;
  };
  // Any mode text other than canfd in any letter case gives CAN; a text channel becomes 0; a given
  // classic kind is kept; can_box_type_from_value(0) gives ZHCX in CAN mode; SLCAN options leave
  // the vendor box unchanged.
  const std::vector<Case> cases = {
      {"no options", {}, CAN_BOX_TYPE::ZHCX_FD, "CANFD", 0, 0},
      {"integer channel and CAN", {.channel = 3, .mode = "CAN"}, CAN_BOX_TYPE::ZLG_CANII, "CAN", 3, 0},
      {"any other mode text", {.channel = 1, .mode = "classic"}, CAN_BOX_TYPE::ZLG_CANII, "CAN", 1, 0},
      {"lower-case canfd", {.mode = "canfd"}, CAN_BOX_TYPE::ZHCX_FD, "CANFD", 0, 0},
      {"mixed-case CanFd", {.canfd_mode = 1, .mode = "CanFd"}, CAN_BOX_TYPE::ZHCX_FD, "CANFD", 0, 1},
      {"vendor kind with a text channel",
       {.box_type = CAN_BOX_TYPE::ZLG_CANII, .channel = "COM3"},
       CAN_BOX_TYPE::ZLG_CANII,
       "CAN",
       0,
       0},
      {"every classic kind builds the same box",
       {.box_type = CAN_BOX_TYPE::WIFI2CAN, .channel = 2},
       CAN_BOX_TYPE::WIFI2CAN,
       "CAN",
       2,
       0},
      {"kind from integer 0", {.box_type = tavisk::can_box_type_from_value(0)}, CAN_BOX_TYPE::ZHCX, "CAN", 0, 0},
      {"SLCAN-only options play no part",
       {.dev_index = 5, .mode = "CAN", .tty_baudrate = 9600, .slcan_backend = "serial", .enable_feedback = false},
       CAN_BOX_TYPE::ZLG_CANII,
       "CAN",
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CANController controller(c.options);
    EXPECT_EQ(controller.box_type(), c.kind);
    // Every case builds a vendor box and no SLCAN box.
    ASSERT_NE(controller.vendor_box(), nullptr);
    EXPECT_EQ(controller.slcan_box(), nullptr);
    const auto& box = *controller.vendor_box();
    EXPECT_EQ(box.mode(), c.mode);
    EXPECT_EQ(box.channel(), c.channel);
    EXPECT_EQ(box.canfd_mode(), c.canfd_mode);
    // Across these cases the device type stays 41 and the rates stay 1 Mbps arbitration and 5 Mbps
    // data, whatever canfd_mode is set to.
    EXPECT_EQ(box.dev_type(), 41);
    EXPECT_EQ(box.arbitration_bitrate(), 1000000);
    EXPECT_EQ(box.data_bitrate(), 5000000);  // whatever canfd_mode is
    // The loaded library follows the resolved mode: the VCI file for CAN, the ZCAN file otherwise.
    EXPECT_EQ(box.library().path, c.mode == "CAN" ? kVciLib : kZcanLib);
    EXPECT_FALSE(controller.is_connected());
  }
  // The vendor box's own default data bit rate.
  EXPECT_EQ(tavisk::detail::ZLGCanBox().data_bitrate(), 1000000);
}

TEST(VendorSetUp, FilterIgnoresResultsAndClassicModeSkipsCanFdSteps) {
  {
    ZlgSim sim(kZcanLib);
    CANController c;
    c.connect();
    sim.clear();
    // Every filter step is scripted to return 0; set_filter ignores those results and still makes
    // all five calls in order with the given range.
    for (const char* f :
         {"ZCAN_ClearFilter", "ZCAN_SetFilterMode", "ZCAN_SetFilterStartID", "ZCAN_SetFilterEndID", "ZCAN_AckFilter"}) {
      sim.script(f, 0);
    }
    EXPECT_NO_THROW(c.vendor_box()->set_filter(0x100, 0x200));
    EXPECT_THAT(sim.journal(), ElementsAre("ZCAN_ClearFilter(ch0) -> 0", "ZCAN_SetFilterMode(ch0, 0) -> 0",
                                           "ZCAN_SetFilterStartID(ch0, 0x100) -> 0",
                                           "ZCAN_SetFilterEndID(ch0, 0x200) -> 0", "ZCAN_AckFilter(ch0) -> 0"));
  }
  ZlgSim sim(kVciLib);
  CANController c({.mode = "CAN"});
  c.connect();
  sim.clear();
  // On the VCI set the CAN FD mode and filter steps make no library call, not even a count poll.
  c.vendor_box()->set_fdmode();
  c.vendor_box()->set_filter();
  EXPECT_TRUE(sim.journal(true).empty());
}
