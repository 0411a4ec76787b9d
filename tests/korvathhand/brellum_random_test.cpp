// Seeded randomized test of the second family's commands and reports between KorvathHand and the
// simulated hand: 1 to 4 threads command the hand while a multi-step motion runs and the test
// stops the hand at a random moment (also while the motion takes its first reading, which the
// simulated hand holds open for a random time). In some rounds one of the threads disconnects and
// connects the hand again and again meanwhile, also while the test's own stop does the same. A
// monitoring callback switches fingers from within the reports that a thread's own enable,
// disable or stop produces. Every outcome is checked against the simulated hand's record of what
// it received.
//
// KORVATH_RANDOM_SEED=<n> replays one seed; KORVATH_RANDOM_SECONDS=<s> runs rounds with new seeds
// for that long (default 3 s); KORVATH_RANDOM_VERBOSE=1 prints each round's kind and duration. A
// failure prints the round's seed (a replay repeats its choices, not its thread timing).

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvath_brellum_test {
namespace {

using Command = hand::sim::KorvathSimCommand;
using Kind = Command::Kind;
using Clock = std::chrono::steady_clock;

constexpr int kIndex = 1;  // the finger of the motions; the other threads never command it

bool is_set_ref(const Command& c, int finger) {
  return c.kind == Kind::FINGER_ANGLES && c.command == CMD_TYPE::CMD_SET_REF && c.index == finger;
}

bool switches(const Command& c, int finger) {
  if (c.kind == Kind::EMERGENCY_STOP) return true;
  return c.kind == Kind::FINGER_ANGLES && c.index == finger && c.command != CMD_TYPE::CMD_SET_REF;
}

bool is_enable(const Command& c) { return c.kind == Kind::FINGER_ANGLES && c.command == CMD_TYPE::CMD_ENABLE; }

std::optional<double> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::strtod(text, nullptr);
}

void spin_for(std::chrono::microseconds duration) {
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
  }
}

// What the monitoring callback may switch on the calling thread: the finger that the thread
// switches itself (its own finger's reports come from within its own enable or disable), every
// finger while the test's thread stops the hand, nothing on another thread (the simulated hand's
// reporting thread, whose callbacks are not ordered against the other threads' commands).
thread_local int own_finger = -1;
thread_local bool stopping_here = false;
thread_local bool switching_from_callback = false;
thread_local std::mt19937_64* callback_random = nullptr;

// Turns of the threads that command fingers and of those that disconnect and connect the hand:
// any number of threads of one kind at a time, never of both (a command sent while the hand is
// away is not one the hand received). A disconnect waiting for its turn goes before new commands.
class Turns {
 public:
  enum Kind { COMMAND = 0, RECONNECT = 1 };

  class Turn {
   public:
    Turn(Turns& turns, Kind kind) : turns_(turns), kind_(kind) { turns_.enter(kind_); }
    ~Turn() { turns_.leave(kind_); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Turns& turns_;
    const Kind kind_;
  };

