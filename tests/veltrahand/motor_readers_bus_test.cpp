// Tests of the motor driver's status, angle and telemetry readers against the simulated motor
// bus over a pseudo-terminal: records returned in every mode, command ids, time budgets,
// silent motors, replies lost on the line and replies slower than the send interval.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stall_meter.hpp"
#include "tests/veltrahand/motor_readers_test_util.hpp"

namespace {

using namespace motor_readers_test;

// =============================================================================================
// Against the simulated motor bus over a pseudo-terminal
// =============================================================================================

TEST_F(OverBus, OneMotorReadersInBothModes) {
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 12.5;
  state.temp_byte = 80;
  bus.set_motor(3, state);
  for (bool sync : {false, true}) {
    auto start = Clock::now();
    const Record record = motor->get_motor_status(3, sync, 3.0);
    EXPECT_LT(seconds_since(start), 2.0) << sync;
    EXPECT_EQ(record, (Record{{"motor_id", 3},
                              {"online", true},
                              {"fsm_state", 1},
                              {"error_code", 0},
                              {"soft_version", "v1.2.3"},
                              {"temp", 30},
                              {"angle", 12.5},
                              {"bus_voltage", 24.0}}))
        << sync;
    start = Clock::now();
    EXPECT_EQ(motor->get_motor_angle(3, sync, 3.0), 12.5) << sync;
    EXPECT_LT(seconds_since(start), 2.0) << sync;
  }
  // Each read sends one information-01 request for its motor.
  bus.clear_received();
  motor->get_motor_status(2, false, 1.0);
  motor->get_motor_angle(2, false, 1.0);
  motor->get_motor_status(2, true, 1.0);
  EXPECT_EQ(motor->command_counter(), 7u);
  const auto sent = frames(3);
  for (const Bytes& frame : sent) EXPECT_EQ(payload_of(frame), (Bytes{0x02, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logs.contains(line("INFO", "执行命令: get_motor_angle")));
}

TEST_F(OverBus, CommandIdsOfTheReaders) {
  // A motor ID that does not fit the request byte makes the request fail on the send thread;
  // its error response carries the reader's command id.
  const auto next_error_id = [&] {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const auto response = motor->get_response(0.05);
      if (response && response->type == ResponseType::ERROR_RESPONSE) {
        return response->data.at("command_id").get<std::string>();
      }
    }
    return std::string("(none)");
  };
  motor->get_motor_status(300, false, 0.0);
  EXPECT_EQ(next_error_id(), "get_motor_status_0");
  motor->get_motor_angle(300, false, 0.0);
  EXPECT_EQ(next_error_id(), "get_motor_angle_1");
  motor->get_motor_status(300, true, 0.0);
  EXPECT_EQ(next_error_id(), "get_motor_status_sync_2");
  motor->_enqueue_config_info_02_read(300, "get_config_info_02_sync");
  EXPECT_EQ(next_error_id(), "get_config_info_02_sync_4");  // the counter grows first
  EXPECT_EQ(motor->command_counter(), 4u);
  // The other readers' requests succeed; they advance the counter as documented.
  motor->get_all_motor_status(false, 0.0);
  motor->get_all_motor_angle(false, 0.0, true);
  motor->get_all_motors_angle_speed_current(false, 0.2, 0.0, true);
  motor->get_all_motors_angle_speed_current(false, 0.2, 0.0, false);
  EXPECT_EQ(motor->command_counter(), 4u + 3u + 15u);
  EXPECT_TRUE(logs.wait_for(line("INFO", "执行命令: get_all_motor_angle"), 10s));
  EXPECT_TRUE(logs.wait_for(line("INFO", "执行命令: get_all_motor_status"), 10s));
}

TEST_F(OverBus, SilentMotorAndLostReply) {
  const StallMeter meter;
  bus.set_silent(4, true);
  for (bool sync : {false, true}) {
    logs.clear();
    const auto start = Clock::now();
    const Record record = motor->get_motor_status(4, sync, 0.4);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(record, (Record{{"online", false},
                              {"angle", nullptr},
                              {"fsm_state", 0},
                              {"error_code", 0},
                              {"temp", 25.0},
                              {"bus_voltage", 24.0}}));
    // The budget is spent, and the read ends once it is: within 1.1 s more and twice the time
    // the machine's stalls took meanwhile.
    EXPECT_GE(elapsed, 0.4);
    EXPECT_LT(elapsed, 1.5 + 2 * seconds(meter.total(start, Clock::now())));
    EXPECT_TRUE(logs.contains(line("INFO", sync ? "获取电机4状态超时" : "等待400ms后未收到电机4响应，返回默认状态")));
  }
  EXPECT_EQ(motor->get_motor_angle(4, true, 0.2), std::nullopt);

  // A reply that loses a byte on the line is not taken for a reply; the next one is. A reply that
  // comes while the lost one's window is still open (up to 1 s from its write; the window follows
  // the round trip, which a loaded machine stretches) could be its late reply and is given to no
  // read: so the next read waits out the longest window first, and one that still met such a
  // reply (the receive thread held up across the window's end) leaves the read after it to be
  // answered. The reads that must be answered have budgets that only bound their liveness: each
  // returns as soon as its reply comes.
  // The second read is made only when the meter measured a stall of 100 ms or more since the
  // lost reply's read began.
  Clock::time_point lost_at;
  const auto status_of_2 = [&] {
    const Record first = motor->get_motor_status(2, true, 10.0);
    if (first.contains("motor_id")) return first;
    EXPECT_GE(meter.total(lost_at, Clock::now()), 100ms)
        << "the first read after the lost reply got nothing, and the meter measured no stall";
    return motor->get_motor_status(2, true, 10.0);
  };
  ASSERT_EQ(motor->get_motor_status(2, true, 10.0).at("motor_id"), 2);
  lost_at = Clock::now();
  bus.drop_byte_in_next_reply(9);
  EXPECT_EQ(motor->get_motor_status(2, true, 0.4).at("temp"), 25.0);
  std::this_thread::sleep_for(1100ms);
  const Record after_lost = status_of_2();
  ASSERT_TRUE(after_lost.contains("motor_id")) << "two reads after the lost reply got nothing";
  EXPECT_EQ(after_lost.at("motor_id"), 2);
  bus.drop_byte_in_next_reply(12);
  EXPECT_EQ(motor->get_motor_angle(2, false, 0.4), std::nullopt);
  EXPECT_EQ(motor->get_motor_angle(2, false, 10.0), 0.0);
}

TEST_F(OverBus, LostReplyToAQueuedReadIsOwedForOneSecondOnly) {
  // The reply to a queued read is lost on the line. Its request is owed a reply for 1 s after
  // it was written; a request-and-wait read of the motor made after that is answered.
  bus.drop_byte_in_next_reply(9);
  EXPECT_EQ(motor->get_motor_angle(2, false, 0.3), std::nullopt);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(motor->get_motor_angle(2, true, 1.0), 0.0);
}

TEST_F(OverBus, QueuedOneMotorReadTakesTheNewestReplyOfItsPassAndRemovesThemAll) {
  // A queued one-motor read (sync false) takes, in the first pass over the response queue that
  // finds a reply of its motor, the newest of them and removes them all; the other responses
  // stay, in their order. Motor 3 is silent, so its own request adds nothing.
  bus.set_silent(3, true);
  struct Case {
    const char* read;
    std::function<std::optional<double>(ProbeMotor&)> angle;
  };
  const Case cases[] = {
      {"angle", [](ProbeMotor& m) { return m.get_motor_angle(3, false, 2.0); }},
      {"status", [](ProbeMotor& m) { return m.get_motor_status(3, false, 2.0).at("angle").get<double>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    for (const Response& r :
         {info01(3, 1, 10.0), info01(5), info01(3, 1, 20.0), error_response("other_1"), info01(3, 1, 30.0)}) {
      motor->response_queue().put(r);
    }
    EXPECT_EQ(c.angle(*motor), 30.0);
    const auto rest = drain(*motor);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].data.at("device_id"), 5);
    EXPECT_EQ(rest[1].type, ResponseType::ERROR_RESPONSE);
  }

  // Motor 4 answers at 50 degrees; a reply at 10 degrees is left over from before. Whichever
  // came first to the read's pass, the old reply is gone afterwards, and the motor's own reply
  // is either the one returned or, when it came after that pass, left on the queue.
  SimMotorState state;
  state.angle_deg = 50.0;
  bus.set_motor(4, state);
  motor->response_queue().put(info01(4, 1, 10.0));
  const std::optional<double> angle = motor->get_motor_angle(4, false, 2.0);
  ASSERT_TRUE(angle == 10.0 || angle == 50.0) << (angle ? *angle : -1.0);
  const bool own_reply_came_later = *angle == 10.0;
  if (own_reply_came_later) {
    ASSERT_TRUE(wait_responses(1));
  }
  const auto rest = drain(*motor);
  ASSERT_EQ(rest.size(), own_reply_came_later ? 1u : 0u);
  if (own_reply_came_later) {
    EXPECT_EQ(rest[0].data.at("angle"), 50.0);
  }
}

TEST_F(OverBus, DisconnectEndsTheWaitOfARequestAndWaitRead) {
  // A request-and-wait read of a silent motor with a budget of 8 s: once its request was
  // written, a disconnect ends its wait at once (nothing would answer it any more).
  bus.set_silent(4, true);
  struct Case {
    const char* read;
    std::function<bool(ProbeMotor&)> gives_nothing;
  };
  const Case cases[] = {
      {"status", [](ProbeMotor& m) { return !m.get_motor_status(4, true, 8.0).contains("motor_id"); }},
      {"information 02", [](ProbeMotor& m) { return !m._get_config_info_02_sync(4, 8.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    ASSERT_TRUE(motor->connect());
    bus.clear_received();
    std::atomic<bool> nothing{false};
    const auto start = Clock::now();
    std::thread reader([&] { nothing = c.gives_nothing(*motor); });
    EXPECT_TRUE(bus.wait_for_frames(1, 10s));
    motor->disconnect();
    reader.join();
    EXPECT_TRUE(nothing.load());
    EXPECT_LT(seconds_since(start), 4.0);
  }
}

TEST_F(OverBus, ReadersLeaveOtherRepliesOnTheQueue) {
  // A request-and-wait read is handed the reply to its own request and never looks at the
  // queue; a scan takes its motor's reply and puts the others back. Either way a reply and an
  // error meant for other readers stay queued, in their order. The response callbacks see
  // every reply, the one handed to a request-and-wait read included (with a callback
  // registered the receive thread hands over a copy).
  std::atomic<int> seen_by_callback{0};
  std::optional<hand::veltrahand::motor::CallbackId> callback;
  for (bool with_callback : {false, true}) {
    if (with_callback) {
      callback = motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& reply) {
        if (reply.data.at("device_id") == 3) ++seen_by_callback;
      });
    }
    for (bool sync : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "sync " << sync << ", callback " << with_callback);
      const int seen_before = seen_by_callback.load();
      motor->response_queue().put(info01(5));
      motor->response_queue().put(error_response("someone_1"));
      EXPECT_EQ(motor->get_motor_status(3, sync, 3.0).at("motor_id"), 3);
      const auto rest = drain(*motor);
      ASSERT_EQ(rest.size(), 2u);
      EXPECT_EQ(rest[0].data.at("device_id"), 5);
      EXPECT_EQ(rest[1].type, ResponseType::ERROR_RESPONSE);
      if (with_callback) {
        // The callbacks run after the reply was handed over or queued.
        const auto deadline = Clock::now() + 10s;
        while (seen_by_callback.load() == seen_before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(seen_by_callback.load(), seen_before + 1);
      }
    }
  }
  motor->remove_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, *callback);
}

TEST_F(OverBus, RequestAndWaitAnswersOnlyAfterEverythingQueuedBeforeIt) {
  // The way to make sure that the last commands went out before a disconnect: a request-and-wait
  // read queued behind them. Ahead of the disable wait 15 frames at 0.1 s (1.5 s, longer than
  // the read's budget of 1 s): the status sweep of an earlier queued read, whose reply of motor
  // 13 comes while the read waits, or 15 jogs.
  struct Case {
    const char* ahead;
    bool earlier_read;
  };
  for (const Case& c : {Case{"an earlier queued read", true}, Case{"15 jogs", false}}) {
    SCOPED_TRACE(c.ahead);
    motor.reset();
    for (int id = 1; id <= 15; ++id) {
      SimMotorState state;
      state.enabled = true;
      bus.set_motor(id, state);
    }
    ProbeMotor slow(MotorOptions{.port = bus.device_path(), .send_interval = 0.1, .receive_buffer_trim_interval = 0.0});
    ASSERT_TRUE(slow.connect());
    if (c.earlier_read) {
      slow.get_all_motor_status(false, 0.0);
    } else {
      for (int i = 0; i < 15; ++i) slow.jog_motor(15, 0);
    }
    slow.enable_all_motors(false);
    slow.set_motor_angle(2, 0.5);  // one more command
    const Record record = slow.get_motor_status(13, true, 1.0);
    slow.disconnect();
    // The reply shows the motor after the disable, so the disable and the command after it
    // were written before the read's own request.
    EXPECT_EQ(record.value("motor_id", 0), 13);
    EXPECT_EQ(record.value("fsm_state", -1), 0);
    for (int id = 1; id <= 15; ++id) EXPECT_FALSE(bus.motor(id).enabled) << "motor " << id;
  }
}

TEST_F(OverBus, RequestAndWaitTakesTheReplyToItsOwnRequestOnASlowLine) {
  // The bus answers 50 ms after each request while the driver writes a frame every 2 ms (a
  // USB-serial adapter's latency timer against fast pacing). Queued one after another: a
  // queued read of motor 3 standing at 10 degrees, a move of motor 3 to 30 degrees, then the
  // request-and-wait read. The queued read's reply (10 degrees) arrives after the
  // request-and-wait read's request went out; the request-and-wait read must still return
  // the reply to its own request, which shows the move. The read's budget (5 s) only bounds
  // its liveness; a read left without a reply is excused only by a stall of a third of it that
  // the run measured, and a reply it returns is always its own.
  constexpr double kBudget = 5.0;
  struct Case {
    const char* read;
    std::function<void(ProbeMotor&)> queue_earlier_read;
    std::function<std::optional<double>(ProbeMotor&)> read_angle;
  };
  const Case cases[] = {
      {"status", [](ProbeMotor& m) { (void)m.get_motor_status(3, false, 0.0); },
       [](ProbeMotor& m) { return m.get_motor_angle(3, true, kBudget); }},
      // A query of every motor is owed a reply by each of them: motor 3's is not the read's.
      {"status after a query of every motor", [](ProbeMotor& m) { (void)m.get_all_motor_angle(false, 0.0, true); },
       [](ProbeMotor& m) { return m.get_motor_angle(3, true, kBudget); }},
      {"information 02", [](ProbeMotor& m) { m._enqueue_config_info_02_read(3, "earlier_read"); },
       [](ProbeMotor& m) -> std::optional<double> {
         const std::optional<Record> data = m._get_config_info_02_sync(3, kBudget);
         if (!data) return std::nullopt;
         return data->at("angle_fb").get<double>();
       }},
  };
  constexpr int kStrictRounds = 3;
  constexpr int kMostRounds = 6;
  for (const Case& c : cases) {
    int strict = 0;
    int round = 0;
    for (; round < kMostRounds && strict < kStrictRounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "read: " << c.read << ", round " << round);
      // A bus and a driver of its own for each round: no reply of an earlier round is late.
      // Four motors, so that the four replies to a query of every motor take 200 ms.
      MotorBus slow_bus(hand::sim::MotorBusOptions{.motor_count = 4, .reply_delay = 50ms});
      SimMotorState state;
      state.enabled = true;
      state.angle_deg = 10.0;
      slow_bus.set_motor(3, state);
      ProbeMotor slow(
          MotorOptions{.port = slow_bus.device_path(), .send_interval = 0.002, .receive_buffer_trim_interval = 0.0});
      ASSERT_TRUE(slow.connect());
      const StallMeter meter;
      const auto start = Clock::now();
      c.queue_earlier_read(slow);
      slow.set_motor_angle(3, std::numbers::pi / 6.0);  // 30 deg
      const std::optional<double> angle = c.read_angle(slow);
      if (!angle) {
        EXPECT_GT(meter.longest(start, Clock::now()), std::chrono::duration<double>(kBudget / 3))
            << "no reply, and the run met no stall to excuse it";
        continue;
      }
      ++strict;
      EXPECT_NEAR(*angle, 30.0, 0.01);
    }
    EXPECT_GE(strict, kStrictRounds) << c.read << ": " << strict << " rounds answered of " << round;
  }
}

// -- all-motor readers ---------------------------------------------------------------------------

TEST_F(OverBus, AllMotorStatusAndAnglesInEveryMode) {
  for (int id = 1; id <= 15; ++id) {
    SimMotorState state;
    state.enabled = true;
    state.angle_deg = id - 0.25;
    bus.set_motor(id, state);
  }
  bus.set_silent(7, true);
  // The silent motor never counts as answered, and an answer is always its motor's. An
  // answering motor left without one is excused only when the run measured stalls of a third
  // of the budget it had (for a queued read, also only when the bus had not answered it in the
  // first half of the budget: a reply the bus sent in time and the driver lost is the fault);
  // the time a read takes past its budget is bounded by the stalls likewise.
  const StallMeter meter;
  const auto stalled = [&](Clock::time_point start, double budget) {
    return meter.total(start, Clock::now()) > std::chrono::duration<double>(budget / 3);
  };
  const auto slack = [&](Clock::time_point start) { return 2 * seconds(meter.total(start, Clock::now())); };
  // A queued read collects what reached the queue during its budget: a motor that the
  // simulated bus (which a loaded machine holds up like any thread) answered only in the second
  // half of the budget, or not at all, may be missing when the bus had the request in the first
  // half (the driver asked in time; the bus itself was late), or when the meter measured the
  // stall that held it up. The bus not answering is also what a driver that never asked gives:
  // never an excuse alone.
  const auto half_of = [](Clock::time_point start, double budget) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget / 2));
  };
  const auto answered_early = [&](int id, Clock::time_point start, double budget) {
    const auto replies = bus.replies();
    return std::any_of(replies.begin(), replies.end(), [&](const hand::sim::SimReply& r) {
      return r.motor == id && r.copies > 0 && r.sent >= start && r.sent <= half_of(start, budget);
    });
  };
  const auto asked_early = [&](int id, Clock::time_point start, double budget) {
    const auto received = bus.frames_received();
    return std::any_of(received.begin(), received.end(), [&](const hand::sim::SimHostFrame& f) {
      return (f.bytes[8] == id || f.bytes[8] == 0xFF) && f.bytes[9] == 1 && f.time >= start &&
             f.time <= half_of(start, budget);
    });
  };
  const auto excused = [&](int id, Clock::time_point start, double budget) {
    return !answered_early(id, start, budget) && (asked_early(id, start, budget) || stalled(start, budget));
  };

  // Asynchronous status: the whole budget is spent; the silent motor is false.
  auto start = Clock::now();
  const auto online = motor->get_all_motor_status(false, 0.8);
  double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 0.8);
  EXPECT_LT(elapsed, 2.5 + slack(start));
  for (const auto& [id, value] : online) {
    if (id == 7 || value || !excused(id, start, 0.8)) {
      EXPECT_EQ(value, id != 7) << id;
    }
  }

  // Asynchronous angles, per motor and by broadcast. A queued read returns before the send
  // thread may have written all its requests (a loaded machine): the bus has received the
  // previous read's frames before the count starts anew.
  std::size_t previous = 15;
  for (bool broadcast : {false, true}) {
    (void)frames(previous);
    previous = broadcast ? 1 : 15;
    drain(*motor);
    bus.clear_received();
    start = Clock::now();
    const auto angles = motor->get_all_motor_angle(false, 0.8, broadcast);
    elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.8);  // motor 7 never answers
    EXPECT_LT(elapsed, 2.5 + slack(start));
    for (const auto& [id, angle] : angles) {
      if (id == 7) {
        EXPECT_EQ(angle, std::nullopt);
      } else if (angle || !excused(id, start, 0.8)) {
        EXPECT_EQ(angle, id - 0.25) << id;
      }
    }
    const auto sent = frames(broadcast ? 1 : 15);
    EXPECT_EQ(sent.size(), broadcast ? 1u : 15u);
    if (broadcast) {
      EXPECT_EQ(payload_of(sent[0]), (Bytes{0xFF, 0x01, 0, 0, 0, 0, 0, 0}));
    }
  }

  // With every motor answering the angle read leaves as soon as all did, long before its budget
  // (which only bounds its liveness).
  bus.set_silent(7, false);
  drain(*motor);
  start = Clock::now();
  const auto angles = motor->get_all_motor_angle(false, 30.0, true);
  EXPECT_LT(seconds_since(start), 3.0 + slack(start));
  EXPECT_EQ(angles.at(7), 6.75);
  EXPECT_TRUE(logs.contains(line("INFO", "已收集到所有15个电机角度，提前退出等待")));

  // Synchronous: one request-and-wait read per motor, in order 1 .. 15, each with an even
  // share of the budget (1 s). The silent motor's share is spent; the others return as their
  // replies come, so the whole read takes far less than the budget.
  bus.set_silent(7, true);
  (void)frames(previous + 1);  // the last queued read's and the early-ending read's
  drain(*motor);
  bus.clear_received();
  start = Clock::now();
  const auto sync_online = motor->get_all_motor_status(true, 15.0);
  elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 1.0);  // motor 7's share
  EXPECT_LT(elapsed, 5.0 + slack(start));
  for (const auto& [id, value] : sync_online) {
    if (id == 7 || !stalled(start, 1.0)) {
      EXPECT_EQ(value, id != 7) << id;
    }
  }
  const auto sent = frames(15);
  for (int id = 1; id <= 15; ++id) EXPECT_EQ(sent[id - 1][8], id);
  EXPECT_TRUE(logs.contains(line("INFO", "获取电机7状态超时")));

  start = Clock::now();
  const auto sync_angles = motor->get_all_motor_angle(true, 15.0, true);
  if (sync_angles.at(1) || !stalled(start, 1.0)) {
    EXPECT_EQ(sync_angles.at(1), 0.75);
  }
  EXPECT_EQ(sync_angles.at(7), std::nullopt);
}

