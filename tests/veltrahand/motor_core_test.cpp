// Tests of the motor driver's core: construction and settings, the receive buffer's
// reassembly and control, the response queue and the callbacks, and the send path without a
// connection. The other core tests: motor_core_send_test.cpp (send path retries on an
// in-memory port), motor_core_pty_test.cpp (over a pseudo-terminal against the simulated
// motor bus), motor_core_canfd_test.cpp (CAN FD through the simulated SLCAN adapter).

#include <cmath>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hand/veltrahand/internal/frame_link.hpp"
#include "tests/veltrahand/motor_core_test_util.hpp"
#include "tests/support/stall_meter.hpp"

namespace {

using namespace motor_core_test;

// ---------------------------------------------------------------------------------------------
// Construction and settings
// ---------------------------------------------------------------------------------------------

TEST_F(MotorCore, DefaultsAndConstructionLine) {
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
  for (const Case& c : {Case{100, 0.0, 256}, Case{300, 2.5, 300}, Case{5000, -1.0, 5000}}) {
    Motor motor({.max_receive_buffer_size = c.limit, .receive_buffer_trim_interval = c.trim});
    const auto status = motor.get_buffer_status();
    EXPECT_EQ(status.at("max_receive_buffer_size").get<std::int64_t>(), c.expected_limit) << c.limit;
    EXPECT_DOUBLE_EQ(status.at("receive_buffer_trim_interval").get<double>(), c.trim);
  }
  Motor motor;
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

// Without the CAN controller (its link factory taken away) the SLCAN transport is refused at
// construction, while the serial transport still works.
TEST_F(MotorCore, SlcanWithoutCanControllerIsRefused) {
  namespace detail = hand::veltrahand::motor::detail;
  ASSERT_TRUE(hand::veltrahand::motor::tavisk_available());
  struct Restore {
    detail::CanFdLinkFactory factory = detail::replace_can_fd_link_factory(nullptr);
    ~Restore() { detail::replace_can_fd_link_factory(factory); }
  } restore;
  EXPECT_FALSE(hand::veltrahand::motor::tavisk_available());
  try {
    Motor motor({.use_slcan = true});
    FAIL() << "expected ImportError";
  } catch (const hand::veltrahand::motor::ImportError& e) {
    EXPECT_STREQ(e.what(), "SLCAN 模式需要 can_utils.tavisk，请确保已安装 hand_can_utils_tavisk");
  }
  Motor serial({.port = "/dev/hand-motor-core-no-such-port"});
  EXPECT_FALSE(serial.use_slcan());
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
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    motor._on_bytes_received(std::span(stream.data(), cut));
    motor._on_bytes_received(std::span(stream.data() + cut, stream.size() - cut));
    EXPECT_EQ(drain_ids(motor), (std::vector<int>{3, 4})) << "cut at " << cut;
    EXPECT_EQ(buffer_size(motor), 0u) << "cut at " << cut;
  }
}

TEST_F(Reassembly, ByteByByteDelivery) {
  const Bytes stream = concat({info01_reply(1), info01_reply(2), info01_reply(15)});
  for (std::uint8_t byte : stream) motor._on_bytes_received(std::span(&byte, 1));
  EXPECT_EQ(drain_ids(motor), (std::vector<int>{1, 2, 15}));
}

TEST_F(Reassembly, StreamFaultsCostAtMostTheDamagedFrame) {
  const Bytes a = info01_reply(1);
  const Bytes b = info01_reply(2);
  const Bytes c = info01_reply(3);
  Bytes a_dropped = a;
  a_dropped.erase(a_dropped.begin() + 9);  // one byte of A lost
  Bytes a_extra = a;
  a_extra.insert(a_extra.begin() + 9, 0x42);  // one stray byte inside A
  Bytes false_head_data =
      MotorProtocol::_build_frame((1u << 16) | (5u << 8), Bytes{0x55, 0xAA, 0x00, 0x14, 0x01, 0x02, 0x03, 0x04});
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<int> expected;
  };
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
    motor.clear_receive_buffer();
    motor._on_bytes_received(c.stream);
    EXPECT_EQ(drain_ids(motor), c.expected) << c.name;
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
  EXPECT_THAT(logs.messages(kLogger),
              ::testing::ElementsAre("处理完整帧: " + hex_dump(a), "处理完整帧: " + hex_dump(b),
                                     "缓冲区剩余不完整数据: " + hex_dump(std::span(c.data(), 7)) + " (长度: 7)"));
  // Left-over data longer than the preview: the "... (共 N 字节)" form with 64 bytes shown.
  motor.clear_receive_buffer();
  logs.clear();
  const Bytes noise70(70, 0x11);
  motor._on_bytes_received(noise70);
  EXPECT_TRUE(logs.contains(
      line("DEBUG", "缓冲区剩余不完整数据: " + hex_dump(std::span(noise70.data(), 64)) + " ... (共 70 字节)")));
  motor.clear_receive_buffer();
  EXPECT_TRUE(logs.contains(line("INFO", "接收缓冲区已清空")));
  const Bytes noise64(64, 0x11);
  motor._on_bytes_received(noise64);
  EXPECT_TRUE(logs.contains(line("DEBUG", "缓冲区剩余不完整数据: " + hex_dump(noise64) + " (长度: 64)")));
}

