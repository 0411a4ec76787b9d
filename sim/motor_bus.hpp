#pragma once
/// @file
/// A simulated motor bus of the first hand family (15 or 16 motors), for tests, the demo and
/// users without hardware.
///
/// Two ways to reach it:
/// - serial: the bus owns a pseudo-terminal; the driver opens `device_path()` like the real
///   bus's serial port, and frames travel as raw 20-byte frames;
/// - SLCAN: the bus sits behind a simulated SLCAN adapter (`SlcanAdapter`): it takes the CAN FD
///   frames with identifier 0x7F0 from the adapter's frame hook and answers with CAN FD frames
///   with identifier 0x7F1.
///
/// Every frame from the host is checked: a standard frame (55 AA 00 14 ...) must carry the
/// CRC-16/CCITT-FALSE of bytes 4-15 in bytes 16-17 and zeros in bytes 18-19; a group frame
/// (55 AB .. 55 B1) the CRC of bytes 2-17 in bytes 18-19. Bytes that are not a valid frame are
/// skipped byte by byte up to the next head and counted (`bad_frames`, `skipped_bytes`).
///
/// What the simulated motors do (the plainest reading where the firmware is not known):
/// - Standard frame, CAN id 1 .. 254 (one motor), data byte 6: 1 enable, 2 disable, 3 move to
///   the angle in data bytes 0-1 (signed, 1/128 degree; speed in bytes 2-3, current in 4-5).
///   An enabled motor takes a target angle at once and is at rest (its speed estimate stays 0;
///   the commanded speed is kept in `target_speed`); a disabled motor ignores it. No reply.
/// - CAN id 0xB1 (enable all), data FF 01 / FF 00: every motor enabled / disabled. No reply.
/// - CAN id 0xF0 (jog), data [motor, 0, direction]: the jog direction is stored. No reply.
/// - CAN id 0xA0, data [device, code, ...], device 255 = every motor:
///   - information reads (codes 1, 2, 12, 17, 24, 25; code 1 is also the status/angle query):
///     each addressed, non-silent motor answers with one standard frame whose CAN id carries
///     the code in bits 16-23 and the motor id in bits 8-15 (bits 0-7 and 24-31 zero), in
///     motor id order;
///   - configuration writes (every other code): applied to each addressed motor, which answers
///     with a standard frame on CAN id 0xA0 whose data are [0 (success), motor id, code, 0...];
///     reboot resets enable state and jog, zeroing sets the angle to 0, set-id moves the motor
///     to its new id.
/// - Group frames: angles (55 AB motors 1-8, 55 AC motors 9-16; every slot, an empty one
///   meaning 0 degrees) move the enabled motors; speeds (55 AD/AE, as commanded speeds) and
///   currents (55 AF/B0) are stored; enable states (55 B1): 1 enable, 2 disable, 0 unchanged.
///   No reply.
/// - Information-01 data: fsm state (1 enabled, 0 disabled), error code, version byte, temp + 50,
///   angle and bus voltage (signed, 1/128). Information-02: d and q current (unsigned counts,
///   32767 = 5.625 A), speed estimate (signed count; 0 for a motor at rest, as the simulated
///   motors are: a motor at rest answers every request alike), angle (1/128 degree).
///
/// Faults: silent motors, a prefix (noise, a false head) before the next reply, a dropped byte
/// in the next reply, replies split into two writes at a given offset, raw bytes at any time,
/// and a vanished port (serial transport: the pseudo-terminal's master side is closed).
///
/// Serial transport: what the host does not read stays in the pseudo-terminal, which holds some
/// tens of KiB. When it is full, a write waits up to 1 s for the host to read; if it does not,
/// the bytes that do not fit are lost, as on a line without a reader, and so are those of later
/// writes until the host reads again (a driver that disconnected, then connects anew).
///
/// @note Thread-safe: the observation and fault members may be called from any thread while
/// the bus runs its own thread (serial) or the adapter's thread calls it (SLCAN).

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
#include <string>
#include <thread>
#include <vector>

#include "hand/core/worker_thread.hpp"

namespace hand::platform {
class PtyPair;
}