// The request-and-wait all-motor reads give each motor's read an even share of the budget
// (t / motor_count(): 0.2 s of 3 s over 15 motors), so a silent motor costs its share, never
// the whole budget: the call spends the silent motors' shares and, beyond them, only the round
// trips of the motors that answer, with one silent motor as with several, far inside t. Each
// silent motor reads as offline (no angle); every other motor gives its own reading.
TEST_F(OverBus, RequestAndWaitAllMotorReadsSpendOnlyTheSilentMotorsShares) {
  constexpr double kBudget = 3.0;
  const double share = kBudget / 15;
  // What the answering motors' round trips and the call's own work take on an idle machine.
  constexpr auto kIdleBeyondShares = 600ms;
  const auto angle_of = [](int id) { return 1.5 * id + 0.25; };
  for (int id = 1; id <= 15; ++id) {
    SimMotorState state;
    state.enabled = true;
    state.angle_deg = angle_of(id);
    bus.set_motor(id, state);
  }
  struct Case {
    bool angles;  // get_all_motor_angle, else get_all_motor_status
    std::vector<int> silent;
  };
  // A motor silent in one case stays silent in the later ones: a request left unanswered is
  // owed its reply for a while, and a reply then given to no read would be taken for the fault.
  const std::vector<Case> cases{{false, {7}}, {true, {7}}, {false, {1, 7, 8, 15}}, {true, {1, 7, 8, 15}}};
  const hand::testing::StallMeter meter;
  int complete = 0;  // cases in which every answering motor gave its reading
  for (const Case& c : cases) {
    const std::string read = c.angles ? "get_all_motor_angle" : "get_all_motor_status";
    SCOPED_TRACE(::testing::Message() << read << ", " << c.silent.size() << " silent");
    const auto is_silent = [&](int id) { return std::find(c.silent.begin(), c.silent.end(), id) != c.silent.end(); };
    for (int id : c.silent) bus.set_silent(id, true);
    drain(*motor);
    bus.clear_received();
    logs.clear();

    std::map<int, bool> online;
    std::map<int, std::optional<double>> angles;
    const auto start = Clock::now();
    if (c.angles) {
      angles = motor->get_all_motor_angle(true, kBudget);
    } else {
      online = motor->get_all_motor_status(true, kBudget);
    }
    const auto end = Clock::now();

    // Every motor was asked, one after the other, and each silent motor's read waited out its
    // share and gave up.
    const auto sent = frames(15);
    ASSERT_EQ(sent.size(), 15u);
    for (int id = 1; id <= 15; ++id) {
      EXPECT_EQ(payload_of(sent[id - 1]), (Bytes{static_cast<std::uint8_t>(id), 0x01, 0, 0, 0, 0, 0, 0}));
    }
    for (int id : c.silent) {
      EXPECT_TRUE(logs.contains(line("INFO", "获取电机" + std::to_string(id) + "状态超时"))) << id;
    }
    const auto silent_shares = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(share * static_cast<double>(c.silent.size())));
    EXPECT_GE(end - start, silent_shares);
    EXPECT_LE(end - start, meter.limit(silent_shares + kIdleBeyondShares, start, end))
        << "took " << seconds(end - start) << " s of a " << kBudget << " s budget; the machine stalled "
        << seconds(meter.stalled(start, end)) << " s";

    // A reading is always its own motor's. An answering motor without one is excused only by a
    // stall of a third of its share measured over the call.
    const bool stalled = meter.stalled(start, end) > std::chrono::duration<double>(share / 3);
    ASSERT_EQ(c.angles ? angles.size() : online.size(), 15u);
    bool all_answered = true;
    for (int id = 1; id <= 15; ++id) {
      const bool answered = c.angles ? angles.at(id).has_value() : online.at(id);
      if (is_silent(id)) {
        EXPECT_FALSE(answered) << "silent motor " << id;
        continue;
      }
      if (c.angles && answered) {
        EXPECT_EQ(angles.at(id), angle_of(id)) << id;
      }
      if (!answered) {
        all_answered = false;
        EXPECT_TRUE(stalled) << "motor " << id << " gave no reading, and the meter measured no stall";
      }
    }
    if (all_answered) ++complete;
  }
  EXPECT_GE(complete, 1) << "no case in which every answering motor gave its reading";
}

