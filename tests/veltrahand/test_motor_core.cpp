// Tests of the motor driver's core: construction, connection over a pseudo-terminal to the
// simulated motor bus (and over CAN FD through the simulated SLCAN adapter), the paced send
// path, the receive buffer's reassembly and control, the response queue and the callbacks.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/motor.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/veltrahand/motor_log_test_util.hpp"

namespace {

using namespace std::chrono_literals;
using hand::core::Bytes;
using hand::core::hex_dump;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;
using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using Clock = std::chrono::steady_clock;

using motor_log_test::kLogger;
using motor_log_test::line;

// Starts logging under this test program's name. It is called through LoggingInit so the log
// folder is chosen before MotorCore builds its capture.
void init_logging() { motor_log_test::init_logging("hand-motor-core-test"); }

// Exposes the protected members the tests drive directly.
class ProbeMotor : public Motor {
 public:
  explicit ProbeMotor(MotorOptions options = {}) : Motor(std::move(options)) {}
  // Disconnects while the derived object is still whole, so both threads have stopped first.
  // disconnect can throw (a failing close rethrows its SerialError, as FailedCloseStillDisconnects
  // shows), and the error is swallowed because it must not leave a destructor.
  ~ProbeMotor() override {
    try {
      disconnect();
    } catch (const std::exception&) {
    }
  }
  using Motor::_on_bytes_received;
  using Motor::_precise_sleep;
  using Motor::_send_raw;
  using Motor::serial_is_open;
  using Motor::tavisk_is_connected;
};

// Information-01 reply of `motor` reporting `angle` degrees.
Bytes info01_reply(int motor, double angle = 0.0) {
  // The CAN id holds 1 from bit 16 up and the motor number in bits 8 to 15, so motor 3 gives
  // 0x10300. The data is what the simulated bus itself sends for `state`, so the test and the bus
  // build identical bytes.
  SimMotorState state;
  state.angle_deg = angle;
  return MotorProtocol::_build_frame((1u << 16) | (static_cast<std::uint32_t>(motor) << 8),
                                     MotorBus::info_data(1, state));
}

// Information-01 request for `device`.
Bytes info01_query(int device) {
  // Byte 0 names the device and byte 1 is 1. Device 255 makes every simulated motor answer.
  const std::uint8_t data[8] = {static_cast<std::uint8_t>(device), 1, 0, 0, 0, 0, 0, 0};
  return MotorProtocol::_build_frame(MotorProtocol::STATUS_PULL_ID, data);
}

// Joins frames into one stream so that several frames can be delivered in a single arrival.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Device ids of the responses waiting on the queue, in order (the queue is emptied).
std::vector<int> drain_ids(Motor& motor) {
  std::vector<int> ids;
  // get_response(0.0) returns at once, so the loop ends when the queue is empty. Every queued
  // response must be an information-01 reply.
  while (auto response = motor.get_response(0.0)) {
    EXPECT_EQ(response->type, ResponseType::CONFIG_INFO_01_RESPONSE);
    ids.push_back(response->data.at("device_id").get<int>());
  }
  return ids;
}

// Waits for `count` responses (receive thread) and returns their device ids.
std::vector<int> collect_ids(Motor& motor, std::size_t count, std::chrono::milliseconds budget = 5s) {
  // Polls with 50 ms waits until `count` ids arrive or the budget runs out. On a time-out it
  // returns what did come, so the failing EXPECT shows the difference.
  std::vector<int> ids;
  const auto deadline = Clock::now() + budget;
  while (ids.size() < count && Clock::now() < deadline) {
    if (auto response = motor.get_response(0.05)) {
      ids.push_back(response->data.at("device_id").get<int>());
    }
  }
  return ids;
}

// Bytes held in the receive buffer that have not yet made up a frame.
std::size_t buffer_size(const Motor& motor) {
  return motor.get_buffer_status().at("receive_buffer_size").get<std::size_t>();
}

struct LoggingInit {
  LoggingInit() { init_logging(); }
};

class MotorCore : public ::testing::Test {
 protected:
  LoggingInit logging_init;  // before the capture: the log folder is chosen first
  hand::testing::LogCapture logs;
};

// ---------------------------------------------------------------------------------------------
// Construction and settings
// ---------------------------------------------------------------------------------------------

TEST_F(MotorCore, DefaultsAndConstructionLine) {
  // Defaults with no options: port COM4, 256000 baud, 15 motors, 3 ms between sends, not
  // connected, and no command ids used yet. The construction line gives the interval in seconds as
  // given and in milliseconds with two decimals: 0.003 becomes 3.00ms, and 3.0 becomes 3000.00ms.
  Motor motor;
  EXPECT_EQ(motor.port(), "COM4");
  EXPECT_EQ(motor.baudrate(), 256000u);
  EXPECT_FALSE(motor.use_slcan());
  EXPECT_EQ(motor.motor_count(), 15);
  EXPECT_DOUBLE_EQ(motor.send_interval(), 0.003);
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_EQ(motor.command_counter(), 0u);
  EXPECT_TRUE(logs.contains(line("INFO", "Motor 初始化 - 发送间隔: 0.003s (3.00ms)")));
  // By default the receive buffer is limited to 1024 bytes and resynchronised every 5.0 s. The key
  // order of the dump is checked as well.
  EXPECT_EQ(motor.get_buffer_status().dump(),
            R"({"receive_buffer_size":0,"max_receive_buffer_size":1024,"receive_buffer_trim_interval":5.0,)"
            R"("command_queue_size":0,"response_queue_size":0})");
  EXPECT_EQ(motor.get_queue_status().dump(),
            R"({"command_queue_size":0,"response_queue_size":0,"receive_buffer_size":0})");
  Motor slow({.send_interval = 3.0});
  EXPECT_TRUE(logs.contains(line("INFO", "Motor 初始化 - 发送间隔: 3.0s (3000.00ms)")));
}

TEST_F(MotorCore, BufferSettingsAreClampedAtConstructionAndLater) {
  struct Case {
    std::int64_t limit;
    double trim;
    std::int64_t expected_limit;
  };
  // A limit below 256 is raised to 256 (100 becomes 256), while larger limits are kept. The trim
  // interval is stored exactly as given, zero and negative values included.
  for (const Case& c : {Case{100, 0.0, 256}, Case{300, 2.5, 300}, Case{5000, -1.0, 5000}}) {
    Motor motor({.max_receive_buffer_size = c.limit, .receive_buffer_trim_interval = c.trim});
    const auto status = motor.get_buffer_status();
    EXPECT_EQ(status.at("max_receive_buffer_size").get<std::int64_t>(), c.expected_limit) << c.limit;
    EXPECT_DOUBLE_EQ(status.at("receive_buffer_trim_interval").get<double>(), c.trim);
  }
  Motor motor;
  // Later configuration clamps the same way. An argument left out (nullopt) keeps its current
  // setting, and a NaN interval is refused.
  motor.configure_receive_buffer(100, 0.0, 2);
  EXPECT_EQ(motor.get_buffer_status().at("max_receive_buffer_size"), 256);
  EXPECT_EQ(motor.get_buffer_status().at("receive_buffer_trim_interval"), 0.0);
  motor.configure_receive_buffer();  // nothing changes
  EXPECT_EQ(motor.get_buffer_status().at("max_receive_buffer_size"), 256);
  motor.configure_receive_buffer(std::nullopt, 7.5);
  EXPECT_EQ(motor.get_buffer_status().at("max_receive_buffer_size"), 256);
  EXPECT_EQ(motor.get_buffer_status().at("receive_buffer_trim_interval"), 7.5);
  EXPECT_THROW(motor.configure_receive_buffer(std::nullopt, std::nan("")), std::invalid_argument);
}

TEST_F(MotorCore, SlcanWithoutCanControllerIsRefused) {
  // Without a built-in CAN controller, asking for SLCAN fails at construction with ImportError and
  // a fixed message. When the controller is built in, the CanFd tests cover SLCAN instead.
  if (hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "CAN controller built in";
  try {
    Motor motor({.use_slcan = true});
    FAIL() << "expected ImportError";
  } catch (const hand::veltrahand::motor::ImportError& e) {
    EXPECT_STREQ(e.what(), "SLCAN 模式需要 can_utils.tavisk，请确保已安装 hand_can_utils_tavisk");
  }
}

// ---------------------------------------------------------------------------------------------
// Reassembly (driven directly, no threads)
// ---------------------------------------------------------------------------------------------

class Reassembly : public MotorCore {
 protected:
  // Resynchronisation off unless a test turns it on, so passes are deterministic.
  ProbeMotor motor{MotorOptions{.receive_buffer_trim_interval = 0.0}};
};

TEST_F(Reassembly, SplitAtEveryOffsetKeepsBothFrames) {
  const Bytes first = info01_reply(3, 12.5);
  const Bytes second = info01_reply(4, -7.0);
  const Bytes stream = concat({first, second});
  // The same two-frame stream is delivered in two pieces, cut at every point from 1 to its length
  // minus 1. Whatever part of a frame arrives first is kept until the rest comes, both frames come
  // out in order, and nothing stays behind.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    // _on_bytes_received is called directly on the test thread, so each pass is complete before
    // the next line runs.
    motor._on_bytes_received(std::span(stream.data(), cut));
    motor._on_bytes_received(std::span(stream.data() + cut, stream.size() - cut));
    EXPECT_EQ(drain_ids(motor), (std::vector<int>{3, 4})) << "cut at " << cut;
    EXPECT_EQ(buffer_size(motor), 0u) << "cut at " << cut;
  }
}

TEST_F(Reassembly, ByteByByteDelivery) {
  const Bytes stream = concat({info01_reply(1), info01_reply(2), info01_reply(15)});
  // One call per byte: each frame completes only on its last byte, and the ids come out in stream
  // order.
  for (std::uint8_t byte : stream) motor._on_bytes_received(std::span(&byte, 1));
  EXPECT_EQ(drain_ids(motor), (std::vector<int>{1, 2, 15}));
}

TEST_F(Reassembly, StreamFaultsCostAtMostTheDamagedFrame) {
  const Bytes a = info01_reply(1);
  const Bytes b = info01_reply(2);
  const Bytes c = info01_reply(3);
  // Removing byte 9 makes A 19 bytes long, so a frame read from its head would run into B.
  Bytes a_dropped = a;
  a_dropped.erase(a_dropped.begin() + 9);  // one byte of A lost
  // The stray byte shifts A's tail by one; A is still accepted with device id 1, and the single
  // byte left before B's head is skipped.
  Bytes a_extra = a;
  a_extra.insert(a_extra.begin() + 9, 0x42);  // one stray byte inside A
  // Data bytes that repeat the frame head: the real frame has to win over the head seen inside it.
  Bytes false_head_data = MotorProtocol::_build_frame(
      (1u << 16) | (5u << 8), Bytes{0x55, 0xAA, 0x00, 0x14, 0x01, 0x02, 0x03, 0x04});
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<int> expected;
  };
  // Across these cases, at most the damaged frame is lost; the frames after it always come out,
  // and noise or a lone false head costs nothing.
  const std::vector<Case> cases = {
      {"noise before a head", concat({Bytes{0x01, 0x55, 0x13, 0xAA, 0x00, 0x14, 0xFF}, a, b}), {1, 2}},
      {"dropped byte", concat({a_dropped, b, c}), {2, 3}},
      {"extra byte", concat({a_extra, b, c}), {1, 2, 3}},  // A is taken as it stands
      {"false head in the data", concat({false_head_data, b}), {5, 2}},
      {"false head alone", concat({Bytes{0x55, 0xAA, 0x00, 0x14, 0x09, 0x09}, b, c}), {2, 3}},
      {"frame cut short, heads 15 apart", concat({Bytes(a.begin(), a.begin() + 15), b, c}), {2, 3}},
      {"noise between frames", concat({a, Bytes(20, 0x33), b}), {1, 2}},
  };
  for (const Case& c : cases) {
    // Cleared between cases so that left-overs of one case cannot join the next.
    motor.clear_receive_buffer();
    motor._on_bytes_received(c.stream);
    EXPECT_EQ(drain_ids(motor), c.expected) << c.name;
    // Every case leaves the buffer empty: damaged bytes are dropped, not kept for a later pass.
    EXPECT_EQ(buffer_size(motor), 0u) << c.name;
    // The same stream in two arrivals cut inside the damage gives the same frames.
    motor._on_bytes_received(std::span(c.stream.data(), 11));
    motor._on_bytes_received(std::span(c.stream.data() + 11, c.stream.size() - 11));
    EXPECT_EQ(drain_ids(motor), c.expected) << c.name << " (split)";
  }
}