TEST_F(Reassembly, HeadlessDataIsCutToTheLimit) {
  motor._on_bytes_received(Bytes(300, 0x11));
  EXPECT_EQ(buffer_size(motor), 300u);
  motor._on_bytes_received(Bytes(800, 0x11));
  EXPECT_EQ(buffer_size(motor), 1024u);
  EXPECT_TRUE(logs.contains(line("WARNING", "接收缓冲区无帧头且超过上限，仅保留最后 1024 字节")));
  // A frame after the noise is still found.
  motor._on_bytes_received(info01_reply(9));
  EXPECT_EQ(drain_ids(motor), std::vector<int>{9});
  EXPECT_EQ(buffer_size(motor), 0u);
}

TEST_F(MotorCore, PeriodicResynchronisation) {
  struct Case {
    std::int64_t limit;
    std::string warning;
  };
  for (const Case& c : {Case{1024, "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 1488 字节，保留尾部 512 字节"},
                        Case{300, "接收缓冲区无有效帧头且超过上限，定期丢弃最旧 1700 字节，保留尾部 300 字节"}}) {
    // Interval tiny: the resynchronisation is due at every pass.
    ProbeMotor motor({.max_receive_buffer_size = c.limit, .receive_buffer_trim_interval = 1e-9});
    motor.configure_receive_buffer(std::nullopt, 0.0);
    motor._on_bytes_received(Bytes(c.limit, 0x11));  // within the limit, resync off: kept
    motor.configure_receive_buffer(std::nullopt, 1e-9);
    motor._on_bytes_received(Bytes(2000 - c.limit, 0x11));
    EXPECT_TRUE(logs.contains(line("WARNING", c.warning))) << c.limit;
  }
  ProbeMotor motor({.receive_buffer_trim_interval = 1e-9});
  motor._on_bytes_received(concat({Bytes(37, 0x11), Bytes{0x55, 0xAA, 0x00}}));
  motor._on_bytes_received(concat({Bytes{0x14}, Bytes(5, 0x00)}));
  EXPECT_TRUE(logs.contains(line("DEBUG", "接收缓冲区定期清理: 丢弃帧头前 37 字节无效前缀")));
  EXPECT_EQ(buffer_size(motor), 9u);
}

// ---------------------------------------------------------------------------------------------
// Response queue and callbacks
// ---------------------------------------------------------------------------------------------

TEST_F(MotorCore, CallbacksRunInOrderAndSurviveErrors) {
  ProbeMotor motor;
  std::vector<std::string> calls;
  const auto first = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE,
                                                 [&](const Response&) { calls.push_back("first"); });
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    calls.push_back("raises");
    throw std::runtime_error("boom");
  });
  const auto twice = [&](const Response& r) {
    calls.push_back("twice " + std::to_string(r.data.at("device_id").get<int>()));
  };
  const auto t1 = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, twice);
  const auto t2 = motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, twice);
  motor.add_response_callback(ResponseType::ERROR_RESPONSE, [&](const Response&) { calls.push_back("error"); });

  motor._on_bytes_received(info01_reply(4));
  EXPECT_THAT(calls, ::testing::ElementsAre("first", "raises", "twice 4", "twice 4"));
  EXPECT_TRUE(logs.contains(line("INFO", "响应回调错误: boom")));
  EXPECT_EQ(drain_ids(motor), std::vector<int>{4});  // the response stays queued

  calls.clear();
  EXPECT_TRUE(motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, t1));
  EXPECT_FALSE(motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, t1));
  EXPECT_FALSE(motor.remove_response_callback(ResponseType::CONFIG_RESPONSE, first));
  motor._on_bytes_received(info01_reply(5));
  EXPECT_THAT(calls, ::testing::ElementsAre("first", "raises", "twice 5"));
  EXPECT_TRUE(motor.remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, t2));
  calls.clear();
  motor._on_bytes_received(info01_reply(6));
  EXPECT_THAT(calls, ::testing::ElementsAre("first", "raises"));
}