TEST_F(OverBus, AllMotorScanCountsRepliesAlreadyQueued) {
  bus.set_silent(9, true);
  motor->response_queue().put(info01(9, 1, 33.0));  // left over by an earlier read
  const auto angles = motor->get_all_motor_angle(false, 5.0);
  EXPECT_EQ(angles.at(9), 33.0);
  EXPECT_EQ(angles.at(1), 0.0);
}

// -- telemetry -------------------------------------------------------------------------------------

class Telemetry : public OverBus {
 protected:
  void SetUp() override {
    OverBus::SetUp();
    for (int id = 1; id <= 15; ++id) {
      SimMotorState state;
      state.angle_deg = id * 2.0;
      state.speed_raw = static_cast<std::int16_t>(id * 100);
      state.d_current_raw = 3 * 1000;
      state.q_current_raw = 4 * 1000;
      bus.set_motor(id, state);
    }
  }

  static void expect_row(const Record& row, int id) {
    ASSERT_EQ(keys_of(row), kRowKeys);
    EXPECT_EQ(row.at("angle_deg"), id * 2.0) << id;
    EXPECT_EQ(row.at("speed_raw"), id * 100) << id;
    EXPECT_DOUBLE_EQ(row.at("speed_percent").get<double>(), id * 100 / 32767.0 * 100.0) << id;
    EXPECT_DOUBLE_EQ(row.at("speed_rpm").get<double>(), id * 100 * 50000.0 / 32767.0 / 568.81) << id;
    EXPECT_NEAR(row.at("current_magnitude_a").get<double>(), 5000 * 5.625 / 32767.0, 1e-9) << id;
  }

