#pragma once
/// @file
/// A simulated hand of the second family, for tests, the demonstration and users without
/// hardware: a backend of the motor layer (`hand::korvathhand::motor::MotorBackend`) that keeps
/// the hand in memory and sends no CAN traffic. Every command takes effect at once and its
/// callback runs before the command returns.
///
/// A motor layer or a `KorvathHand` is put on a simulated hand through its backend factory:
/// @code
///   std::shared_ptr<hand::sim::KorvathSimHand> sim;
///   KorvathHand hand(HandType::KORVATH, "right", std::nullopt, hand::sim::KorvathSimHand::factory(&sim));
///   sim->simulate_tactile("Touch01", {{0.0, 0.0, 4.0}});
/// @endcode
///
/// Simulated behaviour:
/// - "double" hands (in any case) have 10 fingers, every other side 5.
/// - `connect()` succeeds unless a failure is simulated (`simulate_connect_failure`,
///   `simulate_connect_error`); it puts every finger in `FSM_READY` with `ERROR_CODE_NONE` and
///   reports one status frame and one angle frame per finger.
/// - While connected the simulated hand reports like a live one: every `report_period` (100 ms
///   by default, 0 for none) a status frame (the finger's current state and error code) and an
///   angle frame of every finger, from a thread of its own ("KorvathSimHand") that `disconnect()`
///   and the destructor stop at once.
/// - A status frame always carries the finger's state and error code as they are when it is
///   delivered, and the frames of one finger are delivered one at a time, in order: a frame that
///   reports a state which has changed meanwhile is followed by one with the new state before
///   the call that changed it returns, so the reports never end on a stale state. A call made
///   from within a reporting function (say a state manager's callback that stops the hand) never
///   waits for another thread's delivery: a frame that another thread is delivering at that
///   moment follows from that thread, possibly after the call has returned.
/// - `set_finger_angles` with `CMD_ENABLE` puts the finger in `FSM_RUN`, with
///   `CMD_EMERGENCY_STOP` in `FSM_READY`, with `CMD_SET_REF` moves the finger's simulated joints to
///   the given angles (plus the zero bias). `emergency_stop()` puts every finger in `FSM_READY`.
///   A command takes effect at the moment it is recorded (below), on every finger it concerns at
///   once, before its status frames are reported: a command sent from a reporting function of
///   those frames, or from another thread meanwhile, takes effect after it, as the record shows.
///   Command ids are "cmd_<n>", counted from 0 over commands and angle requests.
/// - `initialize_zero_bias_positions` takes the current raw joint positions as the zero bias
///   (the simulated raw positions start at `kSimulatedRawOffset`); only then do
///   `calculate_current_joint_positions` and angle requests give numbers.
/// - Tactile data: the rows set with `simulate_tactile` (no sensor at first).
/// - Every angle command that reaches the connected hand and every emergency stop is recorded,
///   in the order in which they take effect (`commands_received`; the latest
///   `kCommandsRecorded` of them).
///
/// @note Thread-safe: an internal lock guards the simulated hand; the reporting functions and
/// callbacks are called without it. Not copyable or movable.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hand/core/worker_thread.hpp"
#include "hand/korvathhand/motor.hpp"

namespace hand::sim {

/// Options of a simulated second-family hand.
struct KorvathSimOptions {
  /// Period [s] of the status and angle frames while connected; 0, a negative value or a value
  /// that is not finite: no periodic frames; more than a day: a day.
  double report_period = 0.1;
};

/// One command that reached the simulated hand.
struct KorvathSimCommand {
  enum class Kind { FINGER_ANGLES, EMERGENCY_STOP };
  Kind kind = Kind::FINGER_ANGLES;
  int index = -1;  ///< the finger of an angle command (-1 for a stop)
  korvathhand::motor::CMD_TYPE command = korvathhand::motor::CMD_TYPE::CMD_SET_REF;  ///< of an angle command
  std::array<double, 3> angles{};                                                    ///< of an angle command [deg]
};

/// A simulated second-family hand (see the file comment).
class KorvathSimHand final : public korvathhand::motor::MotorBackend {
 public:
  using FingerState = korvathhand::motor::FingerState;
  using MOTOR_ERROR_CODE = korvathhand::motor::MOTOR_ERROR_CODE;

  /// Raw joint position [deg] of every simulated joint before any command.
  static constexpr double kSimulatedRawOffset = 10.0;
  /// Number of the latest commands that `commands_received` keeps.
  static constexpr std::size_t kCommandsRecorded = 65536;
  /// Name of the thread that sends the periodic frames.
  static constexpr std::string_view kReportThreadName = "KorvathSimHand";

  /// A hand with the fingers of `hand_side`, disconnected, every finger in `FSM_INITIAL`.
  explicit KorvathSimHand(std::string hand_side, KorvathSimOptions options = {});
  /// Stops the periodic frames.
  ~KorvathSimHand() override;
  KorvathSimHand(const KorvathSimHand&) = delete;
  KorvathSimHand& operator=(const KorvathSimHand&) = delete;

  /// A backend factory that makes a simulated hand with `options` for the side the layer is
  /// built for. Each hand it makes is also stored in `*made` when `made` is given (the pointer
  /// must stay valid while the factory is used), so that the caller can drive it.
  static korvathhand::motor::MotorBackendFactory factory(std::shared_ptr<KorvathSimHand>* made = nullptr,
                                                         KorvathSimOptions options = {});