TEST_F(Reassembly, PartialHeadAfterAFrameIsKept) {
  const Bytes a = info01_reply(6);
  const Bytes b = info01_reply(7);
  // The three bytes after a complete frame are the start of B's head. They stay in the buffer
  // (size 3) and are logged in hex until B's remaining 17 bytes arrive.
  motor._on_bytes_received(concat({a, Bytes(b.begin(), b.begin() + 3)}));
  EXPECT_EQ(drain_ids(motor), std::vector<int>{6});
  EXPECT_EQ(buffer_size(motor), 3u);
  EXPECT_TRUE(logs.contains(line("DEBUG", "缓冲区剩余不完整数据: 55 AA 00 (长度: 3)")));
  motor._on_bytes_received(std::span(b.data() + 3, b.size() - 3));
  EXPECT_EQ(drain_ids(motor), std::vector<int>{7});
}

TEST_F(Reassembly, LogLinesOfAPass) {
  const Bytes a = info01_reply(1);
  const Bytes b = info01_reply(2);
  const Bytes c = info01_reply(3);
  logs.clear();
  motor._on_bytes_received(concat({a, b, Bytes(c.begin(), c.begin() + 7)}));
  // The pass logs one debug line per complete frame with its hex dump, then one line for the
  // partial frame left over with its length, and nothing else.
  EXPECT_THAT(logs.messages(kLogger),
              ::testing::ElementsAre("处理完整帧: " + hex_dump(a), "处理完整帧: " + hex_dump(b),
                                     "缓冲区剩余不完整数据: " + hex_dump(std::span(c.data(), 7)) +
                                         " (长度: 7)"));
  // Left-over data longer than the preview: the "... (共 N 字节)" form with 64 bytes shown.
  motor.clear_receive_buffer();
  logs.clear();
  // 70 bytes without a head exceed the 64-byte preview, so only the first 64 are dumped, followed
  // by the total.
  const Bytes noise70(70, 0x11);
  motor._on_bytes_received(noise70);
  EXPECT_TRUE(logs.contains(line("DEBUG", "缓冲区剩余不完整数据: " +
                                              hex_dump(std::span(noise70.data(), 64)) +
                                              " ... (共 70 字节)")));
  motor.clear_receive_buffer();
  EXPECT_TRUE(logs.contains(line("INFO", "接收缓冲区已清空")));
  // Exactly 64 bytes still use the full form with the length.
  const Bytes noise64(64, 0x11);
  motor._on_bytes_received(noise64);
  EXPECT_TRUE(logs.contains(line("DEBUG", "缓冲区剩余不完整数据: " + hex_dump(noise64) + " (长度: 64)")));
}

