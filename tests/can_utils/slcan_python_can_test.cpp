// python-can's slcan interface (Debian's python3-can, run with /usr/bin/python3) as an
// independent peer for classic frame lines: lines our driver sends are decoded by
// python-can, and lines python-can sends are decoded by our driver. The lines cross real
// pseudo-terminals in both directions. The test fails when the interpreter or the package
// is missing.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/platform/internal/pty.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/can_utils/slcan_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using hand::can_utils::slcan::slcan::SLCAN;
using Bytes = std::vector<std::uint8_t>;

// The peer: opens the pty given as argv[1] with python-can's slcan interface, sends the
// messages given in argv[2] (JSON), then prints every message it receives as one JSON
// line until argv[3] messages came (or 20 s passed).
constexpr const char* kPeerScript = R"PY(
import json, sys
import can
bus = can.Bus(interface="slcan", channel=sys.argv[1], sleep_after_open=0, ttyBaudrate=115200, bitrate=500000)
for m in json.loads(sys.argv[2]):
    bus.send(can.Message(arbitration_id=m["id"], is_extended_id=m["ext"], is_remote_frame=m["rtr"],
                         dlc=m["dlc"], data=bytes(m["data"]) if not m["rtr"] else None))
print("SENT", flush=True)
count = int(sys.argv[3])
while count > 0:
    msg = bus.recv(timeout=20)
    if msg is None:
        print("TIMEOUT", flush=True)
        break
    print(json.dumps({"id": msg.arbitration_id, "ext": msg.is_extended_id, "rtr": msg.is_remote_frame,
                      "dlc": msg.dlc, "data": list(msg.data)}), flush=True)
    count -= 1
bus.shutdown()
)PY";

struct ClassicFrame {
  std::uint32_t id;
  bool ext;
  bool rtr;
  Bytes data;
};

std::string to_json(const ClassicFrame& f) {
  std::string data = "[";
  for (std::size_t i = 0; i < f.data.size(); ++i) data += (i ? ", " : "") + std::to_string(f.data[i]);
  data += "]";
  return fmt::format(R"({{"id": {}, "ext": {}, "rtr": {}, "dlc": {}, "data": {}}})", f.id, f.ext ? "true" : "false",
                     f.rtr ? "true" : "false", f.data.size(), f.rtr ? "[]" : data);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(SlcanPythonCan, ClassicFrameLinesBothWays) {
  hand::testing::init_slcan_test_logging();
  const std::vector<ClassicFrame> frames = {
      {0x123, false, false, {0x11, 0xA2}},
      {0x0, false, false, {}},
      {0x7FF, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
      {0x1FFFFFFF, true, false, {0xDE, 0xAD, 0xBE, 0xEF}},
      {0x15, true, false, {0x00}},
      {0x321, false, true, {}},
      {0x1234, true, true, {}},
  };

  // Our driver on the simulated adapter.
  hand::sim::SlcanAdapter sim;
  hand::can_utils::slcan::slcan::SLCANOptions options;
  options.port = sim.device_path();
  SLCAN driver(options);
  driver.connect();
  sim.clear_log();

  // The python-can peer on a pseudo-terminal of its own.
  hand::platform::PtyPair peer_pty;
  const auto script = std::filesystem::temp_directory_path() / fmt::format("hand-slcan-peer-{}.py", ::getpid());
  {
    std::ofstream out(script);
    out << kPeerScript;
  }
  std::string json = "[";
  for (std::size_t i = 0; i < frames.size(); ++i) json += (i ? ", " : "") + to_json(frames[i]);
  json += "]";
  const std::string command = fmt::format("/usr/bin/python3 {} {} {} {} 2>&1", shell_quote(script.string()),
                                          shell_quote(peer_pty.slave_name()), shell_quote(json), frames.size());
  FILE* peer = ::popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  std::vector<std::string> output;
  char buffer[4096];
  const auto read_line = [&]() -> bool {
    if (!std::fgets(buffer, sizeof buffer, peer)) return false;
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    output.push_back(line);
    return true;
  };

  // python-can -> our driver: the lines the peer writes go to our driver through the
  // simulated adapter.
  while (read_line() && output.back() != "SENT") {
  }
  ASSERT_FALSE(output.empty());
  ASSERT_EQ(output.back(), "SENT") << ::testing::PrintToString(output);
  // The peer opens with its own commands ("C", "S6", "O", "O"); the frame lines follow.
  std::string peer_bytes;
  std::vector<std::string> peer_lines;
  std::vector<std::string> frame_lines;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (frame_lines.size() < frames.size() && std::chrono::steady_clock::now() < deadline) {
    const auto chunk = peer_pty.read_master(100ms);
    peer_bytes.append(chunk.begin(), chunk.end());
    std::size_t cr;
    while ((cr = peer_bytes.find('\r')) != std::string::npos) {
      peer_lines.push_back(peer_bytes.substr(0, cr));
      peer_bytes.erase(0, cr + 1);
      if (std::string("tTrR").find(peer_lines.back().front()) != std::string::npos)
        frame_lines.push_back(peer_lines.back());
    }
  }
  ASSERT_EQ(frame_lines.size(), frames.size()) << ::testing::PrintToString(peer_lines);
  EXPECT_EQ(frame_lines.front(), "t123211A2");
  for (const auto& line : frame_lines) sim.send_line(line);
  for (const auto& f : frames) {
    const auto got = driver.receive_frame(10.0);
    ASSERT_TRUE(got) << f.id;
    EXPECT_EQ(got->can_id, f.id);
    EXPECT_EQ(got->eff, f.ext ? 1 : 0);
    EXPECT_EQ(got->rtr, f.rtr ? 1 : 0);
    EXPECT_EQ(got->can_dlc, static_cast<int>(f.data.size()));
    EXPECT_EQ(got->data, f.data);
    EXPECT_FALSE(got->is_fd);
  }

  // Our driver -> python-can: the lines our driver sends reach the peer unchanged.
  for (const auto& f : frames) driver.send_frame(f.id, f.data, f.ext, f.rtr);
  ASSERT_TRUE(sim.wait_for_commands(frames.size(), 5s));
  const auto ours = sim.commands();
  ASSERT_EQ(ours.size(), frames.size());
  for (const auto& line : ours) {
    const std::string bytes = line + "\r";
    peer_pty.write_master({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  while (read_line()) {
  }
  const int status = ::pclose(peer);
  std::filesystem::remove(script);
  std::vector<std::string> received(output.begin() + 1, output.end());
  std::vector<std::string> expected;
  for (const auto& f : frames) expected.push_back(to_json(f));
  EXPECT_EQ(received, expected) << ::testing::PrintToString(output);
  EXPECT_EQ(status, 0) << ::testing::PrintToString(output);
  driver.disconnect();
}

}  // namespace
