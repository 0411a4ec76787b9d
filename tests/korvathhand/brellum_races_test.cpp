// Tests of KorvathHand with several threads acting on one hand: what the simulated hand received
// (its record of commands) against the controller's state once the calls have returned. Enabling
// and disabling against an emergency stop and against motion commands, the tracked angles of a
// finger commanded from two threads, and the multi-step motions that a stop ends (also while they
// take their first reading of the hand), threads that enable fingers while a report's callback
// stops the hand, a callback that switches a finger from within the report of the caller's own
// disable or stop, and an emergency stop against a step held in the link's send on another thread.

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stall_meter.hpp"

namespace korvath_brellum_test {
namespace {

using Command = hand::sim::KorvathSimCommand;
using Kind = Command::Kind;

bool is_set_ref(const Command& c, int finger = -1) {
  return c.kind == Kind::FINGER_ANGLES && c.command == CMD_TYPE::CMD_SET_REF && (finger < 0 || c.index == finger);
}

// An enable or a stop that reaches `finger`: its enable or disable command, or a stop of the hand.
bool switches(const Command& c, int finger) {
  if (c.kind == Kind::EMERGENCY_STOP) return true;
  return c.index == finger && c.command != CMD_TYPE::CMD_SET_REF;
}

bool is_enable(const Command& c) { return c.kind == Kind::FINGER_ANGLES && c.command == CMD_TYPE::CMD_ENABLE; }

// Spins for about `micros` microseconds (a sleep that short would last far longer).
void spin_for(int micros) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < end) {
  }
}

// The race tests below command the hand tens of thousands of times: their log lines (the zero
// loop's warnings) would take most of their time. The fixture puts the level back.
void quiet_logs() { hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::ERROR); }

// A hand whose fingers follow their commands only: no periodic frames that could change their
// health during a round.
// The most zero calls (five commands each) that a zero loop racing other calls makes in one round
// before those calls have returned. A loop that ran on while the racing threads stalled (for
// seconds on a loaded machine) would push the race's own commands out of the simulated hand's
// record of the latest KorvathSimHand::kCommandsRecorded, and the round could not be judged.
constexpr int kZerosPerRound = 4000;
static_assert(5 * kZerosPerRound + 1000 < static_cast<int>(hand::sim::KorvathSimHand::kCommandsRecorded));

struct QuietHand : SimulatedKorvathHand {
  QuietHand() : SimulatedKorvathHand(HandType::KORVATH, "right", KorvathSimOptions{.report_period = 0.0}) {}
};

// enable_hand(true) on one thread, emergency_stop on another a moment later, while a third
// loops hand_zero. Once both calls have returned, the controller's state is what the hand
// received last: the hand is enabled exactly when the stop was not the last enable or stop it
// received, each finger is enabled exactly when its last such command was an enable, and after a
// last stop no set-reference command reached the hand (the zero loop goes on after the calls).
TEST_F(KorvathHandBrellum, AnEnableRacingAnEmergencyStopLeavesTheStateTheHandReceived) {
  quiet_logs();
  constexpr int kRounds = 80;
  int wrong_rounds = 0;
  int stop_last = 0;
  SimulatedKorvathHand hand;  // its periodic frames keep the fingers online (and healthy) for every round
  connect_and_enable(hand);
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts enabled. The stop comes from before the enable's first command to after its last: 0 to 1.4
    // times the time an enable takes here.
    const auto start = std::chrono::steady_clock::now();
    hand.enable_hand(true);
    const auto enable_time = std::chrono::steady_clock::now() - start;
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(enable_time * (round % 8) / 5);
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::atomic<int> zeroed{0};
    std::atomic<int> zero_limit{kZerosPerRound};
    std::thread zeroer([&] {
      while (!done) {
        if (zeroed >= zero_limit) {
          std::this_thread::yield();
          continue;
        }
        hand.hand_zero();
        ++zeroed;
      }
    });
    std::thread enabler([&] {
      while (!go) std::this_thread::yield();
      hand.enable_hand(true);
    });
    go = true;
    spin_for(static_cast<int>(delay.count()));
    hand.emergency_stop();
    enabler.join();
    const bool hand_enabled = hand.is_hand_enabled();
    std::vector<bool> finger_enabled;
    for (int i = 0; i < 5; ++i) finger_enabled.push_back(hand.dorvane().get_finger_status(i)->is_enabled());
    // One more zero once both calls have returned.
    zero_limit = zeroed + 2;
    while (zeroed < zero_limit) std::this_thread::yield();
    done = true;
    zeroer.join();

    const auto commands = hand.sim->commands_received();
    const auto last_switch = std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) {
      return c.kind == Kind::EMERGENCY_STOP || (c.kind == Kind::FINGER_ANGLES && c.command != CMD_TYPE::CMD_SET_REF);
    });
    ASSERT_NE(last_switch, commands.rend());
    const bool stopped = last_switch->kind == Kind::EMERGENCY_STOP;
    stop_last += stopped;
    bool wrong = hand_enabled == stopped;
    if (stopped) wrong |= std::any_of(commands.rbegin(), last_switch, [](const Command& c) { return is_set_ref(c); });
    for (int i = 0; i < 5; ++i) {
      const auto last =
          std::find_if(commands.rbegin(), commands.rend(), [&](const Command& c) { return switches(c, i); });
      wrong |= finger_enabled[static_cast<std::size_t>(i)] != is_enable(*last);
    }
    wrong_rounds += wrong;
  }
  EXPECT_EQ(wrong_rounds, 0) << "rounds of " << kRounds << " whose state differs from what the hand received (the stop "
                             << "came last in " << stop_last << ")";
}