  // Rows `from` .. 15 are their motors' (a row is never another motor's); an empty one only
  // when `excused` (the run measured a stall that could have cost its reply).
  static void expect_rows(const TelemetryMap& rows, int from, bool excused) {
    expect_rows(rows, from, [excused](int) { return excused; });
  }
  // The same with an excuse per motor.
  static void expect_rows(const TelemetryMap& rows, int from, const std::function<bool(int)>& excused) {
    for (int id = from; id <= 15; ++id) {
      const Record& row = rows.at(id);
      if (row_is_empty(row)) {
        EXPECT_TRUE(excused(id)) << "motor " << id << ": no row, and the run met no stall to excuse it";
      } else {
        expect_row(row, id);
      }
    }
  }

  // The stalls of the machine while a test runs.
  const StallMeter meter;
  bool stalled(Clock::time_point start, double allowed) const {
    return meter.total(start, Clock::now()) > std::chrono::duration<double>(allowed);
  }
  double slack(Clock::time_point start) const { return 2 * seconds(meter.total(start, Clock::now())); }
};

TEST_F(Telemetry, EveryModeReturnsEveryRow) {
  // Every motor answers: the budgets (2 s per motor, 30 s for a queued read) only bound the
  // reads' liveness, and each read returns once every motor answered.
  struct Mode {
    bool sync;
    bool broadcast;
    std::size_t frames;
  };
  for (const Mode mode : {Mode{true, false, 15}, Mode{false, false, 15}, Mode{false, true, 1}}) {
    bus.clear_received();
    const auto start = Clock::now();
    const TelemetryMap rows = motor->get_all_motors_angle_speed_current(mode.sync, 2.0, std::nullopt, mode.broadcast);
    EXPECT_LT(seconds_since(start), 5.0 + slack(start));
    ASSERT_EQ(rows.size(), 15u);
    expect_rows(rows, 1, stalled(start, 2.0 / 3));
    const auto sent = frames(mode.frames);
    ASSERT_EQ(sent.size(), mode.frames);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::uint8_t device = mode.broadcast ? 0xFF : static_cast<std::uint8_t>(i + 1);
      EXPECT_EQ(payload_of(sent[i]), (Bytes{device, 0x02, 0, 0, 0, 0, 0, 0}));
    }
  }
  EXPECT_TRUE(logs.contains(line("INFO", "成功读取所有电机状态包2")));
  EXPECT_TRUE(logs.contains(line("INFO", "执行命令: config_info_02_r")));
  // 15 synchronous reads, 15 asynchronous ones and one broadcast.
  EXPECT_EQ(motor->command_counter(), 31u);
}

