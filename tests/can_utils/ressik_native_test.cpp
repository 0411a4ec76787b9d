// SLCANCore end to end: the binding loads our libgristen.so from its own folder (the normal
// search), and the library drives the simulated SLCAN adapter over a pseudo-terminal.
// Also: concurrent first constructions, and the library's own error paths.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string_view>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/ressik.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace detail = hand::can_utils::slcan::ressik::detail;
using hand::can_utils::slcan::DriverFrame;
using hand::can_utils::slcan::DriverOptions;
using hand::can_utils::slcan::ressik::SLCANCore;
using hand::sim::SimCanFrame;
using hand::sim::SlcanAdapter;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------
// Several threads building the first SLCANCore at the same moment load the library once.

TEST(RessikConcurrentLoad, FirstConstructionsOnSeveralThreadsLoadOnce) {
  ASSERT_FALSE(detail::slcan_dll_loaded()) << "run each case in its own process (ctest)";
  const std::string prefix = "hand.can_utils.slcan.ressik - INFO - 已加载 gristen: ";
  hand::testing::LogCapture logs;
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::future<const detail::GristenLibrary*>> results;
  for (int i = 0; i < kThreads; ++i) {
    results.push_back(std::async(std::launch::async, [&start] {
      start.arrive_and_wait();
      SLCANCore core(DriverOptions{.port = "/dev/null"});
      return &detail::load_slcan_dll();
    }));
  }
  std::set<const detail::GristenLibrary*> libraries;
  for (auto& r : results) libraries.insert(r.get());
  EXPECT_EQ(libraries.size(), 1u);
  std::vector<std::string> loaded;
  for (const auto& line : logs.lines()) {
    if (line.starts_with(prefix)) loaded.push_back(line);
  }
  EXPECT_EQ(loaded, std::vector<std::string>{prefix + (detail::module_dir() / "libgristen.so").string()});
}

// ---------------------------------------------------------------------------------------
// Against the simulated adapter.

class RessikNative : public ::testing::Test {
 protected:
  DriverOptions options(std::optional<int> data_bitrate = 2000000) const {
    return DriverOptions{.port = adapter_.device_path(),
                         .tty_baudrate = 921600,
                         .arbitration_bitrate = 1000000,
                         .data_bitrate = data_bitrate,
                         .enable_feedback = true};
  }

  // Number of frame lines among the host's lines.
  static std::size_t frame_lines(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const auto& l : lines) {
      if (!l.empty() && std::string_view("tTrRdDbB").find(l.front()) != std::string_view::npos) ++n;
    }
    return n;
  }

  // Waits until the adapter has got `count` frame lines from the host (the predicate runs
  // under the adapter's lock, so it only looks at the lines it is given).
  std::vector<SimCanFrame> frames_at_adapter(std::size_t count) const {
    const bool ok =
        adapter_.wait_until([&](const std::vector<std::string>& lines) { return frame_lines(lines) >= count; }, 10s);
    EXPECT_TRUE(ok) << "the adapter got " << frame_lines(adapter_.commands()) << " frame lines";
    std::vector<SimCanFrame> frames;
    for (const auto& line : adapter_.commands()) {
      if (auto f = hand::sim::decode_frame_line(line)) frames.push_back(*f);
    }
    return frames;
  }

  // Waits until the host's last line closed the adapter's channel ("C").
  bool channel_closed() const {
    return adapter_.wait_until(
        [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back() == "C"; }, 10s);
  }

  SlcanAdapter adapter_;
};

