// hand-demo: drives a first-family hand through VeltraHand and prints what it commanded and
// what it read back. Without a port it starts a simulated 16-joint hand on a pseudo-terminal
// (or, with --slcan, behind a simulated SLCAN adapter, reached through the native SLCAN
// library); with a port it drives the real hand on that port. Once connected, it disables the
// hand before it disconnects, whether the demonstration succeeded or not, and waits until the
// disable has gone out (a command still queued at disconnect would wait for the next connect).
// A stop signal (Ctrl-C, SIGTERM, SIGHUP, Ctrl-\) stops the hand at once: an emergency stop
// disables every motor and ends the motion under way, the hand is disconnected, which writes
// that stop before it lets go of the line and ends the reads under way, and the program ends
// with 128 + the signal's number (130 for Ctrl-C), whatever --interval and whether the hand
// answers or not, also when it comes while the program waits for its closing disable. The
// program says that the hand may still be enabled when, and only when, neither that disable nor
// the stop's frame went out (a write on a lost line fails), whatever else failed. A second
// signal ends the program at once. Output that cannot be written (a reader that has gone, a
// full disk) stops the hand the same way: the program ends with 141 when its reader has gone
// (as a shell reports a writer ended by SIGPIPE), else with 1. A port that another program
// holds is refused at once: the program says so and ends with 1, and the holder runs on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apps/output_check.hpp"
#include "apps/stop_signals.hpp"
#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/motor.hpp"
#include "hand/veltrahand/wembric.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"