 private:
  void enter(Kind kind) {
    std::unique_lock lock(mutex_);
    ++waiting_[kind];
    changed_.wait(lock, [&] { return active_[1 - kind] == 0 && (kind == RECONNECT || waiting_[RECONNECT] == 0); });
    --waiting_[kind];
    ++active_[kind];
  }
  void leave(Kind kind) {
    {
      std::lock_guard lock(mutex_);
      --active_[kind];
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_[2] = {0, 0};
  int active_[2] = {0, 0};
};

// One round: a fresh hand, one motion on a thread of its own, 0 to 3 threads that enable, disable
// and command their own fingers (in some rounds the last of them disconnects, connects and
// enables the hand instead, in a loop, from the moment the motion began), and one stop of the
// test's thread at a random moment after the motion began, followed at once by a re-enable.
void run_round(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  SimulatedKorvathHand hand(HandType::KORVATH, "right", KorvathSimOptions{.report_period = 0.002});
  hand.dorvane().update_hand_state(HandState::INITIALIZING);
  hand.dorvane().update_hand_state(HandState::INITIALIZED);
  ASSERT_TRUE(hand.connect());
  hand.enable_hand(true);

  // The motion's first reading (and every later one) may be held open for a while.
  const int hold_us = pick(3000);
  std::atomic<bool> reading_began{false};
  std::atomic<std::thread::id> motion_thread{};
  hand.sim->simulate_reading_hook([&] {
    if (std::this_thread::get_id() != motion_thread.load()) return;
    if (!reading_began.exchange(true)) spin_for(std::chrono::microseconds(hold_us));
  });

  const int motion_kind = pick(4);
  const int stop_kind = pick(4);
  const int others = pick(4);  // 1 to 4 threads with the motion's
  const auto stop_delay = std::chrono::microseconds(pick(5000));
  const int switch_percent = 15 * pick(4);  // how often a report runs a switch of the callback
  std::vector<std::uint64_t> seeds;
  for (int t = 0; t < others; ++t) seeds.push_back(random());
  std::mt19937_64 main_random(random());
  const bool reconnecting = others > 0 && pick(2) == 0;

  // A disconnect is a quiet moment for the threads that command fingers; the motion runs through
  // it (every disconnect after the motion began ends it).
  Turns turns;
  std::atomic<bool> done{false};
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  const auto failed = [&](const std::string& what) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(what);
  };

  // From within a report of its own switch or stop, a thread switches the reported finger: a
  // ready finger is enabled again (or, during the test's emergency stop, the whole hand), a
  // running one of its own is disabled.
  std::atomic<int> callback_switches{0};
  hand.dorvane().register_monitoring_callback(
      [&](int finger, const std::shared_ptr<hand::korvathhand::dorvane::FingerStatus>& status) {
        if (switching_from_callback || !callback_random || (finger != own_finger && !stopping_here)) return;
        if (static_cast<int>((*callback_random)() % 100) >= switch_percent) return;
        const FingerState state = status->state();
        const bool whole_hand = stopping_here && stop_kind == 0 && (*callback_random)() % 4 == 0;
        switching_from_callback = true;
        try {
          if (state == FingerState::FSM_READY && whole_hand) {
            hand.enable_hand(true);
            ++callback_switches;
          } else if (state == FingerState::FSM_READY) {
            hand.enable_finger(hand._get_finger_type(finger), true);
            ++callback_switches;
          } else if (state == FingerState::FSM_RUN && finger == own_finger) {
            hand.enable_finger(hand._get_finger_type(finger), false);
            ++callback_switches;
          }
        } catch (const std::exception& e) {
          failed(fmt::format("callback switching finger {}: {}", finger, e.what()));
        }
        switching_from_callback = false;
      });
  hand.dorvane().enable_monitoring();

  std::thread mover([&] {
    motion_thread = std::this_thread::get_id();
    try {
      switch (motion_kind) {
        case 0: {
          JointAngleMap target;
          for (JointType joint : {JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3}) {
            hand::korvathhand::brellum::set_angle(target, {FingerType::INDEX, joint}, 40.0);
          }
          hand.interpolate_to_position(target, 40, 0.0005);
          break;
        }
        case 1:
          hand.perform_gesture(GestureType::POINT, 0.5, 0.2);
          break;
        case 2:
          hand.move_finger_to_position(FingerType::INDEX, 10, 40, 0.6);
          break;
        default:
          hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
          hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 0.1, 200.0);
          break;
      }
    } catch (const std::exception& e) {
      failed(std::string("motion: ") + e.what());
    }
  });
  std::vector<std::thread> threads;
  if (reconnecting) {
    threads.emplace_back([&, thread_seed = seeds.back()] {
      std::mt19937_64 own(thread_seed);
      while (!reading_began && !done) std::this_thread::yield();
      while (!done) {
        {
          const Turns::Turn turn(turns, Turns::RECONNECT);
          try {
            hand.disconnect();
            if (!hand.connect()) failed("reconnecting thread: connect after its disconnect");
            hand.enable_hand(true);
          } catch (const std::exception& e) {
            failed(fmt::format("reconnecting thread: {}", e.what()));
          }
        }
        spin_for(std::chrono::microseconds(own() % 2000));
      }
    });
  }
  for (int t = 0; t < others - (reconnecting ? 1 : 0); ++t) {
    const int finger = t == 0 ? 0 : t + 1;  // THUMB, MIDDLE, RING
    threads.emplace_back([&, finger, thread_seed = seeds[static_cast<std::size_t>(t)]] {
      std::mt19937_64 own(thread_seed);
      own_finger = finger;
      callback_random = &own;
      const FingerType type = hand._get_finger_type(finger);
      while (!done) {
        const Turns::Turn turn(turns, Turns::COMMAND);
        try {
          switch (own() % 4) {
            case 0:
              hand.enable_finger(type, true);
              break;
            case 1:
              hand.enable_finger(type, false);
              break;
            case 2: {
              const double a = static_cast<double>(own() % 30);
              const auto result = hand.set_finger_angles(finger, {a, a, a});
              if (!result || (result->rfind("cmd_", 0) != 0 && *result != fmt::format("disabled_finger_{}", finger))) {
                failed(fmt::format("finger {}: set_finger_angles gave {}", finger, result.value_or("nothing")));
              }
              break;
            }
            default:
              (void)hand.get_finger_angles_sync(type);
              break;
          }
        } catch (const std::exception& e) {
          failed(fmt::format("finger {}: {}", finger, e.what()));
        }
      }
    });
  }