TEST_F(MotorCore, CallbackMayUseTheBufferOperations) {
  // Callbacks run without the buffer lock: these calls would deadlock under it.
  ProbeMotor motor;
  std::vector<std::size_t> sizes;
  motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
    sizes.push_back(motor.get_buffer_status().at("response_queue_size").get<std::size_t>());
    motor.configure_receive_buffer(2048);
    motor.clear_receive_buffer();
    sizes.push_back(motor.get_queue_status().at("receive_buffer_size").get<std::size_t>());
  });
  motor._on_bytes_received(info01_reply(2));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(motor.get_buffer_status().at("max_receive_buffer_size"), 2048);
}

TEST_F(MotorCore, GetResponseWaitsAndRefusesNegativeTimeouts) {
  ProbeMotor motor;
  // No wait at 0 s: the quickest of 20 calls (a loaded machine may hold any one of them up)
  // is far below any wait.
  EXPECT_LT(quickest_of(20, [&] { EXPECT_FALSE(motor.get_response(0.0)); }), 50ms);
  auto start = Clock::now();
  EXPECT_FALSE(motor.get_response(0.1));
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_THROW(motor.get_response(-0.1), std::invalid_argument);
  EXPECT_THROW(motor.get_response(std::nan("")), std::invalid_argument);

  motor._on_bytes_received(concat({info01_reply(1), info01_reply(2)}));
  EXPECT_EQ(motor.get_queue_status().at("response_queue_size"), 2);
  motor.clear_response_queue();
  EXPECT_EQ(motor.get_queue_status().at("response_queue_size"), 0);
  // A response put on the queue while a caller waits wakes it.
  auto waiter = std::async(std::launch::async, [&] { return motor.get_response(5.0); });
  std::this_thread::sleep_for(20ms);
  motor._on_bytes_received(info01_reply(8));
  auto got = waiter.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.at("device_id"), 8);
  EXPECT_EQ(got->raw_data, info01_reply(8));
}

// A stop request made while the send thread is between its running test and its wait must
// still end the wait at once: the interrupt is kept for the next get.
TEST(MotorCommandQueue, InterruptIsNeverLost) {
  const hand::testing::StallMeter meter;  // how long a loaded machine held this process up
  using hand::veltrahand::motor::Command;
  using hand::veltrahand::motor::CommandQueue;
  using hand::veltrahand::motor::CommandType;
  CommandQueue queue;
  queue.interrupt();
  auto start = Clock::now();
  EXPECT_FALSE(queue.get(5s));
  EXPECT_LT(Clock::now() - start, meter.limit(1s, start));
  // Answered once: the next get waits for a command again.
  start = Clock::now();
  EXPECT_FALSE(queue.get(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  // An interrupt ends a get that waits, and takes priority over waiting commands.
  auto waiter = std::async(std::launch::async, [&] { return queue.get(5s); });
  queue.interrupt();
  start = Clock::now();
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(Clock::now() - start, meter.limit(1s, start));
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
    motor._send_raw(info01_query(1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "未连接到电机控制系统");
  }
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

TEST_F(MotorCore, PreciseSleep) {
  ProbeMotor motor;
  // No sleep at all for 0 s and less: the quickest of 20 tries (a loaded machine may hold any
  // one of them up).
  EXPECT_LT(quickest_of(20,
                        [&] {
                          motor._precise_sleep(0.0);
                          motor._precise_sleep(-1.0);
                        }),
            5ms);
  auto start = Clock::now();
  motor._precise_sleep(0.0005);
  EXPECT_GE(Clock::now() - start, 500us);
  start = Clock::now();
  motor._precise_sleep(0.003);
  EXPECT_GE(Clock::now() - start, 3ms);
}

}  // namespace
