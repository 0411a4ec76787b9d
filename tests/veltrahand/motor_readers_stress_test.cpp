// Tests of the motor driver's readers against the simulated motor bus over a pseudo-terminal
// when the device vanishes (also the SLCAN adapter of the CAN FD link) and when several threads
// read at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/slcan_adapter.hpp"
#include "tests/veltrahand/motor_readers_test_util.hpp"

namespace {

using namespace motor_readers_test;

// =============================================================================================
// Against the simulated motor bus over a pseudo-terminal
// =============================================================================================

// Once the transport's reads fail because the device is gone (the receive thread logs
// "接收线程错误: ..."), no reader waits out its budget: each returns at once what a time-out
// gives.
void expect_no_reader_waits_for_a_lost_link(ProbeMotor& motor, hand::testing::LogCapture& logs) {
  const auto deadline = Clock::now() + 10s;
  while (!logs.contains_message(kLogger, "接收线程错误: ") && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(logs.contains_message(kLogger, "接收线程错误: "));
  constexpr double kBudget = 8.0;
  const auto offline = [](const Record& status) {
    return status.at("online") == false && status.at("angle").is_null();
  };
  const auto all_rows_empty = [](const TelemetryMap& rows) {
    return rows.size() == 15u &&
           std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row_is_empty(row.second); });
  };
  struct Case {
    const char* name;
    std::function<bool(ProbeMotor&)> read_gives_nothing;
  };
  const std::vector<Case> cases{
      {"status, queue scan", [&](ProbeMotor& m) { return offline(m.get_motor_status(1, false, kBudget)); }},
      {"status, request and wait", [&](ProbeMotor& m) { return offline(m.get_motor_status(1, true, kBudget)); }},
      {"angle, queue scan", [](ProbeMotor& m) { return !m.get_motor_angle(1, false, kBudget); }},
      {"angle, request and wait", [](ProbeMotor& m) { return !m.get_motor_angle(1, true, kBudget); }},
      {"all status, queue scan",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_status(false, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all status, one by one",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_status(true, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all angles, queue scan",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_angle(false, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all angles, broadcast",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_angle(false, kBudget, true);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"all angles, one by one",
       [](ProbeMotor& m) {
         const auto all = m.get_all_motor_angle(true, kBudget);
         return all.size() == 15u && std::none_of(all.begin(), all.end(), [](const auto& e) { return e.second; });
       }},
      {"telemetry, one by one",
       [&](ProbeMotor& m) { return all_rows_empty(m.get_all_motors_angle_speed_current(true, kBudget / 15)); }},
      {"telemetry, queued",
       [&](ProbeMotor& m) { return all_rows_empty(m.get_all_motors_angle_speed_current(false, 1.0, kBudget)); }},
      {"telemetry, broadcast",
       [&](ProbeMotor& m) { return all_rows_empty(m.get_all_motors_angle_speed_current(false, 1.0, kBudget, true)); }},
      {"one telemetry read", [](ProbeMotor& m) { return !m._get_config_info_02_sync(3, kBudget); }},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    EXPECT_TRUE(c.read_gives_nothing(motor)) << c.name;
    // A reader that waited out its budget would take 8 s or more.
    EXPECT_LT(seconds_since(start), kBudget / 2) << c.name;
  }
}

TEST_F(OverBus, VanishedDeviceEndsEveryReadersWait) {
  bus.vanish();
  expect_no_reader_waits_for_a_lost_link(*motor, logs);
}

// The same on the CAN FD link, on both SLCAN backends, when the adapter vanishes: its receive
// thread ends on the port error, and the link reports the loss as the serial link does.
class OverVanishingAdapter : public Readers, public ::testing::WithParamInterface<const char*> {};

TEST_P(OverVanishingAdapter, VanishedAdapterEndsEveryReadersWait) {
  hand::sim::SlcanAdapter adapter;
  MotorBus bus(adapter);
  ProbeMotor motor({.port = adapter.device_path(),
                    .use_slcan = true,
                    .slcan_backend = GetParam(),
                    .send_interval = 0.001,
                    .receive_buffer_trim_interval = 0.0});
  ASSERT_TRUE(motor.connect());
  ASSERT_TRUE(motor.get_motor_angle(1, true, 5.0));  // the link works
  adapter.vanish();
  expect_no_reader_waits_for_a_lost_link(motor, logs);
  EXPECT_TRUE(logs.contains(line("ERROR", "接收线程错误: CAN bus is not connected")));
}

INSTANTIATE_TEST_SUITE_P(Backends, OverVanishingAdapter, ::testing::Values("protocol", "native"),
                         [](const auto& info) { return std::string(info.param); });

// -- two readers at once -----------------------------------------------------------------------

TEST_F(OverBus, TwoReaderThreadsLoseNothingTheyPutAside) {
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 5.5;
  bus.set_motor(3, state);
  state.angle_deg = -8.0;
  bus.set_motor(11, state);
  // Responses that neither reader wants: they must all survive both readers' passes.
  std::vector<Response> foreign;
  for (int i = 0; i < 40; ++i) {
    foreign.push_back(i % 2 ? config_reply(i) : error_response("other_" + std::to_string(i)));
    motor->response_queue().put(foreign.back());
  }
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  const auto reader = [&](int motor_id, double angle) {
    for (int i = 0; i < 15; ++i) {
      const Record record = motor->get_motor_status(motor_id, false, 5.0);
      if (record.value("motor_id", 0) != motor_id || record.value("angle", 0.0) != angle) ++bad;
      if (motor->get_motor_angle(motor_id, false, 5.0) != angle) ++bad;
      ++rounds;
    }
  };
  std::thread a(reader, 3, 5.5);
  std::thread b(reader, 11, -8.0);
  std::thread c(reader, 7, 0.0);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(rounds.load(), 45);
  // Every foreign response is still there, exactly once.
  std::vector<Response> left;
  for (const Response& r : drain(*motor)) {
    if (r.type == ResponseType::ERROR_RESPONSE || r.type == ResponseType::CONFIG_RESPONSE) left.push_back(r);
  }
  ASSERT_EQ(left.size(), foreign.size());
  for (const Response& r : foreign) EXPECT_EQ(std::count(left.begin(), left.end(), r), 1);
}

TEST_F(OverBus, RequestAndWaitReadsOnSeveralThreadsEachGetTheirOwnReply) {
  // Each thread reads its own motor 20 times with a request-and-wait read, all threads at once,
  // at a send interval of 2 ms. A reply a read returns is always its own motor's: the motor's
  // id and the angle that tells the motors apart (10 x id + 0.5 degrees). The budget (5 s) only
  // bounds the reads' liveness: every read is answered unless the run measured a stall of a
  // third of it, and then half of them at least.
  motor.reset();
  for (int id = 1; id <= 15; ++id) {
    SimMotorState state;
    state.enabled = true;
    state.angle_deg = 10.0 * id + 0.5;
    bus.set_motor(id, state);
  }
  ProbeMotor driver(
      MotorOptions{.port = bus.device_path(), .send_interval = 0.002, .receive_buffer_trim_interval = 0.0});
  ASSERT_TRUE(driver.connect());
  constexpr int kReadsPerThread = 20;
  constexpr double kBudget = 5.0;
  struct Answer {
    std::int64_t motor = 0;  // 0: no reply
    double angle = 0.0;
  };
  using Read = std::function<Answer(ProbeMotor&, int)>;
  const Read status = [](ProbeMotor& m, int id) {
    const Record record = m.get_motor_status(id, true, kBudget);
    if (!record.contains("motor_id")) return Answer{};
    return Answer{record.at("motor_id").get<std::int64_t>(), record.at("angle").get<double>()};
  };
  const Read info02 = [](ProbeMotor& m, int id) {
    const std::optional<Record> data = m._get_config_info_02_sync(id, kBudget);
    if (!data) return Answer{};
    return Answer{data->at("device_id").get<std::int64_t>(), data->at("angle_fb").get<double>()};
  };
  struct Case {
    const char* read;
    const Read& call;
    int threads;
  };
  for (const Case& c : {Case{"status", status, 4}, Case{"status", status, 8}, Case{"information 02", info02, 4},
                        Case{"information 02", info02, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.read << " reads on " << c.threads << " threads");
    std::vector<std::vector<Answer>> answers(static_cast<std::size_t>(c.threads));
    std::vector<std::thread> threads;
    const StallMeter meter;
    const auto start = Clock::now();
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kReadsPerThread; ++i) answers[static_cast<std::size_t>(t)].push_back(c.call(driver, t + 1));
      });
    }
    for (auto& thread : threads) thread.join();
    const Clock::duration stall = meter.longest(start, Clock::now());
    int answered = 0;
    for (int t = 0; t < c.threads; ++t) {
      const int id = t + 1;
      for (std::size_t i = 0; i < answers[static_cast<std::size_t>(t)].size(); ++i) {
        const Answer& answer = answers[static_cast<std::size_t>(t)][i];
        if (answer.motor == 0) continue;  // no reply
        const bool own = answer.motor == id && answer.angle == 10.0 * id + 0.5;
        EXPECT_TRUE(own) << "motor " << id << ", read " << i << ": reply of motor " << answer.motor << " at "
                         << answer.angle << " deg";
        answered += own ? 1 : 0;
      }
    }
    const int reads = c.threads * kReadsPerThread;
    if (stall > std::chrono::duration<double>(kBudget / 3)) {
      EXPECT_GE(2 * answered, reads) << "longest stall met " << seconds(stall) << " s";
    } else {
      EXPECT_EQ(answered, reads) << "longest stall met " << seconds(stall) << " s";
    }
  }
}

TEST_F(OverBus, EveryKindOfReaderAtOnce) {
  // Readers of every kind on four threads: results keep their shape, nothing crashes, and the
  // driver stays usable afterwards.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      if (motor->get_all_motor_angle(false, 0.3, i % 2 == 1).size() != 15u) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      if (motor->get_all_motor_status(i == 1, 0.6).size() != 15u) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      const TelemetryMap rows = motor->get_all_motors_angle_speed_current(i == 0, 0.05, 0.3, i == 2);
      if (rows.size() != 15u) ++bad;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      if (motor->get_motor_status(1 + i % 15, i % 2 == 0, 0.2).size() < 6u) ++bad;
      motor->config_get_info_03(2);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  drain(*motor);
  EXPECT_EQ(motor->get_motor_status(5, true, 3.0).at("motor_id"), 5);
}

}  // namespace