  // The stop comes once the motion has begun (its first reading of the hand): within that reading
  // or during a later step, or after the motion has ended.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!reading_began && Clock::now() < deadline) std::this_thread::yield();
  spin_for(stop_delay);
  std::size_t at_reenable = 0;
  callback_random = &main_random;
  const auto stop = [&](const std::function<void()>& call) {
    stopping_here = true;
    call();
    stopping_here = false;
  };
  switch (stop_kind) {
    case 0:
      stop([&] { hand.emergency_stop(); });
      at_reenable = hand.sim->commands_received().size();
      hand.enable_hand(true);
      break;
    case 1:
      stop([&] { hand.enable_hand(false); });
      at_reenable = hand.sim->commands_received().size();
      hand.enable_hand(true);
      break;
    case 2:
      stop([&] { hand.enable_finger(FingerType::INDEX, false); });
      at_reenable = hand.sim->commands_received().size();
      hand.enable_finger(FingerType::INDEX, true);
      break;
    default: {
      const Turns::Turn turn(turns, Turns::RECONNECT);
      hand.disconnect();
      at_reenable = hand.sim->commands_received().size();
      if (!hand.connect()) failed("connect after the disconnect");
      hand.enable_hand(true);
      break;
    }
  }
  callback_random = nullptr;
  mover.join();
  done = true;
  for (auto& thread : threads) thread.join();
  hand.dorvane().enable_monitoring(false);
  hand.sim->simulate_reading_hook({});

  if (std::getenv("KORVATH_RANDOM_VERBOSE")) {
    std::fprintf(stderr, "motion %d, stop %d, %d other threads%s, %d switches from callbacks\n", motion_kind, stop_kind,
                 others, reconnecting ? " (one reconnecting)" : "", callback_switches.load());
  }
  SCOPED_TRACE(
      fmt::format("motion {}, stop {} after {} us, first reading held {} us, {} other threads{}, callbacks "
                  "switching at {}% of reports ({} switches)",
                  motion_kind, stop_kind, stop_delay.count(), hold_us, others,
                  reconnecting ? " (one reconnecting)" : "", switch_percent, callback_switches.load()));
  EXPECT_THAT(errors, ::testing::IsEmpty());
  const auto commands = hand.sim->commands_received();
  // The motion never drives the index after the stop and its re-enable.
  const auto late = std::count_if(commands.begin() + static_cast<std::ptrdiff_t>(at_reenable), commands.end(),
                                  [](const Command& c) { return is_set_ref(c, kIndex); });
  EXPECT_EQ(late, 0) << "position steps of the motion after the re-enable";
  // The controller's state is what the hand received last.
  for (int f = 0; f < 5; ++f) {
    const auto last_switch =
        std::find_if(commands.rbegin(), commands.rend(), [&](const Command& c) { return switches(c, f); });
    ASSERT_NE(last_switch, commands.rend());
    EXPECT_EQ(hand.dorvane().get_finger_status(f)->is_enabled(), is_enable(*last_switch)) << "finger " << f;
    // The simulated hand's state is that of its record (a connect, which the record does not
    // show, makes every finger ready).
    if (stop_kind != 3) {
      const auto running = hand::korvathhand::motor::to_value(FingerState::FSM_RUN);
      EXPECT_EQ(hand.sim->finger_status()[static_cast<std::size_t>(f)] == running, is_enable(*last_switch))
          << "simulated state of finger " << f;
    }
    const auto last_ref =
        std::find_if(commands.rbegin(), commands.rend(), [&](const Command& c) { return is_set_ref(c, f); });
    if (last_ref != commands.rend()) {
      const Angles received{last_ref->angles[0], last_ref->angles[1], last_ref->angles[2]};
      EXPECT_EQ(hand.get_finger_angles_tracked(hand._get_finger_type(f)), received) << "tracked angles of finger " << f;
    }
  }
  const auto last_stop =
      std::find_if(commands.rbegin(), commands.rend(), [](const Command& c) { return c.kind == Kind::EMERGENCY_STOP; });
  if (hand.is_hand_enabled() && last_stop != commands.rend()) {
    EXPECT_TRUE(std::any_of(commands.rbegin(), last_stop, is_enable)) << "the hand enabled after its last stop";
  }
}

TEST_F(KorvathHandBrellum, RandomizedCommandsAndStopsLeaveTheStateTheHandReceived) {
  hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::ERROR);  // thousands of commands
  if (const auto seed = env_number("KORVATH_RANDOM_SEED")) {
    SCOPED_TRACE(fmt::format("seed {}", static_cast<std::uint64_t>(*seed)));
    run_round(static_cast<std::uint64_t>(*seed));
    return;
  }
  const double seconds = env_number("KORVATH_RANDOM_SECONDS").value_or(3.0);
  const std::uint64_t base = std::random_device{}();
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  int rounds = 0;
  for (std::uint64_t seed = base; Clock::now() < end && !HasFailure(); ++seed, ++rounds) {
    SCOPED_TRACE(fmt::format("seed {} (KORVATH_RANDOM_SEED={} replays it)", seed, seed));
    const auto begin = Clock::now();
    run_round(seed);
    if (std::getenv("KORVATH_RANDOM_VERBOSE")) {
      std::fprintf(stderr, "seed %llu: %.3f s\n", static_cast<unsigned long long>(seed),
                   std::chrono::duration<double>(Clock::now() - begin).count());
    }
  }
  RecordProperty("rounds", rounds);
}

}  // namespace
}  // namespace korvath_brellum_test