// enable_finger(INDEX, false) racing hand_zero: once the disable has reached the index, no zero
// command follows it there.
TEST_F(KorvathHandBrellum, NoZeroCommandReachesAFingerAfterItsDisable) {
  quiet_logs();
  constexpr int kRounds = 150;
  int late_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    QuietHand hand;
    connect_and_enable(hand);
    std::atomic<int> zeroed{0};
    std::atomic<bool> done{false};
    std::atomic<int> zero_limit{kZerosPerRound};
    std::thread zeroer([&] {
      while (!done) {
        if (zeroed >= zero_limit) {
          std::this_thread::yield();
          continue;
        }
        hand.hand_zero();
        ++zeroed;
      }
    });
    while (zeroed < 1 + round % 2) std::this_thread::yield();
    spin_for(20 * (round % 5));
    hand.enable_finger(FingerType::INDEX, false);
    // One more zero once the disable has returned.
    zero_limit = zeroed + 2;
    while (zeroed < zero_limit) std::this_thread::yield();
    done = true;
    zeroer.join();
    EXPECT_FALSE(hand.dorvane().get_finger_status(1)->is_enabled());
    const auto commands = hand.sim->commands_received();
    const auto disable = std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) {
      return c.kind == Kind::FINGER_ANGLES && c.index == 1 && c.command == CMD_TYPE::CMD_EMERGENCY_STOP;
    });
    ASSERT_NE(disable, commands.rend());
    late_rounds += std::any_of(commands.rbegin(), disable, [](const Command& c) { return is_set_ref(c, 1); });
  }
  EXPECT_EQ(late_rounds, 0) << "rounds of " << kRounds << " in which a zero reached the index after its disable";
}

