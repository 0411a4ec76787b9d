// korvath-admittance-demo: runs the joint admittance demonstration of the second family's hand
// controller on the simulated hand (hand::sim::KorvathSimHand, the motor layer's backend here).
// The simulated finger presses against a virtual wall: the tactile magnitude grows with the
// finger's second joint angle beyond the wall, so the admittance steps drive the finger towards
// its band of contact force.
//
// Usage: korvath-admittance-demo [duration_s [control_freq_hz [finger]]]
//   finger: thumb, index, middle, ring or little (default index).
// Ctrl-C (SIGINT), SIGTERM, SIGHUP or Ctrl-\ (SIGQUIT) interrupts the demonstration at once;
// the hand is then disabled and disconnected, and the program ends with status 128 + the
// signal's number (130 for SIGINT, 143 for SIGTERM). A closed standard output or error does not
// end it (SIGPIPE is ignored): the demonstration runs to its end, the hand is disabled, and the
// lost output makes the exit status a failure (141 for a reader that has gone, else 1).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "apps/output_check.hpp"
#include "apps/stop_signals.hpp"
#include "hand/core/worker_thread.hpp"
#include "hand/korvathhand/brellum.hpp"
#include "sim/korvath_hand.hpp"

namespace b = hand::korvathhand::brellum;

namespace {

constexpr const char* kSensor = "Touch01";
// The wall stands where every finger's band of contact force lies well within joint 2's range
// (up to 32 at about 130 deg), and it is stiff enough for the demonstration's large gains to
// settle each finger in its band within a few steps: the first steps ask for more than the
// finger can take and are clipped, the later ones hold the finger in its band.
constexpr double kWallDeg = 10.0;      // joint 2 angle at which the finger touches the wall
constexpr double kStiffness = 0.14;    // tactile magnitude per degree of penetration
constexpr double kContactFloor = 4.0;  // light contact reported before the wall is reached
// The wall follows the finger within a fraction of a control period, so that each step reads
// the contact of the angles the step before it commanded.
constexpr std::chrono::milliseconds kWallPeriod{2};

bool parse_finger(const std::string& text, b::FingerType& finger) {
  for (b::FingerType f : hand::korvathhand::sarnoth::kAllFingers) {
    if (hand::korvathhand::sarnoth::to_value(f) == text) {
      finger = f;
      return true;
    }
  }
  return false;
}

bool parse_number(const char* text, double& value) {
  char* end = nullptr;
  value = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// The virtual wall: keeps the simulated hand's tactile reading in step with the finger's second
// joint while the demonstration runs (the simulated hand sends its status and angle frames by
// itself).
class Simulation {
 public:
  Simulation(b::KorvathHand& hand, hand::sim::KorvathSimHand& sim, b::FingerType finger)
      : hand_(hand), sim_(sim), finger_(finger) {
    update();
    worker_.start([this](hand::core::WorkerContext& context) {
      while (!context.pause_for(kWallPeriod)) update();
    });
  }

 private:
  void update() {
    const auto angles = hand_.get_finger_angles_sync(finger_);
    const double q2 = angles[1].value_or(0.0);
    const double magnitude = kContactFloor + kStiffness * std::max(0.0, q2 - kWallDeg);
    sim_.simulate_tactile(kSensor, {{0.0, 0.0, magnitude}});
  }

  b::KorvathHand& hand_;
  hand::sim::KorvathSimHand& sim_;
  const b::FingerType finger_;
  hand::core::WorkerThread worker_;  // updates every kWallPeriod; stopped and joined on destruction
};

}  // namespace

int main(int argc, char** argv) {
  double duration = 3.0;
  double control_freq = 50.0;
  b::FingerType finger = b::FingerType::INDEX;
  if ((argc > 1 && !parse_number(argv[1], duration)) || (argc > 2 && !parse_number(argv[2], control_freq)) ||
      (argc > 3 && !parse_finger(argv[3], finger)) || argc > 4) {
    std::fprintf(stderr, "usage: %s [duration_s [control_freq_hz [thumb|index|middle|ring|little]]]\n", argv[0]);
    return 2;
  }

  // Signals are taken by a watcher thread (started before any other thread), which wakes the
  // thread below that interrupts the demonstration.
  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop = false;  // guarded by stop_mutex: the program ends
  hand::apps::StopSignals signals([&](int) {
    { std::lock_guard lock(stop_mutex); }
    stop_cv.notify_all();
  });

  int status = 0;
  try {
    std::shared_ptr<hand::sim::KorvathSimHand> sim;
    b::KorvathHand hand(hand::utils::sarnoth::HandType::KORVATH, "right", std::nullopt,
                        hand::sim::KorvathSimHand::factory(&sim));
    // Every SIGINT or SIGTERM is taken until the end of the program: one that comes before the
    // demonstration has started skips it, and a later one still interrupts it. A demonstration
    // clears earlier requests as it starts, so one that is just starting could miss a single
    // request: after the first signal the thread repeats the request until the program ends.
    std::thread signal_thread([&] {
      std::unique_lock lock(stop_mutex);
      stop_cv.wait(lock, [&] { return stop || signals.requested(); });
      while (!stop) {
        lock.unlock();
        hand.interrupt_demo();
        lock.lock();
        stop_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return stop; });
      }
    });
    // Stops the signal thread on every way out of this block, also when an exception leaves it.
    struct SignalThreadStop {
      std::thread& thread;
      std::mutex& mutex;
      std::condition_variable& cv;
      bool& stop;
      ~SignalThreadStop() {
        {
          std::lock_guard lock(mutex);
          stop = true;
        }
        cv.notify_all();
        thread.join();
      }
    } signal_thread_stop{signal_thread, stop_mutex, stop_cv, stop};

    hand.dorvane().update_hand_state(hand::korvathhand::tolvane::HandState::INITIALIZING, "演示初始化");
    hand.dorvane().update_hand_state(hand::korvathhand::tolvane::HandState::INITIALIZED, "演示初始化完成");
    if (!hand.connect()) {
      std::fprintf(stderr, "could not connect to the simulated hand\n");
      return 1;
    }
    try {
      hand.init_hand();
      if (signals.requested()) {
        std::fprintf(stderr, "interrupted before the demonstration started\n");
      } else {
        Simulation simulation(hand, *sim, finger);
        hand.joint_admittance_control_demo(finger, kSensor, duration, control_freq);
      }
      const auto angles = hand.get_finger_angles_sync(finger);
      std::printf("final angles of %s: [%.3f, %.3f, %.3f]\n",
                  std::string(hand::korvathhand::sarnoth::to_value(finger)).c_str(), angles[0].value_or(0.0),
                  angles[1].value_or(0.0), angles[2].value_or(0.0));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "demonstration failed: %s\n", e.what());
      status = 1;
    }
    hand.enable_hand(false);
    hand.disconnect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    status = 1;
  }
  // A signal sent while the program was finishing counts too.
  signals.finish();
  if (signals.requested()) return hand::apps::StopSignals::exit_status(signals.signal_number());
  return hand::apps::checked_exit_status("korvath-admittance-demo", status);
}
