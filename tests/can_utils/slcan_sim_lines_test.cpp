// The SLCAN protocol driver against the simulated adapter: the receive thread cuts what it
// reads into lines at CR and at the longest line it assembles, the same however the adapter's
// bytes are split into writes and so into reads, and while it awaits the rest of a line read in
// part it does not say it caught up. The shared fixture is in slcan_sim_fixture.hpp.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/can_utils/slcan_sim_fixture.hpp"

namespace slcan_sim_test {
namespace {

using hand::can_utils::slcan::slcan::RecvCanFrame;

// A run of 300 bytes without CR is dispatched as a first part of 256 bytes and the rest; a line
// of 256 bytes with its CR is one line; a frame line and a short line follow. Written in one go,
// byte by byte and in pieces that end inside a line, at the length limit or just after a CR.
TEST_F(SlcanSim, LinesAreCutAtCrAndAtTheLengthLimitHoweverTheBytesCome) {
  auto driver = connected();
  std::mutex mx;
  std::condition_variable cv;
  std::vector<std::string> seen;
  const auto add = [&](std::string s) {
    {
      std::lock_guard lock(mx);
      seen.push_back(std::move(s));
    }
    cv.notify_all();
  };
  driver->set_on_debug_message([&](const std::string& text) { add("> " + text); });
  driver->set_on_frame_received(
      [&](const RecvCanFrame& f) { add(fmt::format("F {:X} {:02X}", f.can_id, fmt::join(f.data, " "))); });
  const std::string stream =
      ">" + std::string(255, 'a') + ">tail\r" + ">" + std::string(254, 'b') + "\r" + "t1232AABB\r" + ">end\r";
  const std::vector<std::string> expected = {"> " + std::string(255, 'a'), "> tail", "> " + std::string(254, 'b'),
                                             "F 123 AA BB", "> end"};
  struct Way {
    const char* name;
    std::size_t piece;  // 0: the whole stream in one write
  };
  const Way ways[] = {{"one write", 0},       {"byte by byte", 1},    {"pieces of 7", 7},
                      {"pieces of 100", 100}, {"pieces of 256", 256}, {"pieces of 262", 262}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    {
      std::lock_guard lock(mx);
      seen.clear();
    }
    if (way.piece == 0) {
      sim->set_write_mode(hand::sim::WriteMode::Normal);
    } else {
      sim->set_write_mode(hand::sim::WriteMode::Split, way.piece, 200us);
    }
    sim->send_raw(stream);
    std::unique_lock lock(mx);
    cv.wait_for(lock, 30s, [&] { return seen.size() >= expected.size() || (!seen.empty() && seen.back() == "> end"); });
    EXPECT_EQ(seen, expected);
  }
  sim->set_write_mode(hand::sim::WriteMode::Normal);
  driver->set_on_debug_message({});
  driver->set_on_frame_received({});
  EXPECT_TRUE(driver->receive_running());
}

// A line read in part: until its rest comes (or a read time-out passes without it), the receive
// thread does not say it caught up, although the port holds nothing unread. The adapter writes a
// debug line and the first part of a frame line in one write; the debug callback tells that the
// thread has read them, and a count of the tty's unread bytes that nothing of them waits in the
// port. Asked while the read time-out (2 s) has not passed since then, receive_caught_up() is
// false; once the rest has come and the frame is queued it is true again. A round counts where
// the test asked it over 100 ms at least within that time-out (at most three rounds).
TEST_F(SlcanSim, NotCaughtUpWhileTheRestOfALineReadInPartIsAwaited) {
  constexpr auto kReadTimeout = 2s;
  auto driver = connected(options_with(2.0));
  const hand::testing::UnreadTtyInput unread(sim->device_path());
  ASSERT_GE(unread.count(), 0) << "the count of unread bytes of " << sim->device_path();
  std::mutex mx;
  std::condition_variable cv;
  std::optional<Clock::time_point> read_at;  // when the thread handed over the debug line
  driver->set_on_debug_message([&](const std::string& text) {
    if (text != "mark") return;
    {
      std::lock_guard lock(mx);
      read_at = Clock::now();
    }
    cv.notify_all();
  });
  bool counted = false;
  for (int round = 1; round <= 3 && !counted; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_TRUE(caught_up_within(*driver, 20s));
    {
      std::lock_guard lock(mx);
      read_at.reset();
    }
    sim->send_raw(">mark\rt1232AA");
    Clock::time_point read;
    {
      std::unique_lock lock(mx);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return read_at.has_value(); }));
      read = *read_at;
    }
    // The part came with the debug line: nothing of the write waits unread.
    EXPECT_EQ(unread.count(), 0);
    // The thread's read of the rest began after `read`: it cannot have ended before the
    // time-out has passed since then.
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    const auto until = Clock::now() + 200ms;
    while (Clock::now() < until) {
      const bool caught_up = driver->receive_caught_up();
      const auto asked = Clock::now();
      if (asked - read >= kReadTimeout) break;
      EXPECT_FALSE(caught_up) << "asked " << std::chrono::duration<double>(asked - read).count()
                              << " s after the part was read";
      if (caught_up) break;
      if (!first) first = asked;
      last = asked;
      std::this_thread::sleep_for(1ms);
    }
    counted = first && last - *first >= 100ms;
    sim->send_raw("BB\r");
    const auto frame = driver->receive_frame(20.0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->can_id, 0x123u);
    EXPECT_EQ(frame->data, (Bytes{0xAA, 0xBB}));
    EXPECT_TRUE(caught_up_within(*driver, 20s));
  }
  EXPECT_TRUE(counted) << "no round asked receive_caught_up() over 100 ms within the read time-out";
  driver->set_on_debug_message({});
}

}  // namespace
}  // namespace slcan_sim_test