TEST_F(RessikNative, ConnectsSendsAndReceivesThroughOurLibrary) {
  SLCANCore core(options());
  // The normal search found our library in the binding's own folder.
  EXPECT_EQ(detail::load_slcan_dll().path, detail::module_dir() / "libgristen.so");
  EXPECT_FALSE(core.is_connected());
  core.connect();
  EXPECT_TRUE(core.is_connected());
  EXPECT_TRUE(adapter_.channel_open());
  // The bit rates reached the adapter: 1 Mbit/s nominal ("S8"), 2 Mbit/s data ("Y2").
  EXPECT_THAT(adapter_.commands(), ::testing::IsSupersetOf({"S8", "Y2"}));

  const std::vector<std::uint8_t> classic{0x01, 0x02, 0x03};
  std::vector<std::uint8_t> fd(20);
  for (std::size_t i = 0; i < fd.size(); ++i) fd[i] = static_cast<std::uint8_t>(0xF0 - i);
  core.send_frame(0x123, classic);
  core.send_frame(0x7F0, fd, false, false, true, true);
  core.send_frame(0x1ABCDE, classic, true);
  const auto sent = frames_at_adapter(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (SimCanFrame{.can_id = 0x123, .data = classic}));
  EXPECT_EQ(sent[1], (SimCanFrame{.can_id = 0x7F0, .data = fd, .is_fd = true, .brs = true}));
  EXPECT_EQ(sent[2], (SimCanFrame{.can_id = 0x1ABCDE, .data = classic, .extended = true}));

  // Frames from the adapter: a classic extended one and a CAN FD one.
  const auto before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  adapter_.send_frame(SimCanFrame{.can_id = 0x1F000001, .data = {0xAA, 0x55}, .extended = true});
  adapter_.send_frame(SimCanFrame{.can_id = 0x7F1, .data = fd, .is_fd = true, .brs = true});
  const auto first = core.receive_frame(10.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->can_id, 0x1F000001u);
  EXPECT_EQ(first->eff, 1);
  EXPECT_EQ(first->rtr, 0);
  EXPECT_EQ(first->can_dlc, 2);
  EXPECT_EQ(first->data, (std::vector<std::uint8_t>{0xAA, 0x55}));
  EXPECT_GE(first->timestamp, before_ms);  // our library stamps wall-clock milliseconds
  const auto second = core.receive_frame();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->can_id, 0x7F1u);
  EXPECT_EQ(second->eff, 0);
  EXPECT_EQ(second->can_dlc, 11);  // 20 bytes
  EXPECT_EQ(second->data, fd);
  EXPECT_FALSE(second->is_fd);  // the binding carries no CAN FD flags
  // Nothing more: a short time-out returns none.
  EXPECT_EQ(core.receive_frame(0.05), std::nullopt);
  EXPECT_EQ(core.receive_frame(0.0), std::nullopt);

  core.disconnect();
  EXPECT_FALSE(core.is_connected());
  EXPECT_TRUE(channel_closed());
  // The handle serves a second connection.
  core.connect();
  core.send_frame(0x55, classic);
  EXPECT_EQ(frames_at_adapter(4).back(), (SimCanFrame{.can_id = 0x55, .data = classic}));
}

TEST_F(RessikNative, SendAndBlockingReceiveRunAtOnceOnOneHandle) {
  // The adapter answers every frame it gets with a frame of identifier + 1.
  adapter_.set_frame_handler([this](const SimCanFrame& f) {
    SimCanFrame reply = f;
    reply.can_id = f.can_id + 1;
    adapter_.send_frame(reply);
  });
  SLCANCore core(options());
  core.connect();
  constexpr int kFrames = 200;
  std::vector<std::uint32_t> received;
  std::promise<void> done;
  std::thread receiver([&] {
    while (static_cast<int>(received.size()) < kFrames) {
      const auto frame = core.receive_frame();  // waits inside the library
      if (!frame) break;                        // released by disconnect
      received.push_back(frame->can_id);
    }
    done.set_value();
  });
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      const std::vector<std::uint8_t> data{static_cast<std::uint8_t>(i), 0x11, 0x22};
      core.send_frame(static_cast<std::uint32_t>(0x100 + 2 * i), data, false, false, i % 2 == 1, i % 4 == 1);
    }
  });
  sender.join();
  // Every reply must arrive; a receiver still waiting after that is released by disconnect.
  if (done.get_future().wait_for(30s) != std::future_status::ready) core.disconnect();
  receiver.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(received[i], static_cast<std::uint32_t>(0x101 + 2 * i));
  core.disconnect();
}