TEST_F(Reassembly, HeadlessDataIsCutToTheLimit) {
  // 300 + 800 = 1100 bytes without a head exceed the default 1024-byte limit. Only the newest 1024
  // are kept, and a warning is logged.
  motor._on_bytes_received(Bytes(300, 0x11));
  EXPECT_EQ(buffer_size(motor), 300u);
  motor._on_bytes_received(Bytes(800, 0x11));
  EXPECT_EQ(buffer_size(motor), 1024u);
  EXPECT_TRUE(logs.contains(line("WARNING", "接收缓冲区无帧头且超过上限，仅保留最后 1024 字节")));
  // A frame after the noise is still found.
  motor._on_bytes_received(info01_reply(9));
  // The frame after the noise is found and the noise before it dropped, which leaves the buffer
  // empty.
  EXPECT_EQ(drain_ids(motor), std::vector<int>{9});
  EXPECT_EQ(buffer_size(motor), 0u);
}

TEST_F(MotorCore, PeriodicResynchronisation) {
  struct Case {
    std::int64_t limit;
    std::string warning;
  };
  // 2000 headless bytes over the limit are cut when a resynchronisation is due. With a limit of
  // 1024 the kept tail is 512 bytes and 1488 are dropped; with a limit of 300 the tail is the
  // whole 300 and 1700 are dropped.
  for (const Case& c : {Case{1024, "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 1488 字节，保留尾部 512 字节"},
                        Case{300, "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 1700 字节，保留尾部 300 字节"}}) {
    // Interval tiny: the resynchronisation is due at every pass.
    ProbeMotor motor({.max_receive_buffer_size = c.limit, .receive_buffer_trim_interval = 1e-9});
    // Resynchronisation is off for the first arrival, which sits exactly at the limit, so nothing
    // is dropped yet. It is turned back on for the second arrival, which brings the total to 2000.
    motor.configure_receive_buffer(std::nullopt, 0.0);
    motor._on_bytes_received(Bytes(c.limit, 0x11));  // within the limit, resync off: kept
    motor.configure_receive_buffer(std::nullopt, 1e-9);
    motor._on_bytes_received(Bytes(2000 - c.limit, 0x11));
    EXPECT_TRUE(logs.contains(line("WARNING", c.warning))) << c.limit;
  }
  ProbeMotor motor({.receive_buffer_trim_interval = 1e-9});
  // 37 bytes of noise, then the first three bytes of a head; the next arrival completes the head
  // and adds five more bytes.
  motor._on_bytes_received(concat({Bytes(37, 0x11), Bytes{0x55, 0xAA, 0x00}}));
  motor._on_bytes_received(concat({Bytes{0x14}, Bytes(5, 0x00)}));
  // Resynchronisation drops the 37 bytes before the head even though the buffer is under its
  // limit. That leaves the 3 + 6 = 9 bytes of the incomplete frame.
  EXPECT_TRUE(logs.contains(line("DEBUG", "接收缓冲区定期清理: 丢弃帧头前 37 字节无效前缀")));
  EXPECT_EQ(buffer_size(motor), 9u);
}

// ---------------------------------------------------------------------------------------------
// Response queue and callbacks
// ---------------------------------------------------------------------------------------------

TEST_F(MotorCore, CallbacksRunInOrderAndSurviveErrors) {
  ProbeMotor motor;
  std::vector<std::string> calls;
  // Callbacks of one type run in registration order. One that throws is logged at INFO and the
  // callbacks after it still run. A function added twice gets two handles and runs twice, and the
  // ERROR_RESPONSE callback does not run for this reply.
  const auto first = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                                                 [&](const Response&) { calls.push_back("first"); });
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    calls.push_back("raises");
    throw std::runtime_error("boom");
  });
  const auto twice = [&](const Response& r) { calls.push_back("twice " + std::to_string(r.data.at("device_id").get<int>())); };
  const auto t1 = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, twice);
  const auto t2 = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, twice);
  motor.add_response_callback(ResponseType::ERROR_RESPONSE, [&](const Response&) { calls.push_back("error"); });

  motor._on_bytes_received(info01_reply(4));
  EXPECT_THAT(calls, ::testing::ElementsAre("first", "raises", "twice 4", "twice 4"));
  EXPECT_TRUE(logs.contains(line("INFO", "响应回调错误: boom")));
  EXPECT_EQ(drain_ids(motor), std::vector<int>{4});  // the response stays queued

  calls.clear();
  // A handle can be removed once. A second removal, or a removal under the wrong type, returns
  // false and changes nothing.
  EXPECT_TRUE(motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, t1));
  EXPECT_FALSE(motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, t1));
  EXPECT_FALSE(motor.remove_response_callback(ResponseType::CONFIG_RESPONSE, first));
  motor._on_bytes_received(info01_reply(5));
  EXPECT_THAT(calls, ::testing::ElementsAre("first", "raises", "twice 5"));
  // With both handles of `twice` gone, only the first two callbacks remain.
  EXPECT_TRUE(motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, t2));
  calls.clear();
  motor._on_bytes_received(info01_reply(6));
  EXPECT_THAT(calls, ::testing::ElementsAre("first", "raises"));
}

TEST_F(MotorCore, CallbackMayUseTheBufferOperations) {
  // Callbacks run without the buffer lock: these calls would deadlock under it.
  ProbeMotor motor;
  std::vector<std::size_t> sizes;
  // Inside the callback the response queue already holds this response (size 1), and clearing the
  // receive buffer leaves it at 0.
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    sizes.push_back(motor.get_buffer_status().at("response_queue_size").get<std::size_t>());
    motor.configure_receive_buffer(2048);
    motor.clear_receive_buffer();
    sizes.push_back(motor.get_queue_status().at("receive_buffer_size").get<std::size_t>());
  });
  motor._on_bytes_received(info01_reply(2));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0}));
  // The limit set from inside the callback is still in force after it returns.
  EXPECT_EQ(motor.get_buffer_status().at("max_receive_buffer_size"), 2048);
}

TEST_F(MotorCore, GetResponseWaitsAndRefusesNegativeTimeouts) {
  ProbeMotor motor;
  // A zero time-out returns at once when nothing is queued, and 0.1 waits the full 100 ms.
  // Negative and NaN time-outs throw invalid_argument.
  auto start = Clock::now();
  EXPECT_FALSE(motor.get_response(0.0));
  EXPECT_LT(Clock::now() - start, 50ms);
  start = Clock::now();
  EXPECT_FALSE(motor.get_response(0.1));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_THROW(motor.get_response(-0.1), std::invalid_argument);
  EXPECT_THROW(motor.get_response(std::nan("")), std::invalid_argument);

  // Both replies come from one arrival, and clear_response_queue empties the queue.
  motor._on_bytes_received(concat({info01_reply(1), info01_reply(2)}));
  EXPECT_EQ(motor.get_queue_status().at("response_queue_size"), 2);
  motor.clear_response_queue();
  EXPECT_EQ(motor.get_queue_status().at("response_queue_size"), 0);
  // A response put on the queue while a caller waits wakes it.
  auto waiter = std::async(std::launch::async, [&] { return motor.get_response(5.0); });
  // The sleep lets the waiter block in get_response before the reply arrives, so what is checked
  // is the wake-up, not an already filled queue.
  std::this_thread::sleep_for(20ms);
  motor._on_bytes_received(info01_reply(8));
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.at("device_id"), 8);
  // raw_data holds the frame's bytes exactly as they were built and received.
  EXPECT_EQ(got->raw_data, info01_reply(8));
}