namespace {

using namespace hand::veltrahand::wembric;
using hand::utils::sarnoth::to_value;

constexpr double kDeg = 180.0 / std::numbers::pi;
// The longest pause after a frame that --interval accepts [s]: the demonstration writes a few
// hundred frames, and the library's own default pause is 3 s.
constexpr double kMaxInterval = 10.0;

struct Settings {
  std::optional<std::string> port;  // empty: the simulated hand
  bool slcan = false;
  std::string backend = "native";
  HandType hand_type = HandType::VELTRA_16;
  std::string side = "right";
  std::uint32_t baudrate = 230400;
  double interval = 0.003;  // pause after every frame [s]
  bool verbose = false;
};

void usage() {
  std::cout << "usage: hand-demo [options] [PORT]\n"
               "\n"
               "Connects a first-family hand, enables it, moves joints one by one, broadcasts a pose,\n"
               "interpolates to another pose, reads the joint positions, velocities and the motors'\n"
               "telemetry, and prints what it commanded beside what it read back. It disables the hand\n"
               "before it ends, also after a failure while the link works, and says when neither that\n"
               "disable nor a stop went out (the hand may still be enabled). A stop signal (Ctrl-C,\n"
               "SIGTERM, SIGHUP, Ctrl-\\) stops the hand at once; a second one ends the program at once.\n"
               "\n"
               "  PORT               serial port of a real hand (or, with --slcan, of its SLCAN adapter);\n"
               "                     without it a simulated hand runs on a pseudo-terminal\n"
               "  --slcan            CAN FD through an SLCAN adapter (simulated: the simulated adapter)\n"
               "  --backend NAME     SLCAN backend, with --slcan: native (default, the native SLCAN\n"
               "                     library) or protocol\n"
               "  --joints 15|16     hand model: 15 joints (VeltraHand) or 16 (VeltraHand16, default)\n"
               "  --side right|left  which hand (default right)\n"
               "  --baud N           serial baud rate of the hand (default 230400)\n"
               "  --interval S       pause after every frame in seconds (default 0.003)\n"
               "  --verbose          show the library's info lines (on standard error)\n"
               "  -h, --help         this text\n"
               "\n"
               "Exit status:\n"
               "  0                  done\n"
               "  1                  any failure (a missing reading, a lost line, a port another\n"
               "                     program holds, output that could not be written)\n"
               "  2                  a usage error\n"
               "  128 + the signal's number\n"
               "                     stopped by a signal: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 131 Ctrl-\\\n"
               "  141                its reader quit (a closed pipe), the hand stopped\n";
}

/// A baud rate: a whole number 1 .. 4294967295, nothing else (no sign, no trailing text).
std::uint32_t parse_baud(const std::string& text) {
  std::uint64_t value = 0;
  bool ok = !text.empty() && text.size() <= 10;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') ok = false;
    if (ok) value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (!ok || value == 0 || value > 0xFFFFFFFFull) {
    throw std::invalid_argument("--baud takes a whole number of bits per second, not '" + text + "'");
  }
  return static_cast<std::uint32_t>(value);
}

/// A send interval: a number of seconds from 0 to kMaxInterval, nothing else.
double parse_interval(const std::string& text) {
  std::size_t used = 0;
  double value = -1.0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (text.empty() || used != text.size() || !std::isfinite(value) || value < 0.0) {
    throw std::invalid_argument("--interval takes a number of seconds >= 0, not '" + text + "'");
  }
  if (value > kMaxInterval) {
    throw std::invalid_argument(fmt::format("--interval takes at most {} seconds, not '{}'", kMaxInterval, text));
  }
  return value;
}

/// Parses the command line; exits for --help and for mistakes.
Settings parse(int argc, char** argv) {
  Settings s;
  bool backend_given = false;
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) {
      std::cerr << "hand-demo: " << argv[i] << " needs a value (see hand-demo --help)\n";
      std::exit(2);
    }
    return argv[++i];
  };
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "-h" || arg == "--help") {
        usage();
        std::exit(hand::apps::checked_exit_status("hand-demo", 0));
      } else if (arg == "--slcan") {
        s.slcan = true;
      } else if (arg == "--backend") {
        s.backend = value(i);
        backend_given = true;
        if (s.backend != "native" && s.backend != "protocol" && s.backend != "proto") {
          throw std::invalid_argument("--backend takes native or protocol, not '" + s.backend + "'");
        }
      } else if (arg == "--joints") {
        const std::string joints = value(i);
        if (joints != "15" && joints != "16") throw std::invalid_argument("--joints takes 15 or 16");
        s.hand_type = joints == "16" ? HandType::VELTRA_16 : HandType::VELTRA;
      } else if (arg == "--side") {
        s.side = value(i);
        try {
          (void)parse_hand_side(s.side);
        } catch (const std::invalid_argument&) {
          throw std::invalid_argument("--side takes right or left, not '" + s.side + "'");
        }
      } else if (arg == "--baud") {
        s.baudrate = parse_baud(value(i));
      } else if (arg == "--interval") {
        s.interval = parse_interval(value(i));
      } else if (arg == "--verbose") {
        s.verbose = true;
      } else if (!arg.empty() && arg[0] != '-' && !s.port) {
        s.port = arg;
      } else if (!arg.empty() && arg[0] != '-') {
        throw std::invalid_argument("one port only, not '" + *s.port + "' and '" + arg + "'");
      } else {
        throw std::invalid_argument("unknown option '" + arg + "'");
      }
    }
    if (backend_given && !s.slcan) throw std::invalid_argument("--backend needs --slcan");
  } catch (const std::exception& e) {
    std::cerr << "hand-demo: " << e.what() << " (see hand-demo --help)\n";
    std::exit(2);
  }
  return s;
}

/// A stop signal came, or output could not be written: the demonstration ends at its next
/// step.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

/// The demonstration's hand: a `VeltraHand` that can also tell, once it is disconnected,
/// whether a command it was given went out. A disconnect settles every command: the one being
/// written is finished or cut off, a cut-off or failed one is reported as an `ERROR_RESPONSE`
/// with its id, and the commands not taken (an emergency stop whose frame could not be written
/// included) stay in the command queue. It overrides nothing.
class DemoHand final : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  /// After `disconnect`: the command `id` was taken from the queue and neither cut off nor
  /// failed, so its frames were written. Empties the response queue (it keeps the ids of the
  /// failures it met for later calls).
  bool went_out(const std::string& id) {
    bool queued = false;
    // Looks only: the predicate takes nothing out of the queue.
    (void)command_queue().take_if([&](const hand::veltrahand::motor::Command& command) {
      queued = queued || command.id == id;
      return false;
    });
    while (const std::optional<hand::veltrahand::motor::Response> response = get_response(0.0)) {
      if (response->type != hand::veltrahand::motor::ResponseType::ERROR_RESPONSE) continue;
      if (const auto command = response->data.find("command_id"); command != response->data.end()) {
        failed_.push_back(command->get<std::string>());
      }
    }
    return !queued && std::find(failed_.begin(), failed_.end(), id) == failed_.end();
  }

 private:
  std::vector<std::string> failed_;  // ids of the commands reported failed or cut off
};