TEST_F(RessikNative, DisconnectReleasesABlockedReceive) {
  SLCANCore core(options(std::nullopt));
  core.connect();
  // No time-out (-1.0 for the library), and any other negative time-out, which our library
  // reads the same way: both wait for a frame or the disconnect.
  const std::vector<std::optional<double>> timeouts{std::nullopt, -0.5};
  std::vector<std::future<std::optional<DriverFrame>>> got;
  for (const auto timeout : timeouts) {
    got.push_back(std::async(std::launch::async, [&core, timeout] { return core.receive_frame(timeout); }));
  }
  // They really wait while connected ...
  std::this_thread::sleep_for(200ms);
  for (auto& g : got) EXPECT_EQ(g.wait_for(0ms), std::future_status::timeout);
  // ... and disconnect releases them promptly.
  const auto t0 = std::chrono::steady_clock::now();
  core.disconnect();
  for (auto& g : got) {
    ASSERT_EQ(g.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(g.get(), std::nullopt);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Without a connection a receive without time-out returns at once.
  EXPECT_EQ(core.receive_frame(), std::nullopt);
}

TEST_F(RessikNative, LibraryFailuresArriveAsRuntimeErrorsWithItsText) {
  {
    SLCANCore core(DriverOptions{.port = "/dev/no-such-adapter", .timeout = 0.2});
    try {
      core.connect();
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to connect: "));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("/dev/no-such-adapter"));
    }
    EXPECT_FALSE(core.is_connected());
  }
  // A reply that comes after its time-out returns the send without an error: the time-out is
  // long, so that a loaded machine that holds the adapter's reply up still has the refusal heard.
  DriverOptions patient = options();
  patient.timeout = 30.0;
  SLCANCore core(patient);
  const std::vector<std::uint8_t> data{1, 2};
  try {
    core.send_frame(0x10, data);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CAN adapter is not open");
  }
  core.connect();
  // The protocol driver's checks reach the caller with their texts.
  const std::vector<std::uint8_t> nine(9);
  try {
    core.send_frame(0x10, nine);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CAN frame data length cannot exceed 8 bytes");
  }
  EXPECT_THROW(core.send_frame(0x800, data), std::runtime_error);
  // An adapter error code for a frame fails the send.
  adapter_.set_reply("t", std::string("#4"));
  EXPECT_THROW(core.send_frame(0x10, data), std::runtime_error);
  core.disconnect();
}

// The library's own argument checks, called directly through the loaded functions.
TEST_F(RessikNative, LibraryRefusesBadArgumentsAndKeepsTheErrorPerThread) {
  const auto& dll = detail::load_slcan_dll();
  EXPECT_EQ(dll.slcan_create(nullptr, 115200, 500000, -1, 1.0, 1), nullptr);
  EXPECT_STREQ(dll.slcan_last_error(), "slcan_create: the port name is NULL");
  EXPECT_EQ(dll.slcan_create("/dev/x", 115200, 500000, -2, 1.0, 1), nullptr);
  EXPECT_EQ(dll.slcan_create("/dev/x", 0, 500000, -1, 1.0, 1), nullptr);
  EXPECT_EQ(dll.slcan_create("/dev/x", 115200, 500000, -1, -1.0, 1), nullptr);
  EXPECT_EQ(dll.slcan_connect(nullptr), -1);
  EXPECT_STREQ(dll.slcan_last_error(), "slcan_connect: the handle is NULL");
  EXPECT_EQ(dll.slcan_send_frame(nullptr, 1, nullptr, 0, 0, 0, 0, 0), -1);
  EXPECT_EQ(dll.slcan_is_connected(nullptr), 0);
  dll.slcan_disconnect(nullptr);
  dll.slcan_destroy(nullptr);
  std::int64_t ts = 0;
  std::uint32_t id = 0;
  int v = 0;
  std::uint8_t buf[64];
  EXPECT_EQ(dll.slcan_receive_frame(nullptr, 0.0, &ts, &id, &v, &v, &v, buf, 64, &v, &v, &v, &v), -1);
  EXPECT_STREQ(dll.slcan_last_error(), "slcan_receive_frame: the handle is NULL");

  void* h = dll.slcan_create(adapter_.device_path().c_str(), 115200, 500000, -1, 1.0, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(dll.slcan_connect(h), 0);
  EXPECT_EQ(dll.slcan_send_frame(h, 1, nullptr, 3, 0, 0, 0, 0), -1);
  EXPECT_EQ(dll.slcan_send_frame(h, 1, buf, -1, 0, 0, 0, 0), -1);
  EXPECT_EQ(dll.slcan_receive_frame(h, 0.0, &ts, &id, &v, &v, &v, nullptr, 64, &v, &v, &v, &v), -1);
  // An empty frame needs no data pointer; out pointers may be NULL.
  EXPECT_EQ(dll.slcan_send_frame(h, 0x42, nullptr, 0, 0, 0, 0, 0), 0);
  adapter_.send_frame(SimCanFrame{.can_id = 0x43, .data = {7}});
  EXPECT_EQ(dll.slcan_receive_frame(h, 10.0, nullptr, &id, nullptr, nullptr, nullptr, buf, 64, nullptr, nullptr,
                                    nullptr, nullptr),
            1);
  EXPECT_EQ(id, 0x43u);

  // The last error is per thread: a failure here is not seen on another thread.
  EXPECT_EQ(dll.slcan_connect(nullptr), -1);
  std::string other_thread = "unset";
  std::thread([&] {
    const char* text = dll.slcan_last_error();
    other_thread = text == nullptr ? "NULL" : text;
  }).join();
  EXPECT_EQ(other_thread, "NULL");
  EXPECT_STREQ(dll.slcan_last_error(), "slcan_connect: the handle is NULL");
  dll.slcan_destroy(h);  // disconnects as well
  EXPECT_TRUE(channel_closed());
}

// A receive buffer smaller than the frame's data is refused with an error: nothing is
// written (no byte, no out-value), and the frame stays queued for a call whose buffer
// holds it. A buffer that holds the data exactly is enough.
TEST_F(RessikNative, LibraryRefusesAReceiveBufferSmallerThanTheFrame) {
  const auto& dll = detail::load_slcan_dll();
  void* h = dll.slcan_create(adapter_.device_path().c_str(), 921600, 1000000, 2000000, 1.0, 1);
  ASSERT_NE(h, nullptr);
  const std::unique_ptr<void, detail::SlcanDestroyFn*> destroy(h, dll.slcan_destroy);
  ASSERT_EQ(dll.slcan_connect(h), 0);
  struct Case {
    std::size_t length;  // data bytes of the frame
    int capacity;        // the caller's buffer; 0 passes no buffer at all
    bool fits;
  };
  const std::vector<Case> cases = {
      {20, 8, false}, {20, 19, false}, {64, 63, false}, {1, 0, false},
      {20, 20, true}, {8, 8, true},    {64, 64, true},  {0, 0, true},
  };
  constexpr std::uint8_t kUntouched = 0xEE;
  std::uint32_t next_id = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} data bytes, capacity {}", c.length, c.capacity));
    std::vector<std::uint8_t> data(c.length);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    SimCanFrame frame;
    frame.can_id = next_id++;
    frame.data = data;
    frame.is_fd = c.length > 8;
    const std::uint32_t id = frame.can_id;
    adapter_.send_frame(frame);

    std::vector<std::uint8_t> buffer(64, kUntouched);
    std::int64_t ts = -7;
    std::uint32_t got_id = 0xDEAD;
    int got_dlc = -7, eff = -7, rtr = -7, length = -7, fd = -7, brs = -7, esi = -7;
    const int result =
        dll.slcan_receive_frame(h, 10.0, &ts, &got_id, &got_dlc, &eff, &rtr, c.capacity == 0 ? nullptr : buffer.data(),
                                c.capacity, &length, &fd, &brs, &esi);
    if (c.fits) {
      ASSERT_EQ(result, 1) << dll.slcan_last_error();
      EXPECT_EQ(got_id, id);
      EXPECT_EQ(length, static_cast<int>(c.length));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
      EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(c.length), buffer.end(),
                              [](std::uint8_t b) { return b == kUntouched; }));
      continue;
    }
    ASSERT_EQ(result, -1);
    EXPECT_EQ(std::string(dll.slcan_last_error()),
              fmt::format("slcan_receive_frame: the frame has {} data bytes, the buffer holds {} "
                          "(the frame stays queued)",
                          c.length, c.capacity));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == kUntouched; }));
    EXPECT_EQ(ts, -7);
    EXPECT_EQ(got_id, 0xDEADu);
    EXPECT_EQ((std::vector<int>{got_dlc, eff, rtr, length, fd, brs, esi}), std::vector<int>(7, -7));
    // The refused frame is the next one a buffer that holds it gets.
    ASSERT_EQ(dll.slcan_receive_frame(h, 0.0, &ts, &got_id, &got_dlc, &eff, &rtr, buffer.data(), 64, &length, &fd, &brs,
                                      &esi),
              1)
        << dll.slcan_last_error();
    EXPECT_EQ(got_id, id);
    EXPECT_EQ(length, static_cast<int>(c.length));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
  }
  // Nothing is left over.
  EXPECT_EQ(dll.slcan_receive_frame(h, 0.0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    nullptr, nullptr),
            0);
}