// A stop request made while the send thread is between its running test and its wait must
// still end the wait at once: the interrupt is kept for the next get.
TEST(MotorCommandQueue, InterruptIsNeverLost) {
  using hand::veltrahand::motor::Command;
  using hand::veltrahand::motor::CommandQueue;
  using hand::veltrahand::motor::CommandType;
  CommandQueue queue;
  // An interrupt made before any get is remembered: the next get returns empty at once instead of
  // waiting the full 5 s.
  queue.interrupt();
  auto start = Clock::now();
  EXPECT_FALSE(queue.get(5s));
  EXPECT_LT(Clock::now() - start, 1s);
  // Answered once: the next get waits for a command again.
  start = Clock::now();
  EXPECT_FALSE(queue.get(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  // An interrupt ends a get that waits, and takes priority over waiting commands.
  auto waiter = std::async(std::launch::async, [&] { return queue.get(5s); });
  queue.interrupt();
  start = Clock::now();
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(Clock::now() - start, 1s);
  // With a command waiting, the interrupt still answers the next get. The command stays queued,
  // and the following get returns it.
  queue.put(Command{"a", CommandType::ENABLE_MOTOR, {}, 0.0});
  queue.interrupt();
  EXPECT_FALSE(queue.get(5s));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.get(5s)->id, "a");
}

// ---------------------------------------------------------------------------------------------
// Send path without a connection, pauses
// ---------------------------------------------------------------------------------------------

TEST_F(MotorCore, SendRawRefusesWhenNotConnected) {
  ProbeMotor motor;
  logs.clear();
  try {
    // Without a connection _send_raw throws before doing anything, so not even a send line is
    // logged.
    motor._send_raw(info01_query(1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "未连接到电机控制系统");
  }
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(MotorCore, PreciseSleep) {
  ProbeMotor motor;
  auto start = Clock::now();
  // Zero and negative durations return at once. Positive ones last at least as long as asked, here
  // 0.5 ms and 3 ms.
  motor._precise_sleep(0.0);
  motor._precise_sleep(-1.0);
  EXPECT_LT(Clock::now() - start, 5ms);
  start = Clock::now();
  motor._precise_sleep(0.0005);
  EXPECT_GE(Clock::now() - start, 500us);
  start = Clock::now();
  motor._precise_sleep(0.003);
  EXPECT_GE(Clock::now() - start, 3ms);
}

// ---------------------------------------------------------------------------------------------
// Send path retries and close failures on an in-memory port
// ---------------------------------------------------------------------------------------------

// A port whose writes fail as scripted; reads wait a little and return nothing.
class FakePort : public hand::platform::SerialPort {
 public:
  // State shared by the test and the port that the driver opens. The port is owned by the driver,
  // so the test reads the script through its own shared_ptr. The mutex is needed because writes
  // come from the driver's send thread.
  struct Script {
    std::mutex mx;
    std::vector<std::function<void()>> write_failures;  // consumed one per write attempt
    std::vector<std::function<void()>> discard_failures;  // consumed one per output discard
    // Bytes of each write that succeeded. A failing write is counted in attempts but not recorded
    // here.
    std::vector<Bytes> written;
    int attempts = 0;
    int output_resets = 0;
    bool fail_close = false;
    bool open = true;
  };
  explicit FakePort(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  const std::string& name() const override { return name_; }
  bool is_open() const override {
    std::lock_guard lock(script_->mx);
    return script_->open;
  }
  void close() override {
    std::lock_guard lock(script_->mx);
    // The port is marked closed before the scripted failure throws, so a failed close still leaves
    // it closed.
    script_->open = false;
    if (script_->fail_close) throw hand::platform::SerialError("close failed");
  }
  std::size_t in_waiting() override { return 0; }
  Bytes read(std::size_t) override {
    // The short sleep keeps the driver's receive thread from spinning on empty reads.
    std::this_thread::sleep_for(5ms);
    return {};
  }
  Bytes read_until(std::uint8_t, std::size_t) override { return {}; }
  std::size_t write(std::span<const std::uint8_t> data) override {
    std::function<void()> failure;
    {
      std::lock_guard lock(script_->mx);
      ++script_->attempts;
      if (!script_->write_failures.empty()) {
        failure = script_->write_failures.front();
        script_->write_failures.erase(script_->write_failures.begin());
      }
    }
    // The failure runs outside the lock. A failure that waits on the driver, as in
    // RetriesGiveWayToAStopOrDisconnect, would otherwise block the test thread that reads
    // attempts.
    if (failure) failure();
    std::lock_guard lock(script_->mx);
    script_->written.emplace_back(data.begin(), data.end());
    return data.size();
  }
  void flush() override {}
  void reset_input_buffer() override {}
  // Counts every discard of the output, failing or not, and runs the next scripted discard
  // failure, also outside the lock.
  void reset_output_buffer() override {
    std::function<void()> failure;
    {
      std::lock_guard lock(script_->mx);
      ++script_->output_resets;
      if (!script_->discard_failures.empty()) {
        failure = script_->discard_failures.front();
        script_->discard_failures.erase(script_->discard_failures.begin());
      }
    }
    if (failure) failure();
  }
  hand::platform::Timeout timeout() const override { return 0.05; }
  void set_timeout(hand::platform::Timeout) override {}
  hand::platform::Timeout write_timeout() const override { return 0.05; }
  void set_write_timeout(hand::platform::Timeout) override {}
  std::uint32_t baudrate() const override { return 256000; }
  void cancel_read() override {}

 private:
  std::shared_ptr<Script> script_;
  std::string name_ = "fake";
};

class SendRetries : public MotorCore {
 protected:
  std::shared_ptr<FakePort::Script> script = std::make_shared<FakePort::Script>();
  hand::platform::SerialConfig seen_config;
  // On connect the opener hands the driver a FakePort and records the settings the driver asked
  // for. There is no pacing, so any time measured below comes from retry pauses alone.
  ProbeMotor motor{MotorOptions{
      .port = "fake",
      .send_interval = 0.0,
      .serial_opener = [this](const std::string&, const hand::platform::SerialConfig& config) {
        seen_config = config;
        return std::make_unique<FakePort>(script);
      }}};
  static std::function<void()> timeout_failure() {
    // The error a write time-out raises, which the driver retries.
    return [] { throw hand::platform::SerialError("Write timeout"); };
  }
};

TEST_F(SendRetries, OpensWithTheLineSettings) {
  ASSERT_TRUE(motor.connect());
  // The driver opens the port at 256000 baud with 0.05 s read and write timeouts.
  EXPECT_EQ(seen_config.baudrate, 256000u);
  EXPECT_EQ(seen_config.timeout, 0.05);
  EXPECT_EQ(seen_config.write_timeout, 0.05);
}

TEST_F(SendRetries, OneFailureIsRetriedAfterDiscardingOutput) {
  ASSERT_TRUE(motor.connect());
  // One time-out: the frame is written on the second attempt after a pause of at least 20 ms. The
  // output is discarded once, just before the retry.
  script->write_failures = {timeout_failure()};
  const Bytes frame = info01_query(1);
  const auto start = Clock::now();
  motor._send_raw(frame);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(script->attempts, 2);
  EXPECT_EQ(script->written, std::vector<Bytes>{frame});
  EXPECT_EQ(script->output_resets, 1);  // before the retry only
  // A frame sent after a success is written without a discard.
  motor._send_raw(frame);
  EXPECT_EQ(script->output_resets, 1);  // a clean port is not discarded
}

TEST_F(SendRetries, ThreeFailuresGiveUpWithTheLastError) {
  ASSERT_TRUE(motor.connect());
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    // Each of the three failures has its own message, so the error reported can be told apart as
    // the last one.
    script->write_failures.push_back([&n] { throw hand::platform::SerialError("timeout " + std::to_string(++n)); });
  }
  const auto start = Clock::now();
  try {
    motor._send_raw(info01_query(1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "发送数据失败: timeout 3");
  }
  EXPECT_GE(Clock::now() - start, 60ms);  // 0.02 s then 0.04 s
  EXPECT_EQ(script->attempts, 3);
  // The next frame starts with fresh attempts (and first drops what the failure left).
  script->write_failures = {timeout_failure(), timeout_failure()};
  motor._send_raw(info01_query(2));
  // Three more attempts (3 + 3 = 6): two fail and the third writes. The discards add up to 2 + 1 +
  // 2: two from the failed frame's retries, one before the new frame's first attempt because the
  // frame before it failed, and two before its own retries.
  EXPECT_EQ(script->attempts, 6);
  EXPECT_EQ(script->written.size(), 1u);
  EXPECT_EQ(script->output_resets, 2 + 1 + 2);
}

// Discarding the output before an attempt is part of that attempt: a discard that fails ends
// neither the frame nor its attempts, and a frame that fails reports its last write error.
TEST_F(SendRetries, FailedDiscardDoesNotEndTheAttempts) {
  // Each case lists the writes and discards that fail, in order. `attempts` counts writes only, so
  // a failed discard adds none.
  const auto write_error = [](std::string text) {
    return [text] { throw hand::platform::SerialError(text); };
  };
  const auto discard_error = [] { throw hand::platform::SerialError("could not discard the output"); };
  struct Case {
    const char* name;
    bool dirty_before;  // the frame before this one failed: its output is discarded first
    std::vector<std::function<void()>> writes;
    std::vector<std::function<void()>> discards;
    std::optional<std::string> error;  // empty: the frame is written
    int attempts;
  };
  // In the first case the retry's discard fails and the write after it still goes out, for 2
  // attempts. In the last case only the discard owed to the failed frame before fails, and one
  // write is enough.
  const std::vector<Case> cases{
      {"write time-out, failing discard, good write", false, {write_error("Write timeout")}, {discard_error},
       std::nullopt, 2},
      {"three failing writes, first discard fails", false,
       {write_error("timeout 1"), write_error("timeout 2"), write_error("timeout 3")}, {discard_error},
       "发送数据失败: timeout 3", 3},
      {"three failing writes, every discard fails", false,
       {write_error("timeout 1"), write_error("timeout 2"), write_error("timeout 3")},
       {discard_error, discard_error}, "发送数据失败: timeout 3", 3},
      {"discard left over from the frame before fails, good write", true, {}, {discard_error}, std::nullopt, 1},
  };
  ASSERT_TRUE(motor.connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirty_before) {
      // Three failures on the frame before leave the port due for a discard before the next frame.
      script->write_failures = {write_error("a"), write_error("b"), write_error("c")};
      EXPECT_THROW(motor._send_raw(info01_query(1)), std::runtime_error);
    }
    script->attempts = 0;
    script->written.clear();
    script->write_failures = c.writes;
    script->discard_failures = c.discards;
    const Bytes frame = info01_query(2);
    std::optional<std::string> error;
    try {
      motor._send_raw(frame);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(script->attempts, c.attempts);
    EXPECT_EQ(script->written, c.error ? std::vector<Bytes>{} : std::vector<Bytes>{frame});
    // Every scripted discard failure was used, so each case really reached the discards it
    // scripts.
    EXPECT_TRUE(script->discard_failures.empty());
    // Whatever the failures left, the next frame goes out.
    script->write_failures.clear();
    script->discard_failures.clear();
    motor._send_raw(frame);
  }
}

// On the send thread a frame whose write is being retried is given up when its command is cut
// off: the retries do not hold the line for an emergency stop or a disconnect, and nothing of
// the command is written after either.
TEST_F(SendRetries, RetriesGiveWayToAStopOrDisconnect) {
  struct Case {
    const char* name;
    bool emergency_stop;  // else a disconnect
    std::string error;
  };
  const auto attempts = [this] {
    std::lock_guard lock(script->mx);
    return script->attempts;
  };
  for (const Case& c : {Case{"emergency stop", true, "急停已中止该命令"},
                        Case{"disconnect", false, "断开连接已中止该命令"}}) {
    SCOPED_TRACE(c.name);
    // Each case connects anew, since each one ends disconnected.
    ASSERT_TRUE(motor.connect());
    // The script is set under its mutex because the send thread reads it in FakePort::write.
    std::unique_lock setup(script->mx);
    script->attempts = 0;
    script->written.clear();
    // The first write of the command fails; while it fails, the stop or disconnect comes.
    script->write_failures = {[&] {
      // Runs on the send thread, inside the first write of the enable command.
      if (c.emergency_stop) {
        motor.emergency_stop();
      } else {
        // In the disconnect case the write holds on until the test thread's disconnect has stopped
        // the driver (running() turns false). The failure therefore lands after the cut-off.
        const auto deadline = Clock::now() + 10s;
        while (motor.running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      }
      throw hand::platform::SerialError("Write timeout");
    }};
    setup.unlock();
    // The command goes through the queue, so its write happens on the send thread. Its id ties the
    // error response to it.
    const std::string id = motor.enable_motor(1);
    if (!c.emergency_stop) {
      while (attempts() == 0) std::this_thread::sleep_for(1ms);
      // The disconnect comes only after the first attempt has begun, so it meets the retry loop.
      motor.disconnect();
    }
    // The abandoned command is answered with an ERROR_RESPONSE carrying its id. The error text
    // differs between a stop and a disconnect.
    const auto response = motor.get_response(10.0);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(response->data.at("error"), c.error);
    EXPECT_EQ(response->data.at("command_id"), id);
    if (c.emergency_stop) {
      // The stop's own frame is the second write attempt; the disconnect waits for it.
      const auto deadline = Clock::now() + 10s;
      while (attempts() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      motor.disconnect();
    }
    // Only the stop's disable frame was written after the failed attempt.
    std::lock_guard lock(script->mx);
    // One failed attempt for the command, plus the stop frame in the stop case: the command itself
    // was never retried.
    EXPECT_EQ(script->attempts, c.emergency_stop ? 2 : 1);
    EXPECT_EQ(script->written.size(), c.emergency_stop ? 1u : 0u);
    if (c.emergency_stop && !script->written.empty()) {
      // 0xB1 after 0x55 is the same group-frame kind that FramesLeaveByteExactAndPaced builds.
      EXPECT_EQ(script->written[0][1], 0xB1);
    }
  }
}

TEST_F(SendRetries, OtherErrorsAreNotRetried) {
  ASSERT_TRUE(motor.connect());
  // Only serial errors are retried. Any other exception ends the frame after one attempt and is
  // reported with the same prefix.
  script->write_failures = {[] { throw std::logic_error("odd"); }};
  try {
    motor._send_raw(info01_query(1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "发送数据失败: odd");
  }
  EXPECT_EQ(script->attempts, 1);
}

TEST_F(SendRetries, FailedCloseStillDisconnects) {
  ASSERT_TRUE(motor.connect());
  script->fail_close = true;
  // The close error reaches the caller, but the driver is already disconnected, its threads
  // stopped and its port closed. A later send is refused as for any disconnected driver.
  EXPECT_THROW(motor.disconnect(), hand::platform::SerialError);
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_THROW(motor._send_raw(info01_query(1)), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Over a pseudo-terminal against the simulated motor bus
// ---------------------------------------------------------------------------------------------

class OverPty : public MotorCore {
 protected:
  MotorBus bus;
  // The options point at the simulated bus's pseudo-terminal, with no pacing and no periodic
  // resynchronisation.
  MotorOptions options() const {
    return {.port = bus.device_path(), .send_interval = 0.0, .receive_buffer_trim_interval = 0.0};
  }
};

TEST_F(OverPty, ConnectDisconnectReconnect) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.connected());
  EXPECT_TRUE(motor.running());
  EXPECT_TRUE(motor.serial_is_open());
  // connect clears the receive buffer and starts the threads, logging each step.
  EXPECT_TRUE(logs.contains(line("INFO", "接收缓冲区已清空")));
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已启动")));

  // A second connect first disconnects fully, then opens again.
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.connected());

  // disconnect must not wait out the read timeouts; it is bounded at 500 ms.
  auto start = Clock::now();
  motor.disconnect();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已停止")));

  // After a reconnect the port works again: a query is answered.
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(2));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{2});
}

TEST_F(MotorCore, FailedConnectLeavesNothingOpen) {
  // A path that does not exist makes connect fail with a logged reason, leaving no thread or open
  // port behind.
  ProbeMotor motor({.port = "/dev/hand-motor-core-no-such-port"});
  EXPECT_FALSE(motor.connect());
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_TRUE(logs.contains_message(kLogger, "连接失败: "));
  // A disconnect before any connect only logs the stop.
  motor.disconnect();
  EXPECT_TRUE(logs.contains(line("INFO", "通信线程已停止")));
}

TEST_F(OverPty, FramesLeaveByteExactAndPaced) {
  ProbeMotor motor({.port = bus.device_path(), .send_interval = 0.02});
  ASSERT_TRUE(motor.connect());
  std::vector<Bytes> sent;
  for (int id = 1; id <= 4; ++id) sent.push_back(info01_query(id));
  // A group frame: 0x55 0xB1, then 16 bytes with 1 for the first three, then the CRC of those 16
  // bytes, low byte first. Afterwards the bus shows motors 1 and 3 enabled and motor 4 not.
  const Bytes group = [] {
    Bytes g{0x55, 0xB1};
    for (int i = 0; i < 16; ++i) g.push_back(i < 3 ? 1 : 0);
    const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(g.data() + 2, 16));
    g.push_back(crc & 0xFF);
    g.push_back(crc >> 8);
    return g;
  }();
  sent.push_back(group);
  logs.clear();
  const auto first_call = Clock::now();
  for (const Bytes& frame : sent) motor._send_raw(frame);
  ASSERT_TRUE(bus.wait_for_frames(sent.size(), 5s));
  const auto frames = bus.frames_received();
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].bytes, sent[i]) << i;
    EXPECT_TRUE(logs.contains(line("DEBUG", "发送数据: " + hex_dump(sent[i]))));
    // Frame i can leave only after the pauses of the i frames before it. (The bus's read
    // times only bound it from below: a busy machine can read two frames in one go.)
    EXPECT_GE(frames[i].time - first_call, i * 19ms) << "frame " << i;
  }
  // Every frame passed the bus's CRC check.
  EXPECT_EQ(bus.bad_frames(), 0u);
  EXPECT_TRUE(bus.motor(1).enabled);
  EXPECT_TRUE(bus.motor(3).enabled);
  EXPECT_FALSE(bus.motor(4).enabled);
  // The four queries were answered.
  EXPECT_EQ(collect_ids(motor, 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(OverPty, QueuedCommandsRunOnTheSendThreadInOrderAndPaced) {
  Motor motor({.port = bus.device_path(), .send_interval = 0.02, .receive_buffer_trim_interval = 0.0});
  ASSERT_TRUE(motor.connect());
  const auto first_call = Clock::now();
  // Each command returns an id made of its name and a counter shared by all commands (0, 1, 2
  // here). The commands go out on the send thread in call order.
  EXPECT_EQ(motor.enable_motor(3), "enable_motor_0");
  EXPECT_EQ(motor.config_get_info_01(3), "config_get_info_01_1");
  EXPECT_EQ(motor.enable_motor(3, false), "enable_motor_2");
  ASSERT_TRUE(bus.wait_for_frames(3, 5s));
  const auto frames = bus.frames_received();
  // Enable motor 3: CAN id 3, data byte 6 = 1 (2 to disable).
  Bytes enable(20, 0);
  std::copy(MotorProtocol::FRAME_HEAD.begin(), MotorProtocol::FRAME_HEAD.end(), enable.begin());
  enable[4] = 3;
  enable[14] = 1;
  // The CRC covers bytes 4 to 15, the 12 bytes of id and data, and is stored low byte first at
  // bytes 16 and 17.
  auto with_crc = [](Bytes frame) {
    const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(frame.data() + 4, 12));
    frame[16] = crc & 0xFF;
    frame[17] = crc >> 8;
    return frame;
  };
  // The same frame with 2 at byte 14; with_crc recomputes its CRC.
  Bytes disable = enable;
  disable[14] = 2;
  EXPECT_EQ(frames[0].bytes, with_crc(enable));
  EXPECT_EQ(frames[1].bytes, info01_query(3));
  EXPECT_EQ(frames[2].bytes, with_crc(disable));
  // Paced: each frame leaves only after the pauses of the frames before it.
  EXPECT_GE(frames[1].time - first_call, 19ms);
  EXPECT_GE(frames[2].time - first_call, 38ms);
  auto reply = motor.get_response(5.0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, ResponseType::CONFIG_INFO_01_RESPONSE);
  EXPECT_EQ(reply->data.at("device_id"), 3);
  EXPECT_EQ(reply->data.at("fsm_state"), 1);  // enabled when the read arrived
  // The later disable also reached the motor.
  EXPECT_FALSE(bus.motor(3).enabled);
  motor.disconnect();
  // After disconnect a command is refused with the not-connected error and uses no id, so the
  // counter stays at 3.
  try {
    motor.enable_motor(3);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "未连接到电机控制系统");
  }
  EXPECT_EQ(motor.command_counter(), 3u);
}

TEST_F(OverPty, RepliesReachQueueAndCallbacks) {
  ProbeMotor motor(options());
  std::mutex mx;
  std::condition_variable cv;
  std::vector<Response> seen;
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    std::lock_guard lock(mx);
    seen.push_back(r);
    cv.notify_all();
  });
  // Motor 7 reports values other than the defaults, so the decoded fields can be checked. The
  // callback runs on the receive thread and wakes the waiting test.
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 45.5;
  state.temp_byte = 80;
  bus.set_motor(7, state);
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(255));  // every motor answers
  std::unique_lock lock(mx);
  // Replies arrive in motor order, 1 to 15.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() == 15; }));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(seen[i].data.at("device_id"), i + 1);
  const hand::core::Record& seven = seen[6].data;
  EXPECT_EQ(seven.at("fsm_state"), 1);
  // A temperature byte of 80 is reported as 30.
  EXPECT_EQ(seven.at("temp"), 30);
  EXPECT_DOUBLE_EQ(seven.at("angle").get<double>(), 45.5);
  EXPECT_EQ(seven.at("soft_version"), "v1.2.3");
  lock.unlock();
  // Every response also stays on the queue after its callback runs.
  EXPECT_EQ(collect_ids(motor, 15).size(), 15u);
}