TEST_F(Telemetry, QueuedModesEndWhenEveryMotorAnsweredOrAtTheBudget) {
  for (bool broadcast : {false, true}) {
    auto start = Clock::now();
    motor->get_all_motors_angle_speed_current(false, 1.0, std::nullopt, broadcast);  // budget 15 s
    EXPECT_LT(seconds_since(start), 5.0 + slack(start)) << broadcast;
  }
  // A silent motor: the budget is spent, and the read ends once it is.
  bus.set_silent(4, true);
  for (bool broadcast : {false, true}) {
    const auto start = Clock::now();
    const TelemetryMap rows = motor->get_all_motors_angle_speed_current(false, 0.2, 0.6, broadcast);
    const double elapsed = seconds_since(start);
    EXPECT_GE(elapsed, 0.6) << broadcast;
    EXPECT_LT(elapsed, 2.0 + slack(start)) << broadcast;
    EXPECT_TRUE(row_is_empty(rows.at(4)));
    // A queued read collects what reached the queue during its budget: a motor that the
    // simulated bus (which a loaded machine holds up like any thread) answered only in the
    // second half of it, or not at all, may be missing when the bus had the request in the first
    // half (the bus itself was late), or when the meter measured the stall that held it up (a
    // bus that never answered is also what a driver that never asked gives).
    const auto replies = bus.replies();
    const auto received = bus.frames_received();
    const auto answered_early = [&](int id) {
      return std::any_of(replies.begin(), replies.end(), [&](const hand::sim::SimReply& r) {
        return r.motor == id && r.code == 2 && r.copies > 0 && r.sent >= start && r.sent <= start + 300ms;
      });
    };
    const auto asked_early = [&](int id) {
      return std::any_of(received.begin(), received.end(), [&](const hand::sim::SimHostFrame& f) {
        return (f.bytes[8] == id || f.bytes[8] == 0xFF) && f.bytes[9] == 2 && f.time >= start &&
               f.time <= start + 300ms;
      });
    };
    expect_rows(rows, 5, [&](int id) { return !answered_early(id) && (asked_early(id) || stalled(start, 0.2)); });
  }
  // Synchronous: the silent motor costs its own time-out (1 s) only; the others return as
  // their replies come.
  const auto start = Clock::now();
  const TelemetryMap rows = motor->get_all_motors_angle_speed_current(true, 1.0);
  const double elapsed = seconds_since(start);
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 4.0 + slack(start));
  EXPECT_TRUE(row_is_empty(rows.at(4)));
  expect_rows(rows, 5, stalled(start, 1.0 / 3));
  EXPECT_TRUE(logs.contains(line("DEBUG", "CONFIG_INFO_02_R 同步读取 device_id=4 超时")));
}