// Two threads command the index at once. Afterwards the tracked angles of the index are those of
// the last set-reference it received, and so an emergency stop and a re-enable command it there
// and nowhere else (not to [0, 0, 0] unless that was the last reference).
TEST_F(KorvathHandBrellum, TrackedAnglesAreTheLastReferenceTheFingerReceived) {
  quiet_logs();
  struct Case {
    const char* name;
    std::function<void(KorvathHand&, int)> other;
  };
  const Case cases[] = {
      {"hand_zero", [](KorvathHand& hand, int) { hand.hand_zero(); }},
      {"set_finger_angles",
       [](KorvathHand& hand, int round) {
         const double a = 1.0 + round % 7;
         hand.set_finger_angles(1, {a, a, a});
       }},
  };
  constexpr int kRounds = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedKorvathHand hand;  // its periodic frames keep the fingers online (and healthy) for every round
    connect_and_enable(hand);
    int wrong_rounds = 0;
    int wrong_enables = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> ready{0};
      const auto together = [&] {
        ++ready;
        while (ready < 2) {
        }
      };
      std::thread other([&] {
        together();
        c.other(hand, round);
      });
      together();
      spin_for(round % 3);
      hand.set_finger_angles(1, {30.0, 30.0, 30.0});
      other.join();

      auto commands = hand.sim->commands_received();
      const auto last =
          std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) { return is_set_ref(c, 1); });
      ASSERT_NE(last, commands.rend());
      const auto last_angles = last->angles;
      const Angles received{last_angles[0], last_angles[1], last_angles[2]};
      wrong_rounds += hand.get_finger_angles_tracked(FingerType::INDEX) != received;

      hand.emergency_stop();
      hand.enable_hand(true);
      commands = hand.sim->commands_received();
      const auto enable = std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) {
        return c.kind == Kind::EMERGENCY_STOP || (is_enable(c) && c.index == 1);
      });
      ASSERT_TRUE(enable != commands.rend() && is_enable(*enable)) << "the index was not enabled again";
      wrong_enables += enable->angles != last_angles;
    }
    EXPECT_EQ(wrong_rounds, 0) << "rounds of " << kRounds << " whose tracked angles differ from the last reference";
    EXPECT_EQ(wrong_enables, 0) << "re-enables of " << kRounds
                                << " that commanded other angles than the last reference";
  }
}

// The multi-step motions, each on the index finger or the whole hand, with the line it logs when
// a stop ends it.
struct Motion {
  const char* name;
  std::function<void(SimulatedKorvathHand&)> run;
  const char* ended;
};

std::vector<Motion> motions() {
  return {
      {"interpolate_to_position",
       [](SimulatedKorvathHand& hand) {
         JointAngleMap target;
         for (JointType joint : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3}) {
           hand::korvathhand::brellum::set_angle(target, {FingerType::INDEX, joint}, 60.0);
         }
         hand.interpolate_to_position(target, 100, 0.005);
       },
       "插值运动因停止而中止"},
      {"perform_gesture", [](SimulatedKorvathHand& hand) { hand.perform_gesture(GestureType::CLOSED_FIST, 0.5, 0.5); },
       "插值运动因停止而中止"},
      {"move_finger_to_position",
       [](SimulatedKorvathHand& hand) { hand.move_finger_to_position(FingerType::INDEX, 10, 40, 1.0); },
       "插值运动因停止而中止"},
      {"joint_admittance_control_demo",
       [](SimulatedKorvathHand& hand) {
         hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
         hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 1.0, 50.0);
       },
       "演示因停止而中止"},
  };
}

// The stops that end them, each with the call that enables the hand again at once.
struct Stop {
  const char* name;
  std::function<void(KorvathHand&)> stop;
  std::function<void(KorvathHand&)> again;
};

std::vector<Stop> stops() {
  return {
      {"emergency_stop", [](KorvathHand& hand) { hand.emergency_stop(); },
       [](KorvathHand& hand) { hand.enable_hand(true); }},
      {"enable_hand(false)", [](KorvathHand& hand) { hand.enable_hand(false); },
       [](KorvathHand& hand) { hand.enable_hand(true); }},
      {"enable_finger(INDEX, false)", [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, false); },
       [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, true); }},
      // From a state-manager callback on the simulated hand's reporting thread, which the
      // stop does not wait on: it must not wait for the motion's step either.
      {"emergency_stop from a report's callback",
       [](KorvathHand& hand) {
         auto state = std::make_shared<std::atomic<int>>(0);  // 1: stopping, 2: stopped
         hand.dorvane().register_monitoring_callback(
             [&hand, state](int, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>&) {
               int idle = 0;
               if (!state->compare_exchange_strong(idle, 1)) return;
               hand.emergency_stop();
               *state = 2;
             });
         hand.dorvane().enable_monitoring();
         while (*state != 2) std::this_thread::yield();
       },
       [](KorvathHand& hand) { hand.enable_hand(true); }},
      {"disconnect", [](KorvathHand& hand) { hand.disconnect(); },
       [](KorvathHand& hand) {
         ASSERT_TRUE(hand.connect());
         hand.enable_hand(true);
       }},
  };
}