TEST_F(OverPty, ReassemblyOverTheWire) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  // Replies split into two writes at every offset.
  for (std::size_t cut = 1; cut < MotorProtocol::STD_FRAME_LEN; ++cut) {
    // Each reply is written to the port in two pieces, cut after `cut` bytes and 3 ms apart, and
    // must still come out whole.
    bus.set_reply_split(cut, 3ms);
    motor._send_raw(info01_query(static_cast<int>(cut % 15) + 1));
    EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{static_cast<int>(cut % 15) + 1}) << cut;
  }
  bus.set_reply_split(std::nullopt);
  // Garbage, a false head, a dropped byte: the next replies still arrive.
  bus.set_next_reply_prefix({0x00, 0x55, 0xFF, 0x55, 0xAA, 0x00, 0x14, 0x01});
  // The garbage and the false head before this reply are skipped.
  motor._send_raw(info01_query(2));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{2});
  // Byte 12 of the reply to query 3 is dropped. That reply is lost, and the replies to 4 and 5
  // still arrive.
  bus.drop_byte_in_next_reply(12);
  motor._send_raw(info01_query(3));
  motor._send_raw(info01_query(4));
  motor._send_raw(info01_query(5));
  EXPECT_EQ(collect_ids(motor, 2), (std::vector<int>{4, 5}));
  // 50 bytes of noise, sent unprompted, sit in front of the next reply.
  bus.send_raw(Bytes(50, 0x99));
  motor._send_raw(info01_query(6));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{6});
}