/// The stop signals and the program's output, and the hand they stop while the demonstration
/// runs. A stop stops the hand at once: an emergency stop (every motor disabled, the motion
/// under way ended, the command being sent cut off), then a disconnect, which writes that stop
/// before it lets go of the line (at most twice the line's write time-out) and makes the reads
/// under way return at once; the demonstration ends at its next step, and a wait for the
/// closing disable ends at once. The hand is not disabled again after such a stop: the line is
/// let go. Whether the stop's frame went out is known once the hand is detached
/// (`frame_went_out`).
class Stop {
 public:
  Stop() : signals_([this](int) { stop_hand(); }, "hand-demo") {}

  /// The demonstration drives `hand` from now on (null: no longer; the hand is only stopped
  /// while it is set, so it may go once this returns, and a stop under way has ended).
  void attach(DemoHand* hand) {
    std::lock_guard lock(mutex_);
    // A stop that came is carried out on the hand attached so far before it is let go: the
    // demonstration may see the signal, and end, before the watcher has got to the hand.
    if (stopping()) stop_locked();
    hand_ = hand;
    if (stopping()) stop_locked();
  }
  /// Once `hand` is detached and disconnected: an emergency stop was given to it and its frame,
  /// which disables every motor, went out (see `DemoHand::went_out`).
  bool frame_went_out(DemoHand& hand) {
    std::optional<std::string> id;
    {
      std::lock_guard lock(mutex_);
      id = stop_id_;
    }
    return id && hand.went_out(*id);
  }
  /// Throws `Interrupted` once a signal came or the output could not be written (then the hand
  /// is stopped first; a signal's stop is carried out by the watcher, or as the hand is
  /// detached).
  void check() {
    if (!output_lost_ && hand::apps::output_failed()) {
      output_lost_ = true;
      // Standard error may be the lost one: then this goes nowhere.
      std::cerr << "hand-demo: " << hand::apps::lost_output() << " could not be written: stopping\n";
      stop_hand();
    }
    if (stopping()) throw Interrupted();
  }
  int signal_number() const { return signals_.signal_number(); }
  /// Ends the signal watcher; a signal that came while the program was finishing still counts
  /// (see `StopSignals::finish`).
  void finish() { signals_.finish(); }
  /// A signal came or the output was lost.
  bool stopping() const { return signals_.requested() || output_lost_; }

 private:
  void stop_hand() {
    std::lock_guard lock(mutex_);
    stop_locked();
  }
  void stop_locked() {
    if (hand_ == nullptr || stopped_) return;
    stopped_ = true;
    try {
      stop_id_ = hand_->emergency_stop();
    } catch (const std::exception&) {
      // Not connected: nothing runs that a stop could end.
    }
    try {
      hand_->disconnect();
    } catch (const std::exception& e) {
      std::cerr << "hand-demo: error: disconnect: " << e.what() << "\n";
    }
  }

  std::mutex mutex_;
  DemoHand* hand_ = nullptr;            // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  std::optional<std::string> stop_id_;  // the emergency stop given; guarded by mutex_
  std::atomic<bool> output_lost_{false};
  hand::apps::StopSignals signals_;  // last: its watcher uses the members above
};