// Every flag of a received frame reaches the library's caller as the adapter sent it: the
// extended and remote flags, and the CAN FD flags with and without bit-rate switch or error
// state indicator, each set alone where it can be.
TEST_F(RessikNative, LibraryReportsEachFlagOfAReceivedFrame) {
  const auto& dll = detail::load_slcan_dll();
  void* h = dll.slcan_create(adapter_.device_path().c_str(), 921600, 1000000, 2000000, 1.0, 1);
  ASSERT_NE(h, nullptr);
  const std::unique_ptr<void, detail::SlcanDestroyFn*> destroy(h, dll.slcan_destroy);
  ASSERT_EQ(dll.slcan_connect(h), 0);
  struct Case {
    SimCanFrame frame;
    int dlc;
  };
  const std::vector<std::uint8_t> twelve(12, 0x5A);
  const std::vector<Case> cases = {
      {{.can_id = 0x101, .data = {1, 2}}, 2},
      {{.can_id = 0x1ABCDEF0, .data = {3}, .extended = true}, 1},
      {{.can_id = 0x102, .remote = true}, 0},
      {{.can_id = 0x103, .data = twelve, .is_fd = true}, 9},
      {{.can_id = 0x104, .data = twelve, .is_fd = true, .brs = true}, 9},
      {{.can_id = 0x105, .data = twelve, .is_fd = true, .esi = true}, 9},
      {{.can_id = 0x1000106, .data = twelve, .extended = true, .is_fd = true, .brs = true, .esi = true}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hand::sim::encode_frame_line(c.frame));
    adapter_.send_frame(c.frame);
    std::uint8_t buffer[64];
    std::uint32_t id = 0;
    int dlc = -1, eff = -1, rtr = -1, length = -1, fd = -1, brs = -1, esi = -1;
    ASSERT_EQ(dll.slcan_receive_frame(h, 10.0, nullptr, &id, &dlc, &eff, &rtr, buffer, 64, &length, &fd, &brs, &esi), 1)
        << dll.slcan_last_error();
    const auto& f = c.frame;
    EXPECT_EQ(id, f.can_id);
    EXPECT_EQ((std::vector<int>{dlc, eff, rtr, fd, brs, esi}),
              (std::vector<int>{c.dlc, f.extended, f.remote, f.is_fd, f.brs, f.esi}));
    ASSERT_EQ(length, static_cast<int>(f.data.size()));
    EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), buffer));
  }
}

}  // namespace