TEST_F(OverPty, SilentMotorAnswersNothing) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  // A silent motor receives the frame (the bus counts it) but answers nothing, so get_response
  // times out after 0.3 s.
  bus.set_silent(3, true);
  motor._send_raw(info01_query(3));
  EXPECT_FALSE(motor.get_response(0.3));
  EXPECT_EQ(bus.frames_received().size(), 1u);
  bus.set_silent(3, false);
  motor._send_raw(info01_query(3));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{3});
}

TEST_F(OverPty, BadFramesFromTheHostAreCounted) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  Bytes bad = info01_query(1);
  bad[16] ^= 0xFF;  // CRC broken
  motor._send_raw(bad);
  motor._send_raw(info01_query(2));
  // The bus drops the frame with the broken CRC and counts it as bad. Only the good frame is
  // received and answered.
  ASSERT_TRUE(bus.wait_for_frames(1, 5s));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{2});
  EXPECT_EQ(bus.bad_frames(), 1u);
  EXPECT_EQ(bus.frames_received().size(), 1u);
}

TEST_F(OverPty, VanishedPortIsReportedAndDisconnectStaysFast) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  // The bus's device disappears under the open connection. The receive thread logs its error
  // within 5 s, writes fail with the send-failure prefix, and disconnect still returns within 500
  // ms.
  bus.vanish();
  const auto deadline = Clock::now() + 5s;
  while (!logs.contains_message(kLogger, "接收线程错误: ") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs.contains_message(kLogger, "接收线程错误: "));
  try {
    motor._send_raw(info01_query(1));
    ADD_FAILURE() << "a write to a vanished port succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("发送数据失败: "));
  }
  const auto start = Clock::now();
  motor.disconnect();
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_FALSE(motor.connected());
}