// Checks the end of a motion that a stop ended: no position step reached the hand from
// `at_reenable` (the record's size just before the re-enable) on, and the motion logged its line
// once.
//
// A step that had passed its check before the stop was recorded may still reach its finger after
// it when the stop does not wait for it (a stop from a report's callback waits for no other
// thread; a finger's disable waits for that finger's steps only), but never after the finger's
// own re-enable, which waits for it: after the re-enable of a finger none of its steps, and a
// finger that the re-enable does not command gets at most that one step.
void expect_ended(const SimulatedKorvathHand& hand, std::size_t at_reenable, const Motion& motion,
                  const hand::testing::LogCapture& logs) {
  const auto all = hand.sim->commands_received();
  const std::vector<Command> commands(all.begin() + static_cast<std::ptrdiff_t>(at_reenable), all.end());
  for (int f = 0; f < 5; ++f) {
    const auto enabled =
        std::find_if(commands.begin(), commands.end(), [&](const Command& c) { return is_enable(c) && c.index == f; });
    if (enabled != commands.end()) {
      EXPECT_EQ(std::count_if(enabled, commands.end(), [&](const Command& c) { return is_set_ref(c, f); }), 0)
          << "position steps of the old motion on finger " << f << " after its re-enable";
    } else {
      EXPECT_LE(std::count_if(commands.begin(), commands.end(), [&](const Command& c) { return is_set_ref(c, f); }), 1)
          << "position steps of the old motion on finger " << f << " after the stop";
    }
  }
  const auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const auto& r) { return r.logger == kLogger && r.message == motion.ended; }),
            1)
      << "the motion's closing line";
}

// Every multi-step motion ends at a stop: an emergency stop (also one from a callback on another
// thread), the hand disabled, the driven finger disabled, or a disconnect. Each motion runs on a thread; once a few of
// its steps reached the hand, the main thread stops the hand and enables it again at once. The motion returns early
// with one log line, and no position step reaches the hand after the re-enable.
TEST_F(KorvathHandBrellum, AStopEndsEveryRunningMotion) {
  for (const Motion& motion : motions()) {
    for (const Stop& stop : stops()) {
      SCOPED_TRACE(fmt::format("{} against {}", motion.name, stop.name));
      // Periodic frames: the reporting thread that delivers the callbacks of the row above.
      SimulatedKorvathHand hand(HandType::KORVATH, "right", KorvathSimOptions{.report_period = 0.002});
      connect_and_enable(hand);
      logs.clear();
      const std::size_t before = hand.sim->commands_received().size();
      std::thread mover([&] { motion.run(hand); });
      const auto steps_received = [&] {
        const auto commands = hand.sim->commands_received();
        return std::count_if(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(),
                             [](const Command& c) { return is_set_ref(c); });
      };
      while (steps_received() < 3) std::this_thread::yield();
      stop.stop(hand);
      const std::size_t at_reenable = hand.sim->commands_received().size();
      stop.again(hand);
      mover.join();
      expect_ended(hand, at_reenable, motion, logs);
    }
  }
}

// Holds the first joint reading that the simulated hand takes once it is built open until
// `release` (a real hand's reading takes a round trip on the bus).
class HeldReading {
 public:
  explicit HeldReading(KorvathSimHand& sim) : sim_(sim) {
    sim_.simulate_reading_hook([state = state_] {
      std::unique_lock lock(state->mutex);
      if (state->used) return;
      state->used = true;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
    });
  }
  ~HeldReading() {
    release();
    sim_.simulate_reading_hook({});
  }
  HeldReading(const HeldReading&) = delete;
  HeldReading& operator=(const HeldReading&) = delete;

  // True once the reading is held (false after 10 s).
  bool wait_held() {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->used; });
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool used = false;
    bool released = false;
  };
  KorvathSimHand& sim_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A stop while a motion is still taking its first reading of the hand ends it as well: the motion
