#pragma once
/// @file
/// The first hand family's motor bus driver `Motor` (module hand.veltrahand.motor).
///
/// A `Motor` opens a serial line that carries the 20-byte motor frames directly, or a CAN FD
/// link through an SLCAN adapter (frames tunnelled in CAN FD frames with identifier 0x7F0 to
/// the motors and 0x7F1 back). It runs two threads:
/// - the send thread takes queued `Command`s one at a time, in queue order, and runs the
///   executor of each command's type, which builds and writes the frames (each frame followed
///   by the pause `send_interval`);
/// - the receive thread reads the transport, reassembles the byte stream into 20-byte frames,
///   decodes them and puts every `Response` on the response queue (a reply owed to a waiting
///   request-and-wait read goes to that read instead, and one that may be such a read's waits
///   until it is known, see the readers), and calls the callbacks registered for the
///   response's type.
///
/// Commands are asynchronous: a public command checks its arguments' types and the connection,
/// queues a `Command` and returns its id ("<operation>_<counter>") at once. Outcomes arrive only
/// as responses: replies decoded from frames, and an `ERROR_RESPONSE` (data "error" and
/// "command_id") for every command whose execution failed on the send thread.
///
/// Lifecycle: created (nothing open) -> `connect()` (transport open, threads running) ->
/// `disconnect()` (threads stopped, transport closed; queues, callbacks and the CAN controller
/// kept) -> `connect()` again ... The destructor disconnects.
///
/// Threads: unless a member says otherwise, public members may be called from any thread.
/// `connect` and `disconnect` are not to be called concurrently with each other, nor from a
/// response callback (they refuse that with `std::logic_error`). A response callback may
/// destroy the driver, though (see `~Motor`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hand/core/blocking_queue.hpp"
#include "hand/core/record.hpp"
#include "hand/core/stop_record.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/motor_codec.hpp"

namespace hand::can_utils::tavisk {
class CANController;
}  // namespace hand::can_utils::tavisk