TEST_F(OverPty, DisconnectIsBoundedWithAStuckCallback) {
  ProbeMotor motor(options());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> once{false};
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&entered, &once, released](const Response&) {
    // Only the first call blocks; `once` lets any later reply through.
    if (once.exchange(true)) return;
    entered.set_value();
    released.wait();  // stuck until the test lets go
  });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(1));
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // disconnect gives up on the stuck receive thread after about a second (at least 900 ms, under 3
  // s) instead of waiting for the callback.
  const auto start = Clock::now();
  motor.disconnect();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(motor.connected());
  release.set_value();  // the straggler ends and is joined by the destructor
}

// A receive thread left behind by a disconnect (stuck in a callback) delivers nothing more
// once its callback returns: the rest of its pass is dropped, and the next connection's
// replies reach the callbacks only after it, one at a time.
TEST_F(OverPty, ThreadLeftBehindDeliversNothingAfterItsConnection) {
  ProbeMotor motor(options());
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mx;
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    // Counts callbacks running at the same time. Any overlap would mean the old and the new
    // receive thread delivered concurrently.
    if (inside.fetch_add(1) != 0) ++overlaps;
    const int id = r.data.at("device_id").get<int>();
    {
      std::lock_guard lock(mx);
      seen.push_back(id);
    }
    if (id == 1) {
      entered.set_value();
      released.wait();
    }
    --inside;
  });
  ASSERT_TRUE(motor.connect());
  // Both replies arrive in one write so that one pass holds them. The callback for 1 blocks,
  // leaving 2 pending in that pass.
  bus.send_raw(concat({info01_reply(1), info01_reply(2)}));  // one pass: 1, then 2
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  motor.disconnect();
  // disconnect has returned while the old thread is still stuck, and the new connection starts its
  // own receive thread.
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(3));
  // Released only after query 3 is sent, so reply 3 can be waiting while the old callback still
  // runs.
  release.set_value();
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mx);
      if (std::find(seen.begin(), seen.end(), 3) != seen.end()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Frame 2 was still in the old pass: neither queued nor called back.
  EXPECT_EQ(collect_ids(motor, 2, 2s), (std::vector<int>{1, 3}));
  std::lock_guard lock(mx);
  // Reply 1 was queued before its callback ran, and the queue kept it across the reconnect.
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  EXPECT_EQ(overlaps.load(), 0);
}

// Threads of this process with the name `name`.
int threads_named(const std::string& name) {
  // Counts the entries of /proc/self/task whose comm file holds `name`. This reads the Linux
  // per-thread names that the driver's threads set as they start.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name == name) ++count;
  }
  return count;
}

