// The SLCAN protocol driver against the simulated adapter: the receive thread cuts what it
// reads into lines at CR and at the longest line it assembles, the same however the adapter's
// bytes are split into writes and so into reads. The shared fixture is in slcan_sim_fixture.hpp.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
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
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    add(fmt::format("F {:X} {:02X}", f.can_id, fmt::join(f.data, " ")));
  });
  const std::string stream = ">" + std::string(255, 'a') + ">tail\r" + ">" + std::string(254, 'b') + "\r" +
                             "t1232AABB\r" + ">end\r";
  const std::vector<std::string> expected = {"> " + std::string(255, 'a'), "> tail", "> " + std::string(254, 'b'),
                                             "F 123 AA BB", "> end"};
  struct Way {
    const char* name;
    std::size_t piece;  // 0: the whole stream in one write
  };
  const Way ways[] = {{"one write", 0},       {"byte by byte", 1},  {"pieces of 7", 7},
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

}  // namespace
}  // namespace slcan_sim_test