namespace hand::veltrahand::motor {

/// True when the SLCAN CAN FD transport can be used: the CAN controller (hand::can_utils::tavisk)
/// is available to this library.
bool tavisk_available() noexcept;

/// The SLCAN transport was asked for but the CAN controller is not available.
/// Message: "SLCAN 模式需要 can_utils.tavisk，请确保已安装 hand_can_utils_tavisk".
class ImportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A callable that receives one decoded reply (response callbacks; also the optional
/// `callback` stored in a command, which the driver never calls).
using ResponseCallback = std::function<void(const Response&)>;

/// Handle of one callback registration, returned by `Motor::add_response_callback`.
using CallbackId = std::uint64_t;

/// Opens a serial port (replaceable, e.g. by a test's in-memory port).
using SerialOpener = std::function<std::unique_ptr<platform::SerialPort>(const std::string& device,
                                                                         const platform::SerialConfig& config)>;

/// Map from motor ID to a value, ascending by ID (group broadcasts).
using MotorValueMap = std::map<int, double>;
/// Map from motor ID to enable (true) or disable (false).
using MotorEnableMap = std::map<int, bool>;
/// Telemetry map: motor ID -> telemetry row (see `Motor::_empty_telemetry_row`).
using TelemetryMap = std::map<int, Record>;

/// Construction options of `Motor`, with the driver's defaults. Use designated initialisers:
/// `Motor m({.port = "/dev/ttyUSB0", .send_interval = 0.005});`
struct MotorOptions {
  /// Serial port of the motor bus; on the SLCAN transport the default `slcan_channel`.
  std::string port = "COM4";
  /// Baud rate of the serial line [bit/s] (8N1, no flow control).
  std::uint32_t baudrate = 256000;
  /// true: CAN FD through an SLCAN adapter (needs the CAN controller, see `tavisk_available`).
  bool use_slcan = false;
  /// SLCAN adapter's serial port; empty: `port`.
  std::optional<std::string> slcan_channel = std::nullopt;
  std::uint32_t slcan_tty_baudrate = 921600;          ///< adapter's serial speed [bit/s]
  std::uint32_t slcan_arbitration_bitrate = 1000000;  ///< CAN nominal bit rate [bit/s]
  std::uint32_t slcan_data_bitrate = 2000000;         ///< CAN FD data-phase bit rate [bit/s]
  /// SLCAN backend of the CAN controller: "native" (the maker's library) or "protocol"/"proto"
  /// (the library's own SLCAN protocol driver).
  std::string slcan_backend = "native";
  /// Pause after every frame written [s]; 0 or less: none. Stored unchanged.
  double send_interval = 0.003;
  /// Size limit of the receive buffer [bytes]; raised to 256 when smaller.
  std::int64_t max_receive_buffer_size = 1024;
  /// Period of the receive buffer's resynchronisation [s]; 0 or less turns it off.
  double receive_buffer_trim_interval = 5.0;
  /// Leading bytes of left-over data shown in a debug line; raised to 8 when smaller.
  std::int64_t receive_buffer_debug_preview = 64;
  /// Number of motors, IDs 1 .. motor_count. Not validated.
  int motor_count = 15;
  /// Guard bytes of the reboot and flash-write requests (defaults are placeholders; see
  /// `MotorProtocol::REBOOT_KEY_0`). Set them to the values the motor firmware expects.
  ConfigGuardBytes guard_bytes = {};
  /// How the serial transport opens its port; empty: `hand::platform::open_serial_port`.
  SerialOpener serial_opener = {};
};

/// Queue of commands waiting for the send thread (unbounded, thread-safe, FIFO).
/// Besides the FIFO end it has a priority end (`put_front`, `put_stop`) for the emergency
/// stop, and a waiting `get` can be woken at once (`interrupt`) when the send thread is asked
/// to stop.
class CommandQueue {
 public:
  /// Appends a command at the back; never blocks.
  void put(Command command);
  /// Puts a command in front of every waiting command (it is taken next).
  void put_front(Command command);
  /// Puts an emergency stop in front of every waiting command, as `put_front`, and marks it
  /// pending (`stop_pending`) until it is taken or removed.
  void put_stop(Command command);
  /// An emergency stop put with `put_stop` is waiting.
  bool stop_pending() const;
  /// An emergency stop put with `put_stop` is waiting, or the last one that `get` or
  /// `get_stop` took has not been reported done (`stop_done`) yet: a stop whose frame may
  /// still be written.
  bool stop_outstanding() const;
  /// The taker reports that the command it took last is done (run, reported, or put back
  /// with `put_stop`); true when it was an emergency stop put with `put_stop`.
  bool stop_done();
  /// Takes the oldest command, waiting up to `timeout`; empty when none came in time or when
  /// an `interrupt()` came that no `get` has answered yet (also one made before this call).
  std::optional<Command> get(std::chrono::steady_clock::duration timeout);
  /// Takes the emergency stop put with `put_stop` nearest the front, leaving every other
  /// command where it is, waiting up to `timeout`; empty as `get`.
  std::optional<Command> get_stop(std::chrono::steady_clock::duration timeout);
  /// Takes the oldest command without waiting; empty when there is none.
  std::optional<Command> try_get();
  std::size_t size() const;  ///< commands waiting now
  bool empty() const;        ///< no command waiting now
  void clear();              ///< drops every waiting command
  /// Removes and returns, in queue order, every waiting command for which `pred` is true.
  std::vector<Command> take_if(const std::function<bool(const Command&)>& pred);
  /// Makes the `get` that waits now return empty at once; when none waits, the next `get`
  /// returns empty at once instead (a stop request is never lost). Meant for one taker.
  void interrupt();

 private:
  struct Entry {
    Command command;
    bool stop = false;  // put with `put_stop`
  };
  Command take_front_locked();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Entry> items_;
  std::size_t stops_ = 0;         // entries with `stop` set
  bool stop_taken_ = false;       // `get`/`get_stop` took a stop that is not done yet
  std::uint64_t interrupts_ = 0;  // interrupts not yet answered by a `get`
};

namespace detail {
/// What runs on the driver's threads, in one object: the transport (serial line or CAN FD
/// tunnel, chosen at construction), both queues, the send and receive threads, the write lock,
/// the receive buffer and the response callbacks. The driver owns it; its threads co-own it,
/// so a worker that outlives its driver (one destroyed from its own response callback) still
/// has it.
class MotorRuntime;
}  // namespace detail

/// The first family's motor bus driver. See the file comment for the threads and lifecycle.
///
/// Errors: operations that queue commands or write frames throw `std::runtime_error`
/// "未连接到电机控制系统" when the driver is not connected. Failures while a command executes
/// (invalid IDs or values, a lost link) are logged and reported as `ERROR_RESPONSE`s.
///
/// Copying and moving are deleted: the send thread runs this driver's executors.
///
/// A command that the send thread has begun is cut off, before its next frame, by an
/// emergency stop (`emergency_stop` with `stop_signal`) and by the end of its connection
/// (`disconnect`, destruction); it is then reported as an `ERROR_RESPONSE` whose "error" is
/// "急停已中止该命令" (an emergency stop is waiting) or "断开连接已中止该命令" (the
/// connection ended), with its "command_id". Frames it had written stay written. An emergency
/// stop itself is never lost that way (see `disconnect`): one whose disable frame did not go
/// out goes back in front of the queue, unreported, as the first frame of the next connection.
///
/// Derived classes: the worker threads never call a virtual member (the send thread runs only
/// the driver's own executors, the receive thread the receive path and the response
/// callbacks); the overridable members run on their callers' threads. A response callback may
/// use the derived object while it is being destroyed, so a derived class calls `_shutdown()`
/// first in its destructor: the threads stop, and a callback under way is waited out, before
/// any member of the derived part goes away.
///
/// Destruction: no other thread may be inside a call on the driver (a read waiting for its
/// reply, a command being queued) while it is destroyed; such a call would use the destroyed
/// driver. Only the driver's own response callbacks are waited out (see `~Motor`).
class Motor : public MotorProtocol {
 public:
  // ===================================================================================
  // Construction and connection (motor_core.cpp)
  // ===================================================================================

  /// Builds the driver; opens nothing. Logs at info level
  /// "Motor 初始化 - 发送间隔: 0.003s (3.00ms)" (the send interval in seconds, then in ms).
  /// With `use_slcan` it builds the CAN controller (SLCAN box, CAN FD mode, adapter feedback
  /// off) at once, without connecting it.
  /// @throw ImportError `use_slcan` while the CAN controller is not part of this build.
  /// @throw any error of the CAN controller's constructor, unchanged (e.g. native SLCAN
  ///        library not found).
  explicit Motor(MotorOptions options = {});

  /// Stops and joins the worker threads and closes the transport (as `disconnect`, errors
  /// logged, never thrown): an emergency stop given just before is written first, within the
  /// bound that `disconnect` gives, so a program may end right after `emergency_stop`. A
  /// response callback under way on the receive thread is waited out, however long it runs.
  /// May run inside one of the driver's own response callbacks: the other worker is stopped and
  /// joined, and the receive thread that runs the callback ends when the callback returns,
  /// without touching the destroyed driver (the rest of its pass is dropped).
  virtual ~Motor();

  Motor(const Motor&) = delete;
  Motor& operator=(const Motor&) = delete;
  Motor(Motor&&) = delete;
  Motor& operator=(Motor&&) = delete;

  /// Opens the transport, empties the receive buffer and starts the send and receive threads.
  /// A driver that is connected (or still has threads) is first disconnected fully.
  /// The new connection starts from an empty input: what the transport holds from before (bytes
  /// waiting in the serial port, frames waiting in the CAN controller, e.g. replies that a
  /// receive thread parked in a callback across `disconnect`/`connect` left unread) is
  /// discarded with the receive buffer, so no reply of an earlier connection is read on it.
  /// Serial: opens `port` at `baudrate`, 8N1, read time-out 0.05 s; a frame's write ends
  /// within 0.21 s (three attempts with a write time-out of 0.05 s each, 0.02 s and 0.04 s
  /// apart).
  /// SLCAN: connects the CAN controller (the same one on every `connect`).
  /// @return true on success; false on failure, after logging at info level
  ///         "SLCAN 连接失败: <error>" (CAN controller refused) or "连接失败: <error>" (anything
  ///         else). A failed attempt leaves nothing open: threads stopped, port closed,
  ///         `connected()` false.
  /// @throw std::logic_error when called from one of the driver's own threads.
  bool connect();

  /// Writes a pending emergency stop, then stops the worker threads (each given up to 1 s; both
  /// stop within milliseconds unless a response callback is stuck or a frame write hangs), then
  /// closes the transport. Logs "通信线程已停止"; an error of the CAN controller's `close` is
  /// logged at warning level "关闭 SLCAN 连接时出错: <error>".
  ///
  /// An emergency stop whose disable frame has not gone out yet (queued, or being written) is
  /// written first, and nothing queued behind it: `disconnect` waits until the frame went out or
  /// its write failed, also when the transport's last read failed (the line may still take a
  /// write). The send thread's writes, its waits for a processor and the waiting thread's own
  /// hold-ups do not count; the wait gives up after 3 s besides those. Without such a stop it
  /// waits for nothing. One that still did not go out stays in front of the queue and is the
  /// first frame of the next connection.
  ///
  /// The running command is cut off before its next frame (also in the middle of a paced sweep)
  /// and reported as an `ERROR_RESPONSE` "断开连接已中止该命令" with its id; nothing of it is
  /// written after `disconnect` returns, on this connection or a later one. Commands still
  /// waiting stay queued and run in order after the next `connect`, except the steps of
  /// multi-step motions, which are dropped unsent (see `Motion`). Afterwards `connected()` is false and the serial port
  /// released, also when closing fails; queued responses, callbacks, the receive buffer and the CAN controller are
  /// kept. A receive thread stuck in a response callback delivers nothing more once it returns.
  ///
  /// To know that the commands before a `disconnect` went out, end them with a request-and-wait
  /// read, e.g. `get_motor_status(1, true, 1.0)`: the send thread runs commands in queue order,
  /// so a reply (a record with "motor_id") shows that every command queued before it was
  /// written. Without a motor that answers there is no such confirmation: the `callback` stored
  /// with a command is never called, and `get_queue_status()` shows an empty queue while the
  /// last command may still be running.
  /// @throw platform::SerialError closing the serial port failed (state already cleared).
  /// @throw std::logic_error when called from one of the driver's own threads.
  void disconnect();

  // -- read-only state -------------------------------------------------------------------
  /// A transport is open and the driver accepts commands.
  bool connected() const noexcept;
  const std::string& port() const noexcept { return options_.port; }
  std::uint32_t baudrate() const noexcept { return options_.baudrate; }
  bool use_slcan() const noexcept { return options_.use_slcan; }
  /// SLCAN adapter's serial port (the `port` when not given).
  const std::string& slcan_channel() const noexcept { return slcan_channel_; }
  std::uint32_t slcan_tty_baudrate() const noexcept { return options_.slcan_tty_baudrate; }
  std::uint32_t slcan_arbitration_bitrate() const noexcept { return options_.slcan_arbitration_bitrate; }
  std::uint32_t slcan_data_bitrate() const noexcept { return options_.slcan_data_bitrate; }
  const std::string& slcan_backend() const noexcept { return options_.slcan_backend; }
  /// Pause after every frame [s].
  double send_interval() const noexcept { return options_.send_interval; }
  /// Number of motors (IDs 1 .. motor_count).
  int motor_count() const noexcept { return options_.motor_count; }
  /// Guard bytes written into reboot and flash-write payloads.
  const ConfigGuardBytes& guard_bytes() const noexcept { return options_.guard_bytes; }
  /// The running number of the next command id.
  std::uint64_t command_counter() const noexcept { return command_counter_.load(); }
  /// The worker threads run.
  bool running() const noexcept;

  // ===================================================================================
  // Public motion and enable commands (motor_commands.cpp)
  // All queue one command and return its id "<name>_<counter>"; values are checked when the
  // command executes on the send thread (failure: ERROR_RESPONSE). `callback` is stored in
  // the command and never called. All throw std::runtime_error "未连接到电机控制系统" when
  // not connected.
  // The disabling ones and the emergency stop end the hand controllers' multi-step motions
  // (see `Motion`).
  // ===================================================================================

  /// Enables (or disables) one motor (1 .. motor_count).
  std::string enable_motor(int motor_id, bool enable = true, ResponseCallback callback = {});
  /// Enables (or disables) all motors with one enable-all request (CAN id 0xB1).
  std::string enable_all_motors(bool enable = true, ResponseCallback callback = {});
  /// Sets the enable states of several motors (1 .. 16) with one enable-states group frame.
  /// The frame carries a slot for every motor: a motor the map does not name gets 0 in its
  /// slot, neither enable (1) nor disable (2); the simulated bus leaves such a motor as it is.
  std::string enable_motors_broadcast(const MotorEnableMap& enable_states, ResponseCallback callback = {});
  /// Enables (or disables) every motor with one enable-states group frame.
  std::string enable_all_motors_broadcast(bool enable = true, ResponseCallback callback = {});
  /// Disables every motor (when `stop_signal`), ahead of the commands already queued.
  /// Queued commands that would enable a motor again are withdrawn, so nothing queued before
  /// the stop can re-enable the hand behind it; each one gets an `ERROR_RESPONSE` with the
  /// text "急停已取消该使能命令" and its command id. Other queued commands still run (motions
  /// then reach disabled motors), except the steps of the hand controllers' multi-step
  /// motions, which the stop ends (see `Motion`).
  /// A command that is running when the stop is given (a status or angle sweep, the two
  /// frames of a group broadcast, ...) writes none of its remaining frames: it is abandoned
  /// before its next frame and reported as an `ERROR_RESPONSE` with the text
  /// "急停已中止该命令" and its command id; the pause after the frame in flight is cut short.
  /// The disable frame therefore leaves within about one frame's write time, whatever the
  /// `send_interval`.
  std::string emergency_stop(bool stop_signal = true, ResponseCallback callback = {});
  /// Moves one motor to `angle` [rad] at `speed` (fraction of full speed, 0 .. 1).
  virtual std::string set_motor_angle(int motor_id, double angle, double speed = 0.5, ResponseCallback callback = {});
  /// Jogs one motor: `direction` 0 stop, 1 clockwise, 2 counter-clockwise.
  virtual std::string jog_motor(int motor_id, int direction, ResponseCallback callback = {});
  /// Sets the target angles [deg] of several motors (1 .. 16) with two group frames
  /// (motors 1-8, then 9-16; both are always sent). The frames carry a slot for every motor:
  /// a motor that the map does not name gets 0, i.e. it is sent to 0 degrees.
  virtual std::string set_motor_angles_broadcast(const MotorValueMap& angles, ResponseCallback callback = {});
  /// Sets the speeds [percent, 0 .. 100] of several motors with two group frames; a motor
  /// that the map does not name gets speed 0.
  virtual std::string set_motor_speeds_broadcast(const MotorValueMap& speeds, ResponseCallback callback = {});
  /// Sets the currents [mA, whole numbers 0 .. 3000] of several motors with two group frames;
  /// a motor that the map does not name gets current 0.
  virtual std::string set_motor_currents_broadcast(const MotorValueMap& currents, ResponseCallback callback = {});

  // ===================================================================================
  // Configuration commands (motor_readers.cpp)
  // Common form: `device_id` empty or 0 -> TARGET_DEVICE_ID (1); 255 addresses all motors.
  // Order of checks: connected ("未连接到电机控制系统", std::runtime_error), the value given
  // ("<name>参数不能为空", std::invalid_argument), its range (std::invalid_argument); then
  // the id "<operation>_<counter>" is formed and the command queued. Field overflow (e.g. a
  // device id above 255) is reported by the executor as an ERROR_RESPONSE.
  // ===================================================================================

  /// Queues an information-01 read (state, error code, version, temperature, angle, voltage).
  std::string config_get_info_01(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Queues an information-02 read (currents, speed, angle).
  std::string config_get_info_02(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Queues an information-03 read (position and speed loop gains).
  std::string config_get_info_03(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Queues an information-04 read (maximum and protection currents).
  std::string config_get_info_04(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Queues an information-05 read (level-1 protection and recovery).
  std::string config_get_info_05(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Queues an information-06 read (burst cool-down and burst time).
  std::string config_get_info_06(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});

  /// Asks the motor to reboot.
  std::string config_reboot(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Makes the output's present angle the motor's zero position.
  virtual std::string config_update_fin_zero(std::optional<std::int64_t> device_id = std::nullopt,
                                             ResponseCallback callback = {});
  /// Updates the motor's encoder zero position.
  std::string config_update_enc_zero(std::optional<std::int64_t> device_id = std::nullopt,
                                     ResponseCallback callback = {});
  /// Writes the motor's parameters to flash.
  std::string config_write_flash(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Reads the motor's parameters from flash.
  std::string config_read_flash(std::optional<std::int64_t> device_id = std::nullopt, ResponseCallback callback = {});
  /// Gives the motor a new device id, 1 .. 254 ("new_id参数不能为空", "设备ID必须在1-254范围内").
  std::string config_set_id(std::optional<std::int64_t> device_id = std::nullopt,
                            std::optional<std::int64_t> new_id = std::nullopt, ResponseCallback callback = {});
  /// Switches the motor's baud-rate level, 0 .. 4 ("波特率等级必须在0-4范围内").
  std::string config_baud_rate(std::optional<std::int64_t> device_id = std::nullopt,
                               std::optional<std::int64_t> baud_level = std::nullopt, ResponseCallback callback = {});
  /// Sets the position smoothing level, 0 .. 5 ("位置平滑等级必须在0-5范围内").
  std::string config_pos_lpf_lv(std::optional<std::int64_t> device_id = std::nullopt,
                                std::optional<std::int64_t> level = std::nullopt, ResponseCallback callback = {});
  /// Position loop proportional gain.
  std::string config_set_pos_kp(std::optional<std::int64_t> device_id = std::nullopt,
                                std::optional<std::int64_t> kp = std::nullopt, ResponseCallback callback = {});
  /// Position loop derivative gain.
  std::string config_set_pos_kd(std::optional<std::int64_t> device_id = std::nullopt,
                                std::optional<std::int64_t> kd = std::nullopt, ResponseCallback callback = {});
  /// Speed loop proportional gain.
  std::string config_set_spd_kp(std::optional<std::int64_t> device_id = std::nullopt,
                                std::optional<std::int64_t> kp = std::nullopt, ResponseCallback callback = {});
  /// Speed loop integral gain.
  std::string config_set_spd_ki(std::optional<std::int64_t> device_id = std::nullopt,
                                std::optional<std::int64_t> ki = std::nullopt, ResponseCallback callback = {});
  /// Maximum current [raw; 32767 = 5.625 A].
  std::string config_max_cur(std::optional<std::int64_t> device_id = std::nullopt,
                             std::optional<std::int64_t> max_cur = std::nullopt, ResponseCallback callback = {});
  /// Protection current limit [raw; 32767 = 5.625 A].
  std::string config_protect_cur_limit(std::optional<std::int64_t> device_id = std::nullopt,
                                       std::optional<std::int64_t> limit_cur = std::nullopt,
                                       ResponseCallback callback = {});
  /// Level-1 protection current [raw; 32767 = 5.625 A].
  std::string config_protect_cur_lv1(std::optional<std::int64_t> device_id = std::nullopt,
                                     std::optional<std::int64_t> lv1_cur = std::nullopt,
                                     ResponseCallback callback = {});
  /// Delay of the level-1 current protection [ms].
  std::string config_cur_lv1_delay(std::optional<std::int64_t> device_id = std::nullopt,
                                   std::optional<std::int64_t> delay = std::nullopt, ResponseCallback callback = {});
  /// Recovery current [raw; 32767 = 5.625 A].
  std::string config_recv_cur(std::optional<std::int64_t> device_id = std::nullopt,
                              std::optional<std::int64_t> recv_cur = std::nullopt, ResponseCallback callback = {});
  /// Current recovery window [ms].
  std::string config_cur_recv_win(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> window = std::nullopt, ResponseCallback callback = {});
  /// Burst cool-down time [steps of 25 ms, 0 .. 255].
  std::string config_cold_time(std::optional<std::int64_t> device_id = std::nullopt,
                               std::optional<std::int64_t> cold_time = std::nullopt, ResponseCallback callback = {});
  /// Burst time [steps of 25 ms, 0 .. 255].
  std::string config_plus_time(std::optional<std::int64_t> device_id = std::nullopt,
                               std::optional<std::int64_t> plus_time = std::nullopt, ResponseCallback callback = {});
  /// Switches the control mode: CONFIG_MODE_NONE (0), CONFIG_MODE_SPD (1) or CONFIG_MODE_POS (2)
  /// ("mode参数不能为空", "无效的控制模式").
  std::string config_ctrl_mode_sw(std::optional<std::int64_t> device_id = std::nullopt,
                                  std::optional<std::int64_t> mode = std::nullopt, ResponseCallback callback = {});

  // ===================================================================================
  // Readers (motor_readers.cpp). They run on the caller's thread, queue their requests and
  // wait for the replies; none throws for a missing link or a silent motor (they return the
  // documented defaults). Budgets in seconds. README.md ("Motor reads") gives the rules in full.
  // Request-and-wait reads (sync = true, and `_get_config_info_02_sync`) get the reply to
  // their own request or none, from any number of threads at once, and never take or drop a
  // reply another reader waits for: the driver records the reply each information request is
  // owed as it is written, and hands a reply to a read only when every way of matching the
  // replies with the requests (a motor answers the requests of one kind in order, at most once
  // each, within the request's reply window) gives it to that read's request. Their budget runs
  // from the moment the send thread begins the request. Pauses of the driver's own receive
  // thread never hand a read another request's reply. Beyond what the driver can see: a reply
  // later than its window, a copy of a reply, and a reply held below the driver when its window
  // ends (by the kernel's tty layer or, over CAN FD, by the SLCAN adapter driver's receive
  // thread, which a loaded machine stalls like any thread); such a reply may be taken for a
  // later request's. A late reply to a read that gave up goes to the response queue.
  // Queue-scan reads (sync = false) queue their request and take status replies of their motors
  // off the response queue, which may be older than their request (e.g. one that came too late
  // for an earlier read). A one-motor scan looks every 10 ms; the first pass that finds replies
  // of its motor returns the newest of them and removes them all. An all-motor scan keeps the
  // first reply of each motor. Responses they do not take go back to the queue, in order.
  // From a response callback (on the receive thread, which alone delivers replies): a
  // request-and-wait read sends its request and returns no reply at once; a queue-scan read
  // returns replies already queued, or holds the receive thread (and every reply behind it)
  // for its whole budget unless it ends early (a one-motor scan once it finds a reply of its
  // motor, the all-motor angle scan once it has every motor; never the all-motor status scan).
  // Once the transport's reads fail (the receive thread logs "接收线程错误: ...", on SLCAN
  // "接收线程错误: CAN bus is not connected" once the adapter vanished), a reader stops waiting
  // at once and returns what a time-out gives, until a read succeeds again or the next
  // `connect`; a request-and-wait read returns at once also when the connection ends.
  // A motor status record is a Record with, in this order, "motor_id", "online", "fsm_state",
  // "error_code", "soft_version", "temp" [degC], "angle" [deg or null], "bus_voltage" [V];
  // the offline default lacks "motor_id" and "soft_version".
  // ===================================================================================

  // The three readers below are virtual, and their default time-outs come from virtual
  // members (`_default_*_timeout`), so that a hand controller that chooses other defaults gets
  // them whichever type its caller holds (a `Motor&` included): C++ binds default arguments
  // statically, so they are not written as default arguments of the virtual members.

  /// Status record of one motor: a fresh request-and-wait read when `sync`, else a queued
  /// request and a scan of the response queue for `timeout` seconds (which may find an
  /// earlier reply of the motor, see above).
  virtual Record get_motor_status(int motor_id, bool sync, double timeout);
  /// As above with `timeout` = `_default_motor_status_timeout()` (1.0 s for a `Motor`).
  Record get_motor_status(int motor_id, bool sync = false) {
    return get_motor_status(motor_id, sync, _default_motor_status_timeout());
  }
  /// Output angle of one motor [deg], or empty when no reply came. Without `sync`, the angle
  /// may come from an earlier reply of the motor still on the queue (see above).
  virtual std::optional<double> get_motor_angle(int motor_id, bool sync, double timeout);
  /// As above with `timeout` = `_default_motor_angle_timeout()` (0.2 s for a `Motor`).
  std::optional<double> get_motor_angle(int motor_id, bool sync = false) {
    return get_motor_angle(motor_id, sync, _default_motor_angle_timeout());
  }
  /// Online flag of every motor 1 .. motor_count. Without `sync`, a motor's flag may come
  /// from an earlier reply still on the queue (see above). With `sync`, one request-and-wait
  /// read per motor, one after the other, each with the budget divided by the number of motors
  /// (`timeout` / `motor_count()`: 0.2 s over 15 motors gives each about 13 ms, so a reply
  /// 20 ms late leaves that motor offline); give it a `timeout` that covers every motor.
  virtual std::map<int, bool> get_all_motor_status(bool sync, double timeout);
  /// As above with `timeout` = `_default_all_motor_status_timeout()` (0.5 s for a `Motor`).
  std::map<int, bool> get_all_motor_status(bool sync = false) {
    return get_all_motor_status(sync, _default_all_motor_status_timeout());
  }
  /// Angle [deg] (or empty) of every motor 1 .. motor_count. Without `sync`, a motor's angle
  /// may come from an earlier reply still on the queue (see above). With `sync`, one
  /// request-and-wait read per motor, one after the other, each with the budget divided by the
  /// number of motors (`timeout` / `motor_count()`), as `get_all_motor_status` does.
  std::map<int, std::optional<double>> get_all_motor_angle(bool sync = false, double timeout = 0.5,
                                                           bool use_broadcast = false);
  /// Telemetry row of every motor 1 .. motor_count (information-02 reads); the row of a motor
  /// that did not answer is empty. With `use_broadcast` (one request to every motor), or
  /// without `sync` (one queued request per motor), it empties the response queue, queues its
  /// requests and takes every response off the queue until each motor has answered or its
  /// budget has passed (`total_timeout`, else `timeout_per_motor` per motor, at least 0.8 s with
  /// `use_broadcast` and 0.5 s without), dropping every response that is not an information-02
  /// reply (a queue scan on another thread meanwhile loses its replies). With `sync` and without
  /// `use_broadcast`: `_get_config_info_02_sync` per motor, one after the other; the response
  /// queue is left alone.
  virtual TelemetryMap get_all_motors_angle_speed_current(bool sync = true, double timeout_per_motor = 0.2,
                                                          std::optional<double> total_timeout = std::nullopt,
                                                          bool use_broadcast = false);
  /// Information-02 reply data of one motor (currents, speed, angle; the record that
  /// `_telemetry_from_info02_data` turns into a telemetry row), or empty when the motor did
  /// not answer within `timeout` seconds or the driver is not connected. A request-and-wait
  /// read: queues the request with the id "get_config_info_02_sync_<counter+1>", and from the
  /// moment the send thread begins it waits up to `timeout` for the reply to that request
  /// (see above); the response queue is left alone.
  virtual std::optional<Record> _get_config_info_02_sync(std::int64_t device_id, double timeout = 0.2);

  // ===================================================================================
  // Receive buffer control (motor_core.cpp; the work in motor_receive.cpp)
  // ===================================================================================

  /// Empties the receive buffer; logs at info level "接收缓冲区已清空".
  void clear_receive_buffer();
  /// Record {"receive_buffer_size", "max_receive_buffer_size", "receive_buffer_trim_interval",
  /// "command_queue_size", "response_queue_size"} (sizes in bytes / entries, interval in s).
  Record get_buffer_status() const;
  /// Changes the buffer settings; an empty argument leaves its setting unchanged.
  /// `max_size` is raised to 256, `debug_preview_bytes` to 8; `trim_interval_sec` <= 0 turns the
  /// resynchronisation off. Takes effect at the next reassembly pass. Logs nothing.
  /// @throw std::invalid_argument a non-finite `trim_interval_sec`.
  void configure_receive_buffer(std::optional<std::int64_t> max_size = std::nullopt,
                                std::optional<double> trim_interval_sec = std::nullopt,
                                std::optional<std::int64_t> debug_preview_bytes = std::nullopt);

  // ===================================================================================
  // Response queue and callbacks (motor_core.cpp; the work in motor_receive.cpp)
  // ===================================================================================

  /// Registers `callback` for responses of `type` decoded from received frames (never for the
  /// ERROR_RESPONSE of a failed command). Callbacks run on the receive thread, after the
  /// response was queued or handed over, in registration order, without any driver lock held: they may call
  /// any member except `connect`/`disconnect` (a callback may destroy the driver, see
  /// `~Motor`). An exception from a callback is logged at info level "响应回调错误: <error>"
  /// and the next callback runs. Keep them short: while one runs the receive thread reads
  /// nothing. Callbacks run one at a time, also across `disconnect`/`connect`: a receive thread
  /// left running by a `disconnect` (its callback did not return within the stop's 1 s)
  /// delivers nothing more after that callback, and the next connection's receive thread
  /// starts reading only once it has ended. A callback registered while the callbacks are
  /// being called for a response is first called for the next one. Registering the same
  /// callable twice gives two registrations (two calls per response).
  /// @return the handle to pass to `remove_response_callback`.
  CallbackId add_response_callback(ResponseType type, ResponseCallback callback);
  /// Removes one registration; an unknown handle, or one registered for another type, is
  /// silently ignored. Once it has returned, the callback is not called again: a call of it
  /// under way on the receive thread is waited out, and the callbacks being called for a
  /// response skip it if they have not reached it yet. From within the callback itself (it
  /// removes itself) the call under way is not waited for. Do not remove a callback while
  /// holding a lock that the callback takes: the two would wait for each other.
  /// @return true when a registration was removed.
  bool remove_response_callback(ResponseType type, CallbackId id);
  /// Takes the oldest response, waiting up to `timeout` [s] (0: only one already waiting);
  /// empty when none came in time.
  /// @throw std::invalid_argument "'timeout' must be a non-negative number" for a negative or
  ///        NaN `timeout`.
  std::optional<Response> get_response(double timeout = 1.0);
  /// Discards every queued response.
  void clear_response_queue();
  /// Record {"command_queue_size", "response_queue_size", "receive_buffer_size"}: momentary
  /// sizes; takes no lock that a callback could hold.
  Record get_queue_status() const;

 protected:
  /// Default time-outs [s] of the readers called without one (see above).
  virtual double _default_motor_status_timeout() const { return 1.0; }
  virtual double _default_motor_angle_timeout() const { return 0.2; }
  virtual double _default_all_motor_status_timeout() const { return 0.5; }

  // ===================================================================================
  // Multi-step motions of hand controllers (motor_core.cpp; the work in motor_runtime.cpp)
  // ===================================================================================

  /// One multi-step motion of a hand controller (an interpolation, a gesture) that the stops
  /// end: an emergency stop (`emergency_stop` with `stop_signal`), `disconnect` (and
  /// destruction), disabling every motor (`enable_all_motors(false)`,
  /// `enable_all_motors_broadcast(false)`), and disabling one of the motors the motion drives
  /// (`enable_motor(id, false)`, a false entry of `enable_motors_broadcast`). The driver
  /// records each of them when it is called, before it queues its command; enabling records
  /// nothing. A motion counts only the stops recorded after `_begin_motion` and looks at them
  /// between its steps: once one came it queues no further step and returns. Its steps still
  /// waiting in the command queue then are dropped unsent when the send thread reaches them,
  /// so none of its frames follows the stop's frame on the wire (the emergency stop goes ahead
  /// of them) or reaches the next connection, and a later enable moves nothing by itself.
  /// Dropped steps are neither logged nor reported. Used on the thread that runs the motion;
  /// the driver must outlive it.
  class Motion {
   public:
    /// Adds a motor that the motion drives: disabling it ends the motion.
    void drive(int motor_id) { motors_.push_back(motor_id); }
    /// A stop that ends this motion was recorded since it began.
    bool stopped() const;
    /// The pause between two steps: waits `seconds` (NaN or <= 0: not at all), ending at once
    /// at a stop that ends the motion. True when such a stop came (before the call included).
    bool pause(double seconds) const;
    /// Queues one step: runs `queue`, which queues the step's commands on this thread, unless
    /// a stop ended the motion (then false and nothing runs). The check and the queuing are
    /// one step with respect to the recording of a stop (under one guard, which `queue` may
    /// take again, e.g. to stop the hand): no step is queued after a stop was recorded.
    /// Every command `queue` queues is marked as a step of this motion (see the class comment).
    bool step(const std::function<void()>& queue) const;

   private:
    friend class Motor;
    Motion(std::shared_ptr<detail::MotorRuntime> runtime, core::StopRecord::Mark mark)
        : runtime_(std::move(runtime)), mark_(mark) {}
    std::shared_ptr<detail::MotorRuntime> runtime_;
    core::StopRecord::Mark mark_;
    std::vector<int> motors_;
  };

  /// Begins a motion before its first step (see `Motion`): the stops recorded from now on end
  /// it once it drives the motors they concern (`Motion::drive`); a stop of everything ends it
  /// whatever it drives.
  Motion _begin_motion() const;

  // ===================================================================================
  // Command producers' helpers (motor_core.cpp)
  // ===================================================================================

  /// Throws std::runtime_error "未连接到电机控制系统" when not connected.
  void _require_connected() const;
  /// "<name>_<counter>" with the counter's value before this call; the counter grows by 1.
  /// Atomic: ids are unique under concurrent callers.
  std::string _next_command_id(std::string_view name);
  /// "<tag>_<counter>" with the counter's value after adding 1 (telemetry reads).
  std::string _next_tagged_command_id(std::string_view tag);
  /// Builds a Command (wall-clock timestamp) and puts it at the back of the command queue
  /// (marked as a motion's step when queued inside `Motion::step`).
  void _queue_command(std::string id, CommandType type, Record data, ResponseCallback callback = {});
  /// Puts an ERROR_RESPONSE {"error", "command_id"} on the response queue (no callback runs).
  void _put_error_response(std::string_view error, std::string_view command_id);

  // ===================================================================================
  // Worker threads and transport (motor_core.cpp; the work in motor_runtime.cpp, motor_send.cpp)
  // ===================================================================================

  /// Starts the send and receive threads unless they run; logs "通信线程已启动". A new thread
  /// begins its work only after a thread of the same kind left from an earlier connection has
  /// ended, so frames and callbacks never come from two threads at once.
  void _start_communication_threads();
  /// Asks both threads to stop, wakes them (pauses end, a frame being written is finished, the
  /// running command is cut off before its next frame) and waits up to 1 s for each; logs
  /// "通信线程已停止". A thread that does not end in time (a stuck callback) is joined later
  /// (next stop or destruction); it writes and delivers nothing more.
  void _stop_communication_threads();
  /// What the destructor does first: stops and joins both worker threads and closes the
  /// transport, as `~Motor` describes. A class derived from `Motor` calls it first in its
  /// destructor (see the class comment); the destructor of `Motor` then finds nothing left
  /// to stop.
  void _shutdown() noexcept;
  /// Body of the send thread: takes commands and runs `_execute_command` on each.
  void _send_worker(std::uint64_t generation);
  /// Body of the receive thread: reads the transport, appends to the buffer, runs a pass.
  void _receive_worker(std::uint64_t generation);

  /// Writes one 20-byte frame (serial: up to three attempts, discarding pending output before
  /// each; a discard that fails does not end the attempts; SLCAN: one CAN FD frame 0x7F0,
  /// bit-rate switch on), logs it at debug level "发送数据: 55 AA ...", then pauses
  /// `send_interval` while holding the write lock. The pause ends as `_precise_sleep`'s does,
  /// also for a stop of the threads requested at any moment after the write began (while a
  /// slow write was still under way included). On the send thread, a command that is cut off
  /// (see the class comment) writes nothing more from here.
  /// @throw std::runtime_error "未连接到电机控制系统" (not connected; nothing logged) or
  ///        "发送数据失败: <last write error>" (write failed; no pause).
  void _send_raw(std::span<const std::uint8_t> frame);
  /// Pauses `duration` seconds: <= 0 none; < 1 ms a busy wait on the steady clock; otherwise a
  /// sleep that ends early when the communication threads are asked to stop or when an
  /// emergency stop is waiting in the command queue (so it never waits behind a pause).
  void _precise_sleep(double duration);

  // ===================================================================================
  // Receive path (motor_core.cpp; the work in motor_runtime.cpp, motor_receive.cpp)
  // ===================================================================================

  /// Appends received bytes to the buffer (one arrival) and runs one reassembly pass.
  void _on_bytes_received(std::span<const std::uint8_t> data);
  /// One reassembly pass: cuts whole frames out of the buffer (keeping a split head, skipping
  /// noise), then decodes them, queues the responses and calls the callbacks.
  void _process_receive_buffer();
  /// Periodic resynchronisation; buffer lock held.
  void _receive_buffer_periodic_resync_locked();
  /// Size limit; buffer lock held.
  void _receive_buffer_enforce_max_locked();
  /// Queues one response and calls its callbacks (receive thread). A receive thread whose
  /// connection has ended (also during this call, through a callback) queues and calls
  /// nothing more.
  void _dispatch_response(const Response& response);

  // ===================================================================================
  // Dispatcher and executors (motor_commands.cpp; send thread only)
  // ===================================================================================

  /// Runs the executor of `command.type`; logs "执行命令: <type>"; a failure is logged
  /// "执行命令失败: <error>" and becomes an ERROR_RESPONSE. A command cut off on the send
  /// thread (see the class comment) is logged at warning level "急停已中止该命令: <id>" or
  /// "断开连接已中止该命令: <id>" and becomes an ERROR_RESPONSE with that text.
  /// The send thread runs it: neither it nor an executor is virtual or calls a virtual member
  /// (see the class comment).
  void _execute_command(const Command& command);
  void _execute_enable_motor(const Command& command);
  void _execute_enable_all_motors(const Command& command);
  void _execute_set_motor_angle(const Command& command);
  void _execute_jog_motor(const Command& command);
  void _execute_emergency_stop(const Command& command);
  void _execute_get_motor_status(const Command& command);
  void _execute_get_motor_angle(const Command& command);
  void _execute_get_all_motor_status(const Command& command);
  void _execute_get_all_motor_angle(const Command& command);
  void _execute_enable_motors_broadcast(const Command& command);
  void _execute_enable_all_motors_broadcast(const Command& command);
  void _execute_set_motor_angles_broadcast(const Command& command);
  void _execute_set_motor_speeds_broadcast(const Command& command);
  void _execute_set_motor_currents_broadcast(const Command& command);
  /// Validates every entry, then builds and sends the two group frames (`head1`: motors 1-8,
  /// `head2`: motors 9-16) of raw values in [value_range.first, value_range.second].
  void _broadcast_motor_values(const MotorValueMap& values, std::span<const std::uint8_t> head1,
                               std::span<const std::uint8_t> head2, std::pair<double, double> value_range,
                               std::string_view value_name);
  /// Builds, logs ("广播<value_name>命令<group_num>: 55 AB ...") and sends one value group frame.
  void _send_group(const MotorValueMap& group, std::span<const std::uint8_t> head, int group_num,
                   std::string_view value_name);
  void _execute_config_set_command(const Command& command);
  void _execute_config_get_command(const Command& command);

  // ===================================================================================
  // Telemetry and status helpers (motor_readers.cpp)
  // ===================================================================================

  /// Row {"angle_deg", "speed_rpm", "speed_raw", "speed_percent", "d_current_a", "q_current_a",
  /// "current_magnitude_a"}, all null.
  static Record _empty_telemetry_row();
  /// Telemetry row from information-02 reply data (empty row for none or an empty record).
  static Record _telemetry_from_info02_data(const std::optional<Record>& data);
  /// `total_timeout` when given, else max(timeout_per_motor * motor_count, floor) [s].
  static double _telemetry_collect_budget(std::optional<double> total_timeout, double timeout_per_motor,
                                          int motor_count, double floor);
  /// Queues an information-02 read of `device_id` with the id "<tag>_<counter+1>".
  void _enqueue_config_info_02_read(std::int64_t device_id, std::string_view tag);
  /// Collects information-02 replies for up to `budget` seconds (steady clock).
  TelemetryMap _drain_config_info_02_to_telemetry(int motor_count, double budget);
  /// Map with keys 1 .. motor_count, missing rows empty.
  static TelemetryMap _telemetry_map_complete(int motor_count, const TelemetryMap& collected);
  /// Motor status record from information-01 data, or empty when its device id is not
  /// 1 .. motor_count.
  std::optional<Record> _config_info_01_to_status_shape(const Record& data) const;

  Record _get_latest_motor_status(int motor_id, double timeout = 0.2);
  Record _get_motor_status_sync(int motor_id, double timeout = 1.0);
  std::optional<Record> _unified_motor_status_from_response(const Response& response) const;
  std::map<int, bool> _get_latest_all_motor_status(double timeout = 0.5);
  std::map<int, std::optional<double>> _get_latest_all_motor_angle(double timeout = 0.5);

  // ===================================================================================
  // State shared with the other parts of the driver and with derived hand controllers
  // ===================================================================================

  /// The serial port of the serial transport (null when closed or on SLCAN). Read it through
  /// this snapshot: `connect`/`disconnect` replace it.
  std::shared_ptr<platform::SerialPort> serial() const;
  /// The CAN controller of the SLCAN transport (null on the serial transport). Kept across
  /// `disconnect`/`connect`.
  std::shared_ptr<can_utils::tavisk::CANController> tavisk() const;
  /// The serial port is present and reports itself open.
  bool serial_is_open() const;
  /// The CAN controller is present and reports itself connected.
  bool tavisk_is_connected() const;

  /// Commands waiting for the send thread (the runtime's queue, as long as the driver).
  CommandQueue& command_queue() noexcept;
  /// Decoded replies and error responses, oldest first (the runtime's queue, as long as the
  /// driver).
  core::BlockingQueue<Response>& response_queue() noexcept;

 private:
  /// Ends the pauses under way (a queued emergency stop must not wait for them).
  void _wake_pauses();
  /// The transport's last read failed (the device is gone); readers stop waiting.
  bool _link_lost() const;

  MotorOptions options_;
  std::string slcan_channel_;
  /// Running number of command ids.
  std::atomic<std::uint64_t> command_counter_{0};
  /// The queues, threads, transport, receive buffer and callbacks (see `detail::MotorRuntime`).
  const std::shared_ptr<detail::MotorRuntime> runtime_;
};

}  // namespace hand::veltrahand::motor