// A response callback may destroy its driver: the destructor stops the send thread (here in
// the middle of a paced sweep), the receive thread ends after the callback returns and
// touches nothing of the driver on its way out (the rest of its pass included).
TEST_F(OverPty, DestroyedFromItsOwnResponseCallback) {
  // The driver lives on the heap so the callback can delete it. The counter and promises are held
  // through shared_ptrs, so the test's copies stay valid after the driver and the callback it
  // holds are gone.
  auto* motor = new Motor({.port = bus.device_path(), .send_interval = 0.2, .receive_buffer_trim_interval = 0.0});
  auto destroyed = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto go = std::make_shared<std::promise<void>>();
  auto may_delete = go->get_future().share();
  motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                               [motor, destroyed, calls, may_delete](const Response&) {
                                 // Only the first call acts; any later call just counts and
                                 // returns. The checks below use that count to show no further
                                 // frame was delivered.
                                 if (calls->fetch_add(1) != 0) return;
                                 may_delete.wait();  // the test no longer uses the driver
                                 delete motor;
                                 destroyed->set_value();
                               });
  ASSERT_TRUE(motor->connect());
  // The threads name themselves as they start.
  auto deadline = Clock::now() + 10s;
  while ((threads_named("motor-send") != 1 || threads_named("motor-recv") != 1) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Exactly one send thread and one receive thread run before the sweep.
  ASSERT_EQ(threads_named("motor-send"), 1);
  ASSERT_EQ(threads_named("motor-recv"), 1);
  // The first reply comes with a second frame in the same write, so the pass that destroys
  // the driver has one more frame to go.
  bus.set_next_reply_prefix(info01_reply(9));
  motor->get_all_motor_angle(false, 0.0);  // queues a paced sweep and returns at once
  go->set_value();
  // With a 0.2 s pace the sweep is still sending when the first reply leads to the delete.
  ASSERT_EQ(destroyed->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(calls->load(), 1);
  deadline = Clock::now() + 10s;
  while ((threads_named("motor-send") != 0 || threads_named("motor-recv") != 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Both threads are gone, and no callback ran for the second frame of the pass: calls stays at 1.
  EXPECT_EQ(threads_named("motor-send"), 0);
  EXPECT_EQ(threads_named("motor-recv"), 0);
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(OverPty, ConnectAndDisconnectAreRefusedFromACallback) {
  ProbeMotor motor(options());
  std::promise<std::string> outcome;
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    try {
      // Called from inside a callback, disconnect throws logic_error instead of waiting on the
      // receive thread it runs on, and the driver stays connected.
      motor.disconnect();
      outcome.set_value("returned");
    } catch (const std::logic_error&) {
      outcome.set_value("refused");
    }
  });
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(1));
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "refused");
  EXPECT_TRUE(motor.connected());
}

TEST_F(OverPty, ConcurrentSendersAndCallbackChurn) {
  ProbeMotor motor(options());
  ASSERT_TRUE(motor.connect());
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  // Adds and removes a callback in a loop while replies are being delivered, so the callback list
  // changes during deliveries.
  std::thread churn([&] {
    while (!stop) {
      auto id = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                                            [&](const Response&) { ++calls; });
      std::this_thread::yield();
      motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, id);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // Three threads send ten queries each, to motors 1, 6 and 11, at the same time.
    senders.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        motor._send_raw(info01_query(t * 5 + 1));
        (void)motor.get_queue_status();
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(collect_ids(motor, 30).size(), 30u);
  stop = true;
  churn.join();
  // All 30 replies arrived and the bus saw no bad frame, so concurrent sends did not interleave
  // their bytes.
  EXPECT_EQ(bus.bad_frames(), 0u);
}

// ---------------------------------------------------------------------------------------------
// CAN FD through the simulated SLCAN adapter
// ---------------------------------------------------------------------------------------------

class CanFd : public MotorCore, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // Skipped when the CAN controller is not built in; SlcanWithoutCanControllerIsRefused covers
    // that build.
    if (!hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "CAN controller not built in";
  }
};

TEST_P(CanFd, TransportThroughSimulatedAdapter) {
  hand::sim::SlcanAdapter adapter;
  // The bus speaks through the simulated adapter, which carries the frames as CAN FD.
  MotorBus bus(adapter);
  ProbeMotor motor({.port = adapter.device_path(),
                    .use_slcan = true,
                    .slcan_backend = GetParam(),
                    .send_interval = 0.0});
  // The SLCAN channel is the configured port path.
  EXPECT_EQ(motor.slcan_channel(), adapter.device_path());
  ASSERT_TRUE(motor.connect());
  EXPECT_TRUE(motor.connected());
  // In SLCAN mode no serial port is opened; the CAN controller holds the connection.
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_TRUE(motor.tavisk_is_connected());
  motor._send_raw(info01_query(4));
  ASSERT_TRUE(bus.wait_for_frames(1, 5s));
  EXPECT_EQ(bus.frames_received()[0].bytes, info01_query(4));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{4});
  // The frame went out as one CAN FD frame 0x7F0 with bit-rate switching.
  const auto host_frames = adapter.frames_received();
  ASSERT_FALSE(host_frames.empty());
  EXPECT_EQ(host_frames[0].can_id, 0x7F0u);
  EXPECT_TRUE(host_frames[0].is_fd);
  EXPECT_TRUE(host_frames[0].brs);
  EXPECT_EQ(host_frames[0].data, info01_query(4));
  // A reply split over two CAN FD frames is reassembled; other identifiers are ignored.
  const Bytes reply = info01_reply(9);
  // A frame on id 0x123 carrying a reply for device 10 must be ignored. The reply for device 9
  // arrives split over two frames of 8 and 12 bytes.
  hand::sim::SimCanFrame other;
  other.can_id = 0x123;
  other.data = info01_reply(10);
  other.is_fd = true;
  adapter.send_frame(other);
  bus.send_raw(std::span(reply.data(), 8));
  bus.send_raw(std::span(reply.data() + 8, 12));
  EXPECT_EQ(collect_ids(motor, 1), std::vector<int>{9});
  // Nothing else arrives: the frame on the other id produced no response.
  EXPECT_FALSE(motor.get_response(0.1));

  const auto start = Clock::now();
  motor.disconnect();
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.tavisk_is_connected());
  // Reconnects through the same controller.
  ASSERT_TRUE(motor.connect());
  motor._send_raw(info01_query(255));
  EXPECT_EQ(collect_ids(motor, 15).size(), 15u);
}

TEST_P(CanFd, AdapterMissingOrVanished) {
  hand::sim::SlcanAdapter adapter;
  // With the adapter missing, connect fails with a logged SLCAN error and starts nothing.
  ProbeMotor motor({.port = "/dev/hand-motor-core-no-such-adapter",
                    .use_slcan = true,
                    .slcan_backend = GetParam()});
  EXPECT_FALSE(motor.connect());
  EXPECT_TRUE(logs.contains_message(kLogger, "SLCAN 连接失败: "));
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());

  MotorBus bus(adapter);
  ProbeMotor linked({.port = adapter.device_path(), .use_slcan = true, .slcan_backend = GetParam(),
                     .send_interval = 0.0});
  ASSERT_TRUE(linked.connect());
  // After the adapter vanishes, writes may still succeed for a while. Sends are therefore repeated
  // every 20 ms, for up to 5 s, until one fails.
  adapter.vanish();
  const auto deadline = Clock::now() + 5s;
  bool failed = false;
  while (!failed && Clock::now() < deadline) {
    try {
      linked._send_raw(info01_query(1));
      std::this_thread::sleep_for(20ms);
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("发送数据失败: "));
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  const auto start = Clock::now();
  linked.disconnect();
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_FALSE(linked.connected());
}

// Each CanFd test runs once per backend, and the backend string (protocol or native) names the
// instance.
INSTANTIATE_TEST_SUITE_P(Backends, CanFd, ::testing::Values("protocol", "native"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