namespace hand::sim {

class SlcanAdapter;

/// State of one simulated motor.
struct SimMotorState {
  bool enabled = false;
  double angle_deg = 0.0;           ///< present output angle [deg]
  std::int16_t speed_raw = 0;       ///< speed estimate reported by information 02 (0: at rest)
  std::int16_t target_speed = 0;    ///< speed count of the last angle command or speed group frame
  double speed_percent = 0.0;       ///< last speed given by a speed group frame [percent]
  std::int64_t current_ma = 0;      ///< last current given by a current group frame [mA]
  std::uint16_t d_current_raw = 0;  ///< D-axis current count (32767 = 5.625 A)
  std::uint16_t q_current_raw = 0;  ///< Q-axis current count
  std::uint8_t error_code = 0;
  std::uint8_t version_byte = 123;  ///< reported as "v1.2.3"
  std::uint8_t temp_byte = 75;      ///< temperature + 50 [degC]
  double bus_voltage = 24.0;        ///< [V]
  int jog_direction = 0;            ///< last jog request: 0 stop, 1, 2
  std::uint8_t control_mode = 2;
  std::int16_t pos_kp = 300, pos_kd = 20, spd_kp = 150, spd_ki = 10;
  std::uint8_t pos_lpf_level = 0, baud_level = 1, param_ver = 1;
  std::uint16_t max_current = 16384, protect_limit_cur = 20000;
  std::uint16_t protect_cur_lv1 = 12000, protect_delay_lv1 = 500;
  std::uint16_t recv_cur = 8000, recover_delay = 1000;
  std::uint8_t cold_time = 40, plus_time = 8;
  int reboots = 0;
  int flash_writes = 0;
  bool silent = false;  ///< answers nothing
};

struct MotorBusOptions {
  int motor_count = 15;  ///< motors 1 .. motor_count (15 or 16 for the hands)
  /// Pause before each reply (lets a test see requests and replies apart). The bus thread
  /// sleeps it before each reply, so the frames behind wait too; `set_reply_fate` delays
  /// replies without holding the bus up.
  std::chrono::microseconds reply_delay{0};
  /// Every information reply reports, in place of the motor's angle, a stamp that names it
  /// (1, 2, 3, ... per motor and code, in 1/128 degree): a test finds in `replies()` which
  /// request a reply it was given answered.
  bool stamp_replies = false;
  /// With `stamp_replies`, only these motors' replies carry stamps when it is not empty; the
  /// others report their angle (a motor at rest answers every request alike).
  std::vector<int> stamped_motors;
};

/// What becomes of one information reply (see `MotorBus::set_reply_fate`).
struct SimReplyFate {
  bool lost = false;                   ///< never sent
  std::chrono::microseconds delay{0};  ///< sent this long after the request (in order)
  bool duplicated = false;             ///< sent twice in a row
};

/// One information reply the bus answered a request with (`MotorBus::replies`).
struct SimReply {
  std::size_t request = 0;  ///< index of the request in `frames_received()`
  int motor = 0;
  std::uint8_t code = 0;   ///< information code
  std::int16_t stamp = 0;  ///< the reported angle in 1/128 degree (the stamp with `stamp_replies`)
  bool lost = false;       ///< a fault or a silent motor kept it off the line
  int copies = 0;          ///< how often it was written so far (2 for a duplicate)
  std::chrono::steady_clock::time_point sent{};  ///< when its (first) copy was written
};

/// One frame received from the host.
struct SimHostFrame {
  std::chrono::steady_clock::time_point time;  ///< when the bus read its last byte
  std::vector<std::uint8_t> bytes;             ///< the 20 bytes
};

class MotorBus {
 public:
  /// Serial transport: opens a pseudo-terminal and starts the bus thread.
  explicit MotorBus(MotorBusOptions options = {});
  /// SLCAN transport: installs itself as `adapter`'s frame handler (the adapter must outlive
  /// the bus; the destructor removes the handler).
  explicit MotorBus(SlcanAdapter& adapter, MotorBusOptions options = {});
  ~MotorBus();
  MotorBus(const MotorBus&) = delete;
  MotorBus& operator=(const MotorBus&) = delete;

  /// The tty that the driver opens (serial transport; empty on SLCAN).
  const std::string& device_path() const;
  int motor_count() const { return options_.motor_count; }

  // ---- observation ----

  /// Valid frames received from the host, in order; a frame is listed once the motors have
  /// acted on it, before its replies are written.
  std::vector<SimHostFrame> frames_received() const;
  /// Waits until at least `count` valid frames were received.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Runs of bytes from the host that were not a valid frame (bad CRC, wrong layout, noise).
  std::size_t bad_frames() const;
  /// Bytes skipped while looking for a valid frame.
  std::size_t skipped_bytes() const;
  /// Replies sent (each counts once, whatever faults changed its bytes).
  std::size_t replies_sent() const;
  /// Forgets the received frames and the counters.
  void clear_received();
  /// Calls `hook` with every later valid frame from the host, on the thread that received it,
  /// once the frame is listed in `frames_received()` and before its replies are written (no
  /// lock held): a test acts at the moment a frame arrived. Empty: none.
  void set_frame_hook(std::function<void(const SimHostFrame&)> hook);

  /// State of motor `id` (std::out_of_range for an unknown id).
  SimMotorState motor(int id) const;
  /// Replaces the state of motor `id` (creates it when unknown).
  void set_motor(int id, const SimMotorState& state);
  /// A silent motor answers nothing (it still takes commands).
  void set_silent(int id, bool silent);

  // ---- traffic and faults ----