// begins with its call. The reading is held open; meanwhile the main thread stops the hand and
// enables it again; then the reading completes. No position step of the motion reaches the hand
// after the re-enable, and it logs its line once.
TEST_F(KorvathHandBrellum, AStopDuringAMotionsFirstReadingEndsIt) {
  for (const Motion& motion : motions()) {
    for (const Stop& stop : stops()) {
      SCOPED_TRACE(fmt::format("{} against {}", motion.name, stop.name));
      SimulatedKorvathHand hand(HandType::KORVATH, "right", KorvathSimOptions{.report_period = 0.002});
      connect_and_enable(hand);
      logs.clear();
      HeldReading reading(*hand.sim);
      std::thread mover([&] { motion.run(hand); });
      const bool held = reading.wait_held();
      if (held) {
        stop.stop(hand);
      }
      const std::size_t at_reenable = hand.sim->commands_received().size();
      if (held) stop.again(hand);
      reading.release();
      mover.join();
      ASSERT_TRUE(held) << "the motion took no reading of the hand";
      expect_ended(hand, at_reenable, motion, logs);
    }
  }
}

// A monitoring callback switches a finger from within the report that the caller's own switch or
// stop produces (one thread, no periodic frames): the callback's command reaches the hand after
// the caller's. Afterwards each finger's enabled flag is what its last enable or stop on the hand
// says, the simulated hand's state is that of its record (running after an enable, ready after a
// disable or a stop), a motion command to a finger is accepted exactly when the hand last enabled
// it, and the whole-hand flag is that of the last whole-hand switch.
TEST_F(KorvathHandBrellum, ASwitchFromACallbackWithinAStopsReportIsTheLastTheHandReceived) {
  struct Case {
    const char* name;
    std::function<void(KorvathHand&)> call;
    int reporting;  // the finger whose FSM_READY report runs the callback's switch (once)
    std::function<void(KorvathHand&)> switch_from_callback;
    bool hand_enabled;  // the whole-hand flag afterwards (a finger's switch leaves it as it is)
    FingerState report = FingerState::FSM_READY;  // the reported state that runs it: FSM_RUN after an enable
  };
  const auto enable_index = [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, true); };
  const auto stop = [](KorvathHand& hand) { hand.emergency_stop(); };
  const Case cases[] = {
      {"enable_finger(INDEX, false), the index enabled again on its report",
       [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, false); }, 1, enable_index, true},
      {"emergency_stop, enable_hand(true) on the thumb's report", stop, 0,
       [](KorvathHand& hand) { hand.enable_hand(true); }, true},
      {"emergency_stop, the index enabled again on the thumb's report", stop, 0, enable_index, false},
      {"enable_hand(false), the index enabled again on its report", [](KorvathHand& hand) { hand.enable_hand(false); },
       1, enable_index, false},
      // A stop from the report of enable_hand's last finger comes after every switch of the call:
      // the hand ends disabled. From the first finger's report it comes before the others' enables.
      {"enable_hand(true), emergency_stop on the little finger's report",
       [](KorvathHand& hand) { hand.enable_hand(true); }, 4, stop, false, FingerState::FSM_RUN},
      {"enable_hand(true), emergency_stop on the thumb's report", [](KorvathHand& hand) { hand.enable_hand(true); }, 0,
       stop, true, FingerState::FSM_RUN},
      {"enable_finger(INDEX, true), the index disabled on its report", enable_index, 1,
       [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, false); }, true, FingerState::FSM_RUN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietHand hand;
    connect_and_enable(hand);
    bool switched = false;
    hand.dorvane().register_monitoring_callback(
        [&](int finger, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>& status) {
          if (switched || finger != c.reporting || status->state() != c.report) return;
          switched = true;
          c.switch_from_callback(hand);
        });
    hand.dorvane().enable_monitoring();
    c.call(hand);
    hand.dorvane().enable_monitoring(false);
    EXPECT_TRUE(switched) << "the callback's switch";
    const auto commands = hand.sim->commands_received();
    const auto states = hand.sim->finger_status();
    for (int f = 0; f < 5; ++f) {
      const auto last =
          std::find_if(commands.rbegin(), commands.rend(), [&](const Command& k) { return switches(k, f); });
      ASSERT_NE(last, commands.rend());
      const bool enabled = is_enable(*last);
      EXPECT_EQ(hand.dorvane().get_finger_status(f)->is_enabled(), enabled) << "finger " << f << "'s flag";
      EXPECT_EQ(states[static_cast<std::size_t>(f)],
                hand::korvathhand::motor::to_value(enabled ? FingerState::FSM_RUN : FingerState::FSM_READY))
          << "simulated state of finger " << f;
      const auto result = hand.set_finger_angles(f, {5.0, 5.0, 5.0});
      EXPECT_EQ(result.value_or("").rfind("cmd_", 0) == 0, enabled)
          << "finger " << f << "'s motion command: " << result.value_or("nothing");
    }
    EXPECT_EQ(hand.is_hand_enabled(), c.hand_enabled);
  }
}