/// Opens the hand's serial line for the driver, and keeps the reason when the port was refused
/// because another program holds it: the driver only reports that it could not connect, and
/// that reason is what the user needs to hear.
class PortOpener {
 public:
  hand::veltrahand::motor::SerialOpener opener() {
    return [this](const std::string& device, const hand::platform::SerialConfig& config) {
      try {
        return hand::platform::open_serial_port(device, config);
      } catch (const hand::platform::PortInUseError& e) {
        std::lock_guard lock(mutex_);
        in_use_ = e.what();
        throw;
      }
    };
  }
  /// The last refusal's message ("<port> is in use by another program"), if the port was refused.
  std::optional<std::string> in_use() const {
    std::lock_guard lock(mutex_);
    return in_use_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> in_use_;  // guarded by mutex_
};

/// Over SLCAN the adapter's driver opens the port itself and names a refusal only in its own
/// log lines. Once its connect has failed (which closes the port again), a port that another
/// program holds is refused to a second open in the same way: the refusal's message
/// ("<port> is in use by another program"), if so. Nothing is written; a port in use is
/// refused before its settings are touched, and a free one gets the adapter's own serial
/// speed and is closed at once.
std::optional<std::string> held_elsewhere(const std::string& port) {
  const hand::platform::SerialConfig config{.baudrate = hand::veltrahand::motor::MotorOptions{}.slcan_tty_baudrate,
                                            .timeout = 0.0};
  try {
    (void)hand::platform::open_serial_port(port, config);
  } catch (const hand::platform::PortInUseError& e) {
    return e.what();
  } catch (const std::exception&) {
    // Not openable for another reason: the general failure below stands.
  }
  return std::nullopt;
}

std::string joint_name(const FingerJointKey& key) {
  return fmt::format("{}.{}", to_value(key.first), to_value(key.second));
}

std::string number(const Record& value, const char* format = "{:9.3f}") {
  return value.is_number() ? fmt::format(fmt::runtime(format), value.get<double>() + 0.0) : "        -";
}

/// How long [s] the demonstration gives a motor to answer a request once it went out: on a
/// real hand a second (a motor answers within milliseconds; a silent one is a failure soon).
/// The simulated motors always answer, so a reply missing there can only be this machine
/// being too busy to run the simulator or the driver's receive thread (seconds, on a machine
/// that runs far more threads than it has cores): the demonstration on the built-in simulated
/// hand waits up to ten seconds for it rather than fail. A stop signal ends such a wait at once.
constexpr double kRoundTrip = 1.0;
constexpr double kSimulatedRoundTrip = 10.0;

/// Budget [s] of a read that waits behind the commands queued now: `round_trip`, plus the
/// frames ahead of it at the send interval (at most two per queued command, one for the
/// command being sent, one for the read's own request).
double read_budget(const VeltraHand& hand, double round_trip) {
  const double waiting = hand.get_queue_status().at("command_queue_size").get<double>();
  return round_trip + (2.0 * waiting + 2.0) * hand.send_interval();
}

/// Reads every commanded joint back and prints commanded beside read; returns the largest
/// difference [rad]. A joint without a reading is a failure.
double compare(VeltraHand& hand, const JointValueMap& commanded, double round_trip, Stop& stop) {
  double worst = 0.0;
  std::cout << fmt::format("  {:<14} {:>12} {:>12}\n", "joint", "commanded", "read back");
  for (const auto& [key, angle] : commanded) {
    stop.check();
    // A synchronous read queues behind the commands before it: the reply comes after they went out.
    const std::optional<double> read = hand.get_joint_angle(key.first, key.second, true, read_budget(hand, round_trip));
    if (!read) throw std::runtime_error("no angle reading from " + joint_name(key));
    worst = std::max(worst, std::abs(*read - angle));
    std::cout << fmt::format("  {:<14} {:9.2f} deg {:9.2f} deg\n", joint_name(key), angle * kDeg + 0.0,
                             *read * kDeg + 0.0);
  }
  return worst;
}

/// Sections 1 to 4 on a connected hand; returns the largest difference between commanded and
/// read-back angles [rad]. Throws on the first failure, and after the telemetry tables when
/// any of their readings is missing, and with `Interrupted` at the first step after a stop
/// signal.
double demonstrate(VeltraHand& hand, bool simulated, Stop& stop) {
  const double round_trip = simulated ? kSimulatedRoundTrip : kRoundTrip;
  stop.check();
  hand.enable_all_motors();

  // 1. Joints one by one.
  const JointValueMap singles{{{FingerType::INDEX, JointType::JOINT_2}, 0.6},
                              {{FingerType::MIDDLE, JointType::JOINT_2}, 0.5},
                              {{FingerType::THUMB, JointType::JOINT_1}, -0.3}};
  for (const auto& [key, angle] : singles) hand.set_joint_angle(key.first, key.second, angle, 0.5);
  std::cout << "\n1. set_joint_angle, one joint at a time:\n";
  double worst = compare(hand, singles, round_trip, stop);

  // 2. One broadcast for every joint of the hand (joints not named would go to 0).
  JointValueMap pose;
  for (const auto& [key, motor_id] : hand.motor_map()) {
    pose.insert_or_assign(key, key.second == JointType::JOINT_1 ? 0.05 * (motor_id % 3) : 0.4 + 0.02 * motor_id);
  }
  hand.set_joint_speeds_broadcast([&] {
    JointValueMap speeds;
    for (const auto& [key, angle] : pose) speeds.insert_or_assign(key, 40.0);
    return speeds;
  }());
  stop.check();
  hand.set_joint_angles_broadcast(pose);
  std::cout << "\n2. set_joint_angles_broadcast, the whole hand in one command:\n";
  worst = std::max(worst, compare(hand, pose, round_trip, stop));

  // 3. Interpolation of the index finger to a straight pose, in 10 steps.
  const JointValueMap straight{{{FingerType::INDEX, JointType::JOINT_1}, 0.0},
                               {{FingerType::INDEX, JointType::JOINT_2}, 0.0},
                               {{FingerType::INDEX, JointType::JOINT_3}, 0.0}};
  // The interpolation reads every joint's start angle (its own budget: 0.2 s) before the first
  // step, and fails before it moves anything when one gives no reply: a busy machine that held
  // up the driver's receive thread that long does so too (on the built-in simulated hand, whose
  // motors always answer, nothing else does). Nothing moved, so it is tried again, a few times;
  // a motor that stays silent still fails it.
  for (int attempt = 1;; ++attempt) {
    stop.check();
    try {
      hand.interpolate_to_position(straight, 10, 0.02);
      break;
    } catch (const hand::core::TypeError&) {
      if (attempt == 5) throw;
    }
  }
  std::cout << "\n3. interpolate_to_position, index finger straight in 10 steps:\n";
  worst = std::max(worst, compare(hand, straight, round_trip, stop));

  // 4. Positions and velocities of every joint, and the motors' telemetry. Each motor is read
  // with a request-and-wait read of its own, one frame behind an empty queue.
  const double per_motor = round_trip / 2.0 + 2.0 * hand.send_interval();
  stop.check();
  std::cout << "\n4. get_all_joints_pos_vel (joint space):\n";
  std::cout << fmt::format("  {:<14} {:>9} {:>9} {:>9}\n", "joint", "pos_rad", "vel_rpm", "vel_rad_s");
  const JointPosVelMap joints = hand.get_all_joints_pos_vel(true, per_motor);
  int joints_missing = 0;
  for (const auto& [key, record] : joints) {
    const Record& pos = record.at("pos_rad");
    const Record& vel = record.at("vel_rpm");
    const Record& vel_rad = record.at("vel_rad_s");
    if (pos.is_null() || vel.is_null() || vel_rad.is_null()) ++joints_missing;
    std::cout << fmt::format("  {:<14} {} {} {}\n", joint_name(key), number(pos), number(vel), number(vel_rad));
  }
  stop.check();
  std::cout << "\n   get_all_motors_angle_speed_current (motor space):\n";
  std::cout << fmt::format("  {:<6} {:>9} {:>9} {:>9}\n", "motor", "angle_deg", "speed_rpm", "current_a");
  const hand::veltrahand::motor::TelemetryMap motors = hand.get_all_motors_angle_speed_current(true, per_motor);
  int motors_missing = 0;
  for (const auto& [motor_id, row] : motors) {
    const Record& angle = row.at("angle_deg");
    const Record& speed = row.at("speed_rpm");
    const Record& current = row.at("current_magnitude_a");
    if (angle.is_null() || speed.is_null() || current.is_null()) ++motors_missing;
    std::cout << fmt::format("  {:<6} {} {} {}\n", motor_id, number(angle), number(speed), number(current));
  }

  std::vector<std::string> missing;
  if (joints_missing > 0) {
    missing.push_back(fmt::format("{} of {} joints gave no position and velocity", joints_missing, joints.size()));
  }
  if (motors_missing > 0) {
    missing.push_back(fmt::format("{} of {} motors gave no telemetry", motors_missing, motors.size()));
  }
  stop.check();
  if (!missing.empty()) throw std::runtime_error(fmt::format("{}", fmt::join(missing, "; ")));
  return worst;
}

/// Disables every motor and waits (bounded) until the disable has had its chance to go out: a
/// command still queued at `disconnect` would only be sent after the next `connect`. A
/// request-and-wait read of motor 1 queued behind the disable is answered only after the
/// disable was taken; when no answer comes (motor 1 silent, link lost), the wait ends when the
/// send thread has taken every queued command. A stop ends the wait at once (its disconnect
/// ends the read and keeps the queued commands). Returns the disable's id (none when it could
/// not be given): whether it went out is known once the hand is disconnected (a write may
/// have failed, or still be under way; see `DemoHand::went_out`).
std::optional<std::string> disable_hand(VeltraHand& hand, double round_trip, const Stop& stop) {
  if (!hand.connected()) return std::nullopt;
  std::optional<std::string> id;
  try {
    id = hand.enable_all_motors(false);
    const double budget = read_budget(hand, round_trip);
    if (hand.get_motor_status(1, true, budget).contains("motor_id")) return id;  // a reply came
    const auto deadline = std::chrono::steady_clock::now() + hand::core::seconds_to_duration(budget);
    while (hand.get_queue_status().at("command_queue_size").get<std::size_t>() > 0) {
      if (stop.stopping() || std::chrono::steady_clock::now() > deadline) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (const std::exception&) {
    // Not connected any more: the disable, if given, is judged by what became of it.
  }
  return id;
}

/// Waits (bounded) until the simulated motors have acted on every frame that reached them, then
/// returns how many are still enabled.
int enabled_after_disconnect(const hand::sim::MotorBus& bus) {
  const auto count = [&bus] {
    int enabled = 0;
    for (int id = 1; id <= bus.motor_count(); ++id) enabled += bus.motor(id).enabled ? 1 : 0;
    return enabled;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int enabled = count();
  while (enabled > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    enabled = count();
  }
  return enabled;
}

int run(const Settings& s, Stop& stop) {
  if (!s.verbose) hand::lurvo::lurvo().set_global_level(hand::lurvo::LogLevel::WARNING);

  // The simulated hand (unless a port names a real one).
  std::unique_ptr<hand::sim::SlcanAdapter> adapter;
  std::unique_ptr<hand::sim::MotorBus> bus;
  std::string port;
  const int motors = s.hand_type == HandType::VELTRA_16 ? 16 : 15;
  if (s.port) {
    port = *s.port;
    std::cout << "Real hand on " << port << (s.slcan ? " (SLCAN adapter)" : "") << "\n";
  } else if (s.slcan) {
    adapter = std::make_unique<hand::sim::SlcanAdapter>();
    bus = std::make_unique<hand::sim::MotorBus>(*adapter, hand::sim::MotorBusOptions{.motor_count = motors});
    port = adapter->device_path();
    std::cout << "Simulated " << motors << "-joint hand behind a simulated SLCAN adapter on " << port << "\n";
  } else {
    bus = std::make_unique<hand::sim::MotorBus>(hand::sim::MotorBusOptions{.motor_count = motors});
    port = bus->device_path();
    std::cout << "Simulated " << motors << "-joint hand on " << port << "\n";
  }

  // Over SLCAN the driver opens the adapter's port itself, and logs the refusal of a port in use
  // (the demonstration then names it too: see held_elsewhere).
  PortOpener opener;
  DemoHand hand(s.hand_type, s.side, port, s.baudrate, s.interval,
                {.use_slcan = s.slcan, .slcan_backend = s.backend, .serial_opener = opener.opener()});
  std::cout << fmt::format("VeltraHand: {} {} hand, {} motors, {} s between frames\n", to_value(hand.hand_type()),
                           to_value(hand.hand_side()), hand.motor_count(), hand.send_interval());
  stop.check();
  if (!hand.connect()) {
    if (const std::optional<std::string> in_use = opener.in_use()) throw std::runtime_error(*in_use);
    if (s.slcan) {
      if (const std::optional<std::string> in_use = held_elsewhere(port)) throw std::runtime_error(*in_use);
    }
    throw std::runtime_error("could not connect to " + port + " (run with --verbose for the cause)");
  }

  const double round_trip = bus ? kSimulatedRoundTrip : kRoundTrip;
  // Whatever happens once the hand is connected, it is left disabled where the link allows.
  std::optional<std::string> failure;
  double worst = 0.0;
  stop.attach(&hand);
  try {
    worst = demonstrate(hand, bus != nullptr, stop);
  } catch (const Interrupted&) {
    // Reported below, after the hand was disabled.
  } catch (const std::exception& e) {
    // A read that the stop cut short is no failure of the demonstration.
    if (!stop.stopping()) failure = e.what();
  }
  // After a stop the hand is not disabled again: the stop disables it and lets go of the line
  // (by the time the hand is detached).
  const std::optional<std::string> disable = stop.stopping() ? std::nullopt : disable_hand(hand, round_trip, stop);
  stop.attach(nullptr);
  hand.disconnect();
  // What reached the hand: the closing disable, or a stop's frame, which disables every motor.
  // A disable written on a line that was gone failed, and counts as not sent.
  const bool disabled = (disable && hand.went_out(*disable)) || stop.frame_went_out(hand);
  int left_enabled = 0;
  if (bus) {
    left_enabled = enabled_after_disconnect(*bus);
    std::cout << fmt::format("\nSimulated hand after disconnect: {} of {} motors enabled\n", left_enabled,
                             bus->motor_count());
  }
  // Whatever else failed: the user must know that the hand may still be enabled.
  if (!disabled) {
    if (failure) std::cerr << "hand-demo: error: " << *failure << "\n";
    throw std::runtime_error("the disable command did not go out before disconnect: the hand may still be enabled");
  }
  if (failure) throw std::runtime_error(*failure);
  if (left_enabled > 0) throw std::runtime_error("the simulated hand was left enabled");
  // The last look for a stop: a signal sent as the demonstration ended, which the watcher may
  // not have taken yet, ends it as any other stop does (no "Done.", its exit status).
  stop.finish();
  stop.check();

  std::cout << fmt::format("\nLargest difference between commanded and read-back angles: {:.4f} deg\n", worst * kDeg);
  // The simulated motors take a target at once (to 1/128 degree); a real hand may still be moving.
  if (!s.port && worst * kDeg > 0.01) throw std::runtime_error("read-back angles disagree with the commanded ones");
  std::cout << "Done.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parse(argc, argv);
  // Before any thread starts (see StopSignals).
  Stop stop;
  int status = 0;
  try {
    status = run(settings, stop);
  } catch (const Interrupted&) {
  } catch (const std::exception& e) {
    std::cerr << "hand-demo: error: " << e.what() << "\n";
    status = 1;
  }
  // A signal that came as the demonstration ended (the watcher had not taken it yet) is no
  // less a stop: the program ends with its status, never "Done." and 0 as if none came.
  stop.finish();
  if (const int signal_number = stop.signal_number(); signal_number != 0) {
    std::cerr << "hand-demo: stopped by " << strsignal(signal_number) << "\n";
    return hand::apps::StopSignals::exit_status(signal_number);
  }
  // Output that could not be written (also the last lines) is a failure: see the file comment.
  return hand::apps::checked_exit_status("hand-demo", status);
}