  /// Sends a standard reply frame with `can_id` and 8 data bytes (CRC filled in), as a motor
  /// would; subject to the one-shot faults below.
  void send_reply(std::uint32_t can_id, std::span<const std::uint8_t> data);
  /// Sends exactly these bytes to the host at once (noise, partial frames, several frames).
  /// On SLCAN they travel as CAN FD frames 0x7F1 of at most 8 bytes each, or as one frame
  /// when their length is a valid CAN FD length.
  void send_raw(std::span<const std::uint8_t> bytes);
  /// The next reply is preceded by these bytes in the same write (one-shot).
  void set_next_reply_prefix(std::vector<std::uint8_t> bytes);
  /// The next reply loses its byte at `index` (one-shot).
  void drop_byte_in_next_reply(std::size_t index);
  /// Every reply is written in two writes cut at `offset` (1 .. 19) with `pause` between;
  /// empty: whole replies.
  void set_reply_split(std::optional<std::size_t> offset,
                       std::chrono::microseconds pause = std::chrono::microseconds(2000));
  /// Decides the fate of every later information reply of a non-silent motor (called on the
  /// bus's thread, in request order); empty: every reply at once. Replies with a delay are
  /// written by a thread of their own in the order they were made, each not before its time,
  /// so a long delay holds the replies behind it back too (a stall); the replies of one motor
  /// always come in request order.
  void set_reply_fate(std::function<SimReplyFate(int motor, std::uint8_t code)> fate);
  /// Every information reply made since the bus started (or `clear_received`), in order; a
  /// silent motor's counts as lost.
  std::vector<SimReply> replies() const;
  /// The port vanishes (serial: the master side is closed; SLCAN: the bus stops answering).
  void vanish();
  bool vanished() const;

  /// Builds the information reply data of `code` (1, 2, 12, 17, 24, 25) for a motor state.
  static std::vector<std::uint8_t> info_data(std::uint8_t code, const SimMotorState& state);

 private:
  void run(core::WorkerContext& context);
  void feed(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point when);
  // The handlers act on a frame and return the replies to write once it is recorded.
  std::vector<std::vector<std::uint8_t>> handle_frame(const std::vector<std::uint8_t>& frame);
  std::vector<std::vector<std::uint8_t>> handle_standard(std::uint32_t can_id, std::span<const std::uint8_t> data);
  void handle_group(const std::vector<std::uint8_t>& frame);
  std::vector<std::vector<std::uint8_t>> handle_config(std::uint8_t device, std::uint8_t code,
                                                       std::span<const std::uint8_t> data);
  std::vector<int> addressed(std::uint8_t device) const;
  void write_out(std::span<const std::uint8_t> bytes);
  /// Sends the replies of one request as their fates say (lock not held).
  void send_replies(std::vector<std::vector<std::uint8_t>> replies, std::vector<SimReplyFate> fates,
                    std::vector<std::size_t> records, std::chrono::steady_clock::time_point when);
  /// Writes a reply `copies` times and notes it in the record `record` (npos: not an
  /// information reply); on the serial line the copies go in one write.
  void write_reply(std::span<const std::uint8_t> bytes, std::size_t record, int copies);
  void run_delayed(core::WorkerContext& context);
  void write_now(std::span<const std::uint8_t> bytes);
  /// Serial transport: writes to the pseudo-terminal what the host will take (caller holds
  /// write_mx_).
  void write_to_host(std::span<const std::uint8_t> bytes);

  struct HandlerGate;  // lets the adapter's thread call in only while the bus exists

  MotorBusOptions options_;
  std::unique_ptr<hand::platform::PtyPair> pty_;
  std::shared_ptr<HandlerGate> gate_;
  SlcanAdapter* adapter_ = nullptr;
  std::string device_path_;

  mutable std::mutex mx_;
  mutable std::condition_variable cv_;
  std::map<int, SimMotorState> motors_;
  std::vector<std::uint8_t> stream_;
  std::vector<SimHostFrame> frames_;
  std::size_t bad_frames_ = 0;
  std::size_t skipped_bytes_ = 0;
  std::size_t replies_ = 0;
  std::vector<std::uint8_t> next_prefix_;
  std::optional<std::size_t> drop_index_;
  std::optional<std::size_t> split_offset_;
  std::chrono::microseconds split_pause_{2000};
  std::function<SimReplyFate(int, std::uint8_t)> fate_;
  std::function<void(const SimHostFrame&)> frame_hook_;
  std::vector<SimReply> replies_made_;
  std::map<int, std::int16_t> stamps_;       // (code << 8 | motor) -> last stamp
  std::vector<SimReplyFate> pending_fates_;  // of the replies handle_config just made
  // Their records (npos: none): the number of a record counts every record made since the bus
  // started, so that one cleared meanwhile (clear_received) is told from a later one.
  std::vector<std::size_t> pending_records_;
  std::size_t replies_cleared_ = 0;  // records removed from replies_made_ by clear_received
  // Delayed replies, in order: when each may go out, its bytes.
  struct Delayed {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
    std::size_t record;
    int copies;
  };
  std::deque<Delayed> delayed_;
  bool delayed_started_ = false;

  mutable std::mutex write_mx_;  // one write sequence at a time; guards closing the master
  std::atomic<bool> vanished_{false};
  std::atomic<bool> closing_{false};   // the bus is being destroyed: no write waits any more
  bool host_not_reading_ = false;      // guarded by write_mx_ (see write_to_host)
  bool master_closed_ = false;         // guarded by mx_
  core::WorkerThread worker_;          // the serial transport's bus thread
  core::WorkerThread delayed_worker_;  // writes the delayed replies
};

}  // namespace hand::sim