TEST_F(Telemetry, ReplyLostOnTheLineCostsOnlyItsMotor) {
  // Motor 1's reply loses a byte on the line: its row is empty, and every other motor's is
  // there. A row may be missing without a fault of the driver's only when the run measured
  // stalls of a third of the read's budget and the simulated bus wrote the motor's reply too
  // late (or not at all): a loaded machine holds up the bus's thread and the line between it
  // and the driver. A bus that never answered without a measured stall is no excuse: that is
  // also what a driver that never asked gives.
  bus.clear_received();
  const auto reply_to = [&](int id, std::size_t first_request) -> std::optional<hand::sim::SimReply> {
    for (const hand::sim::SimReply& r : bus.replies()) {
      if (r.motor == id && r.code == 2 && r.request >= first_request && r.copies > 0) return r;
    }
    return std::nullopt;
  };
  // Asynchronous, 1 s in all: the first reply on the line is motor 1's. A reply the bus wrote
  // later than half the budget after the call may miss it.
  auto start = Clock::now();
  bus.drop_byte_in_next_reply(10);
  TelemetryMap rows = motor->get_all_motors_angle_speed_current(false, 0.2, 1.0);
  EXPECT_TRUE(row_is_empty(rows.at(1)));
  expect_rows(rows, 2, [&](int id) {
    const auto reply = reply_to(id, 0);
    return stalled(start, 1.0 / 3) && (!reply || reply->sent - start > 500ms);
  });

  // Every reply to the asynchronous read leaves the bus before the next damage is armed, so
  // that it hits motor 1's reply to the synchronous read and no late reply to the first read.
  // (A minute only bounds liveness: the bus answers every request it received.)
  const auto deadline = Clock::now() + 60s;
  while (bus.replies_sent() < 15 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(bus.replies_sent(), 15u);
  const std::size_t first_sync_request = bus.frames_received().size();

  // Synchronous, 1 s per motor. A row may be missing when the run measured stalls of a third of
  // a motor's budget and the bus wrote its reply later than half the budget after the request
  // reached it, or no earlier than it received the next motor's request (or after the call
  // returned): each read's request goes out only once the read before it has ended, so that
  // reply came after its read had ended.
  start = Clock::now();
  bus.drop_byte_in_next_reply(3);
  rows = motor->get_all_motors_angle_speed_current(true, 1.0);
  const auto returned = Clock::now();
  EXPECT_TRUE(row_is_empty(rows.at(1)));
  const auto received = bus.frames_received();
  expect_rows(rows, 2, [&](int id) {
    const auto reply = reply_to(id, first_sync_request);
    if (!stalled(start, 1.0 / 3)) return false;
    if (!reply) return true;
    const auto read_ended_by = reply->request + 1 < received.size() ? received[reply->request + 1].time : returned;
    return reply->sent - received[reply->request].time > 500ms || reply->sent >= read_ended_by;
  });
}

TEST_F(Telemetry, RequestAndWaitReadAnswersOnlyAfterEverythingQueuedBeforeIt) {
  // Ahead of the read wait an earlier read of motor 3, 13 jogs and a move of motor 3: 15 frames
  // at 0.1 s, longer than the read's budget of 0.5 s. The earlier read's reply (the angle
  // before the move) comes first and must not answer; the read's own reply shows the move. A
  // read without a reply is excused only by stalls the run met, a third of its budget in all;
  // then the round runs again (three times at most), and a test without an answered round fails.
  const StallMeter meter;
  motor.reset();
  bool answered = false;
  int round = 0;
  for (; round < 3 && !answered; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    SimMotorState state = bus.motor(3);
    state.enabled = true;
    state.angle_deg = 0.0;
    bus.set_motor(3, state);
    ProbeMotor slow(MotorOptions{.port = bus.device_path(), .send_interval = 0.1, .receive_buffer_trim_interval = 0.0});
    ASSERT_TRUE(slow.connect());
    slow._enqueue_config_info_02_read(3, "earlier_read");
    for (int i = 0; i < 13; ++i) slow.jog_motor(15, 0);
    slow.set_motor_angle(3, std::numbers::pi / 6.0);  // 30 deg
    const auto asked = Clock::now();
    const std::optional<Record> data = slow._get_config_info_02_sync(3, 0.5);
    slow.disconnect();
    if (!data) {
      EXPECT_GE(meter.total(asked, Clock::now()), 500ms / 3) << "the read got no reply, and the run met no stall";
      continue;
    }
    answered = true;
    EXPECT_NEAR(data->at("angle_fb").get<double>(), 30.0, 0.01);
  }
  EXPECT_TRUE(answered) << "no round of " << round << " was answered";
}

TEST_F(Telemetry, OneMotorReadReturnsTheWholeReplyData) {
  motor->response_queue().put(info02(5));
  motor->response_queue().put(config_reply(0));
  const auto data = motor->_get_config_info_02_sync(3, 3.0);
  ASSERT_TRUE(data);
  EXPECT_EQ(keys_of(*data),
            (std::vector<std::string>{"device_id", "d_cur_raw", "q_cur_raw", "d_current_a", "q_current_a", "angle_fb",
                                      "speed_raw", "speed_rpm", "d_current", "q_current", "speed", "position"}));
  EXPECT_EQ(data->at("device_id"), 3);
  EXPECT_EQ(data->at("angle_fb"), 6.0);
  // Motor 5's reply and the configuration reply were meant for other readers: still queued.
  const auto rest = drain(*motor);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].type, ResponseType::CONFIG_INFO_02_RESPONSE);
  EXPECT_EQ(rest[0].data.at("device_id"), 5);
  EXPECT_EQ(rest[1].type, ResponseType::CONFIG_RESPONSE);

  // A plain driver offers the same read.
  Motor& plain = *motor;
  EXPECT_EQ(plain._get_config_info_02_sync(4, 3.0).value().at("device_id"), 4);

  bus.set_silent(3, true);
  const auto start = Clock::now();
  EXPECT_EQ(motor->_get_config_info_02_sync(3, 0.3), std::nullopt);
  EXPECT_GE(seconds_since(start), 0.3);
  EXPECT_LT(seconds_since(start), 1.5);
}

// -- a vanished device ---------------------------------------------------------------------------

}  // namespace