  /// Number of fingers: 10 for "double", else 5.
  int num_fingers() const { return num_fingers_; }

  // -- The motor layer's backend --------------------------------------------------------------

  void attach(korvathhand::motor::MotorFeed frames) override;
  /// Connects and starts the periodic frames; false or an exception when a failure is simulated.
  bool connect() override;
  /// Stops the periodic frames and disconnects (the zero bias is kept).
  void disconnect() override;
  bool is_connected() const override;
  /// Puts every finger in `FSM_READY` (disabled).
  void emergency_stop() override;
  void rope_tight(std::optional<int> index) override;
  void rope_recv(std::optional<int> index) override;
  std::optional<std::string> set_finger_angles(int index, const std::vector<double>& angles,
                                               const std::optional<std::string>& hand_side,
                                               korvathhand::motor::CMD_TYPE command,
                                               korvathhand::motor::CommandCallback callback) override;
  std::optional<std::string> get_finger_angles(int index, korvathhand::motor::AnglesCallback callback) override;
  /// @throw std::runtime_error when not connected or a failure is simulated.
  void initialize_zero_bias_positions(std::optional<int> index) override;
  std::vector<std::optional<double>> calculate_current_joint_positions(std::optional<int> index) const override;
  /// @throw std::out_of_range when no sensor has that name.
  std::pair<std::vector<std::array<double, 3>>, double> get_tactile_data_with_baseline(
      const std::string& name) const override;
  std::vector<int> finger_status() const override;
  std::vector<int> finger_error_code() const override;

  // -- Simulation controls (indexes outside 0 to num_fingers() - 1: std::out_of_range) --------

  /// A status frame of finger `index` with `state` and `error_code`.
  void simulate_status_frame(int index, FingerState state, MOTOR_ERROR_CODE error_code);
  /// An angle frame of finger `index`.
  void simulate_angle_frame(int index);
  /// A tactile sensor `name` with `rows` of force components.
  void simulate_tactile(const std::string& name, std::vector<std::array<double, 3>> rows);
  /// True while finger `index`'s rope is tightened.
  bool simulated_rope_tight(int index) const;
  /// `connect()` returns false while `fail` is true.
  void simulate_connect_failure(bool fail);
  /// `connect()` throws std::runtime_error with `message` (none: no fault).
  void simulate_connect_error(std::optional<std::string> message);
  /// `initialize_zero_bias_positions` throws std::runtime_error with `message` (none: no fault).
  void simulate_zero_bias_error(std::optional<std::string> message);
  /// `calculate_current_joint_positions` reports `value` for joint `joint` (0 to 2) of finger
  /// `index` instead of the computed angle, until `clear_simulated_readings`.
  void simulate_joint_reading(int index, int joint, std::optional<double> value);
  /// Forgets every value set with `simulate_joint_reading`.
  void clear_simulated_readings();
  /// Calls `hook` at the start of every joint reading (`calculate_current_joint_positions`), on
  /// the reading's thread, before the reading is taken and without the simulated hand's lock: a
  /// test can hold a reading open there, as a real hand's reply takes its round trip. Empty:
  /// no hook.
  void simulate_reading_hook(std::function<void()> hook);
  /// The angle commands that reached the connected hand and the emergency stops, in the order
  /// in which they took effect (the latest `kCommandsRecorded`).
  std::vector<KorvathSimCommand> commands_received() const;

 private:
  using MotorFeed = korvathhand::motor::MotorFeed;
  struct Finger {
    FingerState state = FingerState::FSM_INITIAL;
    MOTOR_ERROR_CODE error = MOTOR_ERROR_CODE::ERROR_CODE_NONE;
    std::array<double, 3> raw{kSimulatedRawOffset, kSimulatedRawOffset, kSimulatedRawOffset};
    std::optional<std::array<double, 3>> zero_bias;
    bool rope_tight = false;
  };
  // Delivery of one finger's status frames: the calls for it, the frames delivered and the
  // thread delivering them now, if any.
  struct StatusDelivery {
    std::uint64_t requested = 0;
    std::uint64_t delivered = 0;
    std::optional<std::thread::id> by;
  };
  void check_index(int index) const;
  std::shared_ptr<const MotorFeed> frames() const;
  void set_rope(std::optional<int> index, bool tight);
  void report_status(int index, bool wait = true);
  void report_periodically(core::WorkerContext& context);
  void stop_reporting();
  void record(KorvathSimCommand command);

  const int num_fingers_;
  const double report_period_;
  mutable std::mutex mutex_;
  std::shared_ptr<const MotorFeed> frames_ = std::make_shared<const MotorFeed>();
  bool connected_ = false;
  std::vector<StatusDelivery> status_deliveries_;
  std::condition_variable delivery_cv_;
  core::WorkerThread reporter_;  // the periodic frames
  std::vector<Finger> fingers_;
  std::map<std::string, std::vector<std::array<double, 3>>> tactile_;
  std::uint64_t next_command_ = 0;
  bool connect_failure_ = false;
  std::optional<std::string> connect_error_;
  std::optional<std::string> zero_bias_error_;
  std::map<std::pair<int, int>, std::optional<double>> reading_overrides_;
  std::shared_ptr<const std::function<void()>> reading_hook_;
  std::deque<KorvathSimCommand> commands_received_;
};

}  // namespace hand::sim