// Ends the test program with a message when a scenario has not ended by its deadline (a hung
// thread cannot be joined): the test fails instead of hanging.
class Watchdog {
 public:
  // `what` describes the scenario when the deadline passes.
  Watchdog(std::chrono::seconds limit, std::function<std::string()> what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s: not ended within %lld s (hung)\n", what().c_str(),
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

thread_local bool on_enabling_thread = false;

// A monitoring callback stops the hand whenever a finger reports FSM_RUN, while 2 to 4 threads
// each enable their own finger and command it in a loop: each enable's status report runs the
// callback on that thread, from within its command, and the stop reports every finger, some of
// them being delivered by the other threads at that moment. Under a watchdog, every call returns;
// each command that returned an id reached the hand (one set-reference of that finger, in order,
// with its angles) and each refused one ("disabled_finger_<i>") did not; every stop of the
// callback reached the hand; and each finger's enabled flag is what its last enable or stop says.
// (The callback stops only on the enabling threads: a stop from the periodic frames' thread is
// not ordered against another thread's enable, so the flags could not be checked then.)
TEST_F(KorvathHandBrellum, ThreadsEnablingFingersWhileACallbackStopsTheHandNeverHang) {
  quiet_logs();
  struct Case {
    int threads;
    double report_period;  // periodic frames too: another delivering thread
  };
  const Case cases[] = {{2, 0.0}, {3, 0.0}, {4, 0.0}, {4, 0.001}};
  constexpr int kRounds = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} threads, report period {}", c.threads, c.report_period));
    SimulatedKorvathHand hand(HandType::KORVATH, "right", KorvathSimOptions{.report_period = c.report_period});
    connect_and_enable(hand);
    std::atomic<int> stops_made{0};
    std::atomic<int> enables{0};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    const auto failed = [&](const std::string& what) {
      std::lock_guard lock(errors_mutex);
      errors.push_back(what);
    };
    hand.dorvane().register_monitoring_callback(
        [&](int, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>& status) {
          if (!on_enabling_thread || status->state() != FingerState::FSM_RUN) return;
          try {
            hand.emergency_stop();
            ++stops_made;
          } catch (const std::exception& e) {
            failed(std::string("emergency_stop: ") + e.what());
          }
        });
    const std::size_t before = hand.sim->commands_received().size();
    hand.dorvane().enable_monitoring();
    // Per thread (finger), the angles of each command that returned an id, in order.
    std::vector<std::vector<std::array<double, 3>>> accepted(static_cast<std::size_t>(c.threads));
    {
      const Watchdog watchdog(std::chrono::seconds(60), [&] {
        return fmt::format("{} threads enabling fingers, {} enable calls returned", c.threads, enables.load());
      });
      std::vector<std::thread> threads;
      std::atomic<int> ready{0};
      for (int f = 0; f < c.threads; ++f) {
        threads.emplace_back([&, f] {
          on_enabling_thread = true;
          ++ready;
          while (ready < c.threads) std::this_thread::yield();
          const FingerType finger = hand._get_finger_type(f);
          for (int round = 0; round < kRounds; ++round) {
            try {
              hand.enable_finger(finger, true);
              ++enables;
              const double a = 1.0 + round % 9;
              const auto result = hand.set_finger_angles(f, {a, a, a});
              if (result && result->rfind("cmd_", 0) == 0) {
                accepted[static_cast<std::size_t>(f)].push_back({a, a, a});
              } else if (result != fmt::format("disabled_finger_{}", f)) {
                failed(fmt::format("finger {}: set_finger_angles returned {}", f, result.value_or("nothing")));
              }
            } catch (const std::exception& e) {
              failed(fmt::format("finger {}: {}", f, e.what()));
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      hand.dorvane().enable_monitoring(false);
    }
    EXPECT_THAT(errors, ::testing::IsEmpty());
    const auto all = hand.sim->commands_received();
    const std::vector<Command> commands(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const Command& k) { return k.kind == Kind::EMERGENCY_STOP; }),
              static_cast<std::ptrdiff_t>(stops_made.load()))
        << "stops of the callback that reached the hand";
    EXPECT_GT(stops_made.load(), 0);
    for (int f = 0; f < c.threads; ++f) {
      std::vector<std::array<double, 3>> received;
      for (const Command& k : commands) {
        if (is_set_ref(k, f)) received.push_back(k.angles);
      }
      EXPECT_EQ(received, accepted[static_cast<std::size_t>(f)]) << "set-references of finger " << f;
      const auto last = std::find_if(all.rbegin(), all.rend(), [&](const Command& k) { return switches(k, f); });
      ASSERT_NE(last, all.rend());
      EXPECT_EQ(hand.dorvane().get_finger_status(f)->is_enabled(), is_enable(*last)) << "finger " << f;
    }
  }
}

// A link that holds one send of a step's frame on its way to the simulated hand behind it: once
// armed, the first angle command of `finger` with `command` waits in the send, its frame not yet
// on the bus, until `release` (a real link's send can take as long). Every other call goes
// through at once. It notes each emergency stop that it is given while the send is held.
class StepHoldingLink final : public PassThroughLink {
 public:
  explicit StepHoldingLink(std::shared_ptr<KorvathSimHand> sim) : PassThroughLink(std::move(sim)) {}

  void arm(int finger, CMD_TYPE command) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    finger_ = finger;
    command_ = command;
  }
  // True once the send is held (false after 10 s).
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  // True once a stop came while the send was held, false when none came within `within`.
  bool stop_came_while_held(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, within, [&] { return stops_while_held_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  int stops_while_held() const {
    std::lock_guard lock(mutex_);
    return stops_while_held_;
  }

  void emergency_stop() override {
    {
      std::lock_guard lock(mutex_);
      if (held_ && !released_) ++stops_while_held_;
    }
    cv_.notify_all();
    sim_->emergency_stop();
  }
  std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                               const std::optional<std::string>& hand_side, CMD_TYPE command,
                                               hand::korvathhand::motor::CommandCallback callback) override {
    {
      std::unique_lock lock(mutex_);
      if (armed_ && !held_ && index == finger_ && command == command_) {
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return sim_->set_finger_angles(index, angles, hand_side, command, std::move(callback));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool armed_ = false;
  int finger_ = -1;
  CMD_TYPE command_ = CMD_TYPE::CMD_SET_REF;
  bool held_ = false;
  bool released_ = false;
  int stops_while_held_ = 0;
};

// Holds the link of a controller and the simulated hand behind it: a base built before the
// controller, so that what its backend factory makes is kept.
struct StepHoldingLinkOf {
  std::shared_ptr<KorvathSimHand> sim;
  std::shared_ptr<StepHoldingLink> link;
};

class HandOnStepHoldingLink : public StepHoldingLinkOf, public KorvathHand {
 public:
  HandOnStepHoldingLink()
      : KorvathHand(HandType::KORVATH, "right", std::nullopt,
                    [this](const std::string& side, const std::optional<hand::core::Record>&) {
                      sim = std::make_shared<KorvathSimHand>(side, KorvathSimOptions{.report_period = 0.0});
                      link = std::make_shared<StepHoldingLink>(sim);
                      return link;
                    }) {}
};

// An emergency stop comes after the steps that other threads have in flight. A step (a motion
// command, a zero, a finger's enable or disable) is held in the link's send on another thread,
// its frame not yet on the bus, while the test thread gives the stop: for 50 ms of the run's
// unstalled time the stop neither reaches the link nor returns; once the step is released, the
// stop returns within a bounded time, its frame after the step's, and no step frame follows it.
// The stop came last, so every finger and the hand end disabled.
TEST_F(KorvathHandBrellum, AnEmergencyStopWaitsForTheStepsInFlightOnOtherThreads) {
  struct Case {
    const char* name;
    int finger;        // the finger whose step is held
    CMD_TYPE command;  // the held frame's command
    std::function<void(KorvathHand&)> step;
  };
  const Case cases[] = {
      {"set_finger_angles", 1, CMD_TYPE::CMD_SET_REF,
       [](KorvathHand& hand) {
         hand.set_finger_angles(1, {7.0, 8.0, 9.0});
       }},
      {"hand_zero", 0, CMD_TYPE::CMD_SET_REF, [](KorvathHand& hand) { hand.hand_zero(); }},
      {"enable_finger(INDEX, true)", 1, CMD_TYPE::CMD_ENABLE,
       [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, true); }},
      {"enable_finger(INDEX, false)", 1, CMD_TYPE::CMD_EMERGENCY_STOP,
       [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, false); }},
  };
  using Clock = std::chrono::steady_clock;
  constexpr auto kHeldWindow = std::chrono::milliseconds(50);
  constexpr auto kStopAfterRelease = std::chrono::milliseconds(500);  // on an idle machine
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandOnStepHoldingLink hand;
    connect_and_enable(hand);
    const hand::testing::StallMeter meter;
    const std::size_t before = hand.sim->commands_received().size();
    hand.link->arm(c.finger, c.command);
    std::thread stepper([&] { c.step(hand); });
    const bool held = hand.link->wait_held();
    std::atomic<bool> stop_returned{false};
    bool stop_reached_link_while_held = false;
    bool stop_returned_while_held = false;
    Clock::time_point released_at;
    std::thread releaser([&] {
      // The stop has begun once it has cleared the hand's flag (before it waits for the steps).
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (held && hand.is_hand_enabled() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The window counts only the time this process could run: a stop that does not wait
      // reaches the link within it whatever the load.
      const auto from = Clock::now();
      const auto unstalled = [&] {
        const auto now = Clock::now();
        return now - from - meter.stalled(from, now);
      };
      while (held && !stop_returned && unstalled() < kHeldWindow && Clock::now() - from < std::chrono::seconds(10) &&
             !hand.link->stop_came_while_held(std::chrono::milliseconds(1))) {
      }
      stop_reached_link_while_held = hand.link->stops_while_held() > 0;
      stop_returned_while_held = stop_returned;
      released_at = Clock::now();
      hand.link->release();
    });
    {
      const Watchdog watchdog(std::chrono::seconds(60), [&] { return fmt::format("a stop against {}", c.name); });
      if (held) hand.emergency_stop();
      stop_returned = true;
      const auto returned_at = Clock::now();
      releaser.join();
      stepper.join();
      ASSERT_TRUE(held) << "the step's frame never reached the link";
      EXPECT_FALSE(stop_reached_link_while_held) << "the stop's frame went out while the step was in flight";
      EXPECT_FALSE(stop_returned_while_held) << "the stop returned while the step was in flight";
      EXPECT_LE(returned_at - released_at, meter.limit(kStopAfterRelease, released_at, returned_at))
          << "the stop's return after the step's release";
    }
    const auto all = hand.sim->commands_received();
    const std::vector<Command> commands(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    const auto step = std::find_if(commands.begin(), commands.end(), [&](const Command& k) {
      return k.kind == Kind::FINGER_ANGLES && k.index == c.finger && k.command == c.command;
    });
    const auto stop =
        std::find_if(commands.begin(), commands.end(), [](const Command& k) { return k.kind == Kind::EMERGENCY_STOP; });
    ASSERT_NE(step, commands.end()) << "the held step's frame";
    ASSERT_NE(stop, commands.end()) << "the stop's frame";
    EXPECT_LT(step - commands.begin(), stop - commands.begin()) << "places of the held step's frame and the stop's";
    EXPECT_EQ(std::count_if(stop, commands.end(), [](const Command& k) { return k.kind == Kind::FINGER_ANGLES; }), 0)
        << "step frames after the stop's";
    for (int f = 0; f < 5; ++f) EXPECT_FALSE(hand.dorvane().get_finger_status(f)->is_enabled()) << "finger " << f;
    EXPECT_FALSE(hand.is_hand_enabled());
  }
}

}  // namespace
}  // namespace korvath_brellum_test
