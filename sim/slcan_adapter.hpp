#pragma once
/// @file
/// A simulated SLCAN USB-CAN adapter on a pseudo-terminal, for tests, the demo and users
/// without hardware. The driver opens `device_path()` like a real adapter's tty; the
/// simulator answers on the master side from its own thread.
///
/// It answers the initialisation and configuration commands (a configurable version
/// reply, "#\r" acknowledgements, error codes or silence), decodes the frame lines it is
/// sent (a handler can answer them, e.g. a simulated motor bus behind the adapter), sends
/// frame, error-report, bus-load, echo-marker and debug lines, records every line in both
/// directions with a time stamp, and injects faults: split and merged writes, garbage,
/// a vanished device, and lost, duplicated, delayed or stalled replies (recording what it
/// answered to each host line).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hand/core/worker_thread.hpp"

namespace hand::platform {
class PtyPair;
}

namespace hand::sim {

/// A CAN or CAN FD frame as the simulated adapter sees it.
struct SimCanFrame {
  std::uint32_t can_id = 0;
  std::vector<std::uint8_t> data;
  bool extended = false;
  bool remote = false;
  bool is_fd = false;
  bool brs = false;
  bool esi = false;
  /// Transmit marker appended to the line (two hex digits), if any.
  std::optional<std::uint8_t> marker;

  friend bool operator==(const SimCanFrame&, const SimCanFrame&) = default;
};

/// The simulator's own frame-line encoder (no CR): letter, 3/8 hex id digits, DLC
/// character, data, marker, "S" when `esi`. Classic frames carry 0-8 bytes; CAN FD frames
/// a valid CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64). Throws std::invalid_argument
/// for a length the protocol cannot carry.
std::string encode_frame_line(const SimCanFrame& frame);

/// The simulator's own strict frame-line decoder (no CR): empty unless the line is a
/// well-formed frame line whose data matches its DLC exactly (optionally followed by a
/// two-digit marker).
std::optional<SimCanFrame> decode_frame_line(std::string_view line);

/// When and how the adapter acknowledges commands.
enum class AckMode {
  Always,         ///< every command is acknowledged with "#\r" (or answered with an error code)
  AfterFeedback,  ///< only once "MF" switched feedback mode on (as real firmware does)
  Never,          ///< silent: no acknowledgement and no error code
  /// Legacy firmware: every command is acknowledged with a bare CR and an error is a BEL
  /// byte (0x07) alone; "MF" is unknown to it and gets no answer, so feedback mode never
  /// comes on.
  BareCR,
};

/// How the simulator's writes reach the host.
enum class WriteMode {
  Normal,  ///< each line in one write
  Split,   ///< each write cut into pieces of `split_size` bytes with a pause between
};

struct SlcanAdapterOptions {
  /// Reply to "V" without its CR; empty: no reply at all.
  std::optional<std::string> version_reply = std::string("+Slcan:100\tHW:hand-sim\tFW:1.0");
  AckMode ack_mode = AckMode::Always;
};

/// A fault on one reply of the adapter to a host line (its acknowledgement, error code or
/// version line).
enum class ReplyFault {
  None,       ///< written as usual
  Lose,       ///< never written
  Duplicate,  ///< written twice, in one write
  Delay,      ///< written after `time`; the adapter waits meanwhile, so later output waits too
  Stall,      ///< the adapter's output stops for `time` from this reply on, then comes in one write, in order
};

struct ReplyFaultAction {
  ReplyFault fault = ReplyFault::None;
  std::chrono::microseconds time{};
};

/// What the adapter answered to one host line.
struct SimAnswer {
  std::string line;                  ///< the host line, without CR
  std::optional<std::string> reply;  ///< the reply it gave, without CR; empty: none
  int copies = 0;                    ///< how often the reply was written: 0 lost (or none), 2 duplicated
};

/// One recorded line.
struct SimLogEntry {
  enum class Direction { FromHost, ToHost };
  std::chrono::steady_clock::time_point time;
  Direction direction;
  std::string text;  ///< the line without its CR (raw bytes for garbage)
};

class SlcanAdapter {
 public:
  /// Opens a pseudo-terminal and starts the simulator thread.
  /// `write_stall_limit`: how long a write to the host waits while the host reads nothing and
  /// the pseudo-terminal is full; then the write fails (see `failure`).
  explicit SlcanAdapter(SlcanAdapterOptions options = {},
                        std::chrono::milliseconds write_stall_limit = std::chrono::seconds(10));
  /// Stops the thread and closes the pseudo-terminal.
  ~SlcanAdapter();
  SlcanAdapter(const SlcanAdapter&) = delete;
  SlcanAdapter& operator=(const SlcanAdapter&) = delete;

  /// The tty the driver opens, e.g. /dev/pts/7.
  const std::string& device_path() const;

  // ---- replies ----

  void set_version_reply(std::optional<std::string> reply);
  void set_ack_mode(AckMode mode);
  /// Answers every host line that starts with `prefix` with `reply` + CR instead of the
  /// normal answer (e.g. "#2"); an empty `reply` means silence. Longest prefix wins.
  void set_reply(std::string prefix, std::optional<std::string> reply);
  /// Like `set_reply`, but writes exactly `bytes` (no CR added): partial or non-ASCII replies.
  void set_raw_reply(std::string prefix, std::string bytes);
  /// Like `set_reply`, for the host line `line` alone; wins over every prefix. An empty
  /// `line` is the bare CR, which a prefix cannot single out (e.g. an adapter that ignores it).
  void set_line_reply(std::string line, std::optional<std::string> reply);
  void clear_replies();
  /// Version replies numbered: each answer to "V" or "v" gets "\tN:" + its count (from 1).
  void set_number_version_replies(bool on);

  /// Decides the fault of each reply to a host line (called on the simulator thread with the
  /// host line and the reply, both without CR; the hook keeps its state between calls);
  /// empty: no faults.
  using ReplyFaultHook = std::function<ReplyFaultAction(const std::string& line, const std::string& reply)>;
  void set_reply_fault(ReplyFaultHook hook);

  /// Called on the simulator thread for every frame line the host sends (after the
  /// acknowledgement). A motor-bus simulator answers here with `send_frame`.
  using FrameHandler = std::function<void(const SimCanFrame&)>;
  void set_frame_handler(FrameHandler handler);

  // ---- lines to the host (any thread) ----

  void send_frame(const SimCanFrame& frame);
  /// `text` + CR.
  void send_line(std::string_view text);
  /// Exactly these bytes (garbage, partial lines, several lines at once).
  void send_raw(std::span<const std::uint8_t> bytes);
  void send_raw(std::string_view bytes);
  /// "E" + status + protocol-error characters + three two-digit hex fields.
  void send_error_report(char bus_status, char protocol_error, std::uint8_t firmware_flags, std::uint8_t tx_errors,
                         std::uint8_t rx_errors);
  /// "L" + decimal value.
  void send_bus_load(int load);
  /// "M" + three hex digits.
  void send_echo_marker(int marker);
  /// ">" + text.
  void send_debug(std::string_view text);

  // ---- faults ----

  void set_write_mode(WriteMode mode, std::size_t split_size = 1,
                      std::chrono::microseconds pause = std::chrono::microseconds(2000));
  /// Merged writes: from now on lines are collected ...
  void hold_output();
  /// ... and written in one single write here.
  void release_output();
  /// Makes the host's next write time out after `keep` (at most 1024) more of its bytes went
  /// out, as with an adapter whose link stops taking data: the adapter reads what the host has
  /// written, stops reading, and fills the pseudo-terminal with bytes of its own (which it skips
  /// when it reads again) until only `keep` more bytes fit. The adapter still answers and writes
  /// to the host meanwhile. Call it while the host writes nothing; `resume_input` ends it, before
  /// the next cut (else `std::logic_error`). Throws `std::runtime_error` when the pseudo-terminal
  /// cannot be filled that way.
  void cut_next_write(std::size_t keep);
  /// The adapter reads the host's bytes again, from the first one it did not take.
  void resume_input();
  /// The device vanishes (unplugged): the pseudo-terminal's master side is closed.
  void vanish();
  bool vanished() const;

  /// What ended the simulator thread, empty while it answers: a write to the host that stalled
  /// (the host read nothing for the write stall limit, 10 s by default) or failed, or a hook or
  /// frame handler that threw. The adapter then answers nothing more, as a device that hung; its
  /// writes from other threads still throw to their callers.
  std::optional<std::string> failure() const;

  // ---- what happened ----

  /// Lines received from the host, without CR, in order. A line is recorded, with its
  /// effect on the simulated adapter, before the adapter answers it.
  std::vector<std::string> commands() const;
  /// Frames decoded from the host's frame lines, in order.
  std::vector<SimCanFrame> frames_received() const;
  /// What the adapter answered to each host line, in order (since the last `clear_log`).
  std::vector<SimAnswer> answers() const;
  /// Every line in both directions with its time stamp.
  std::vector<SimLogEntry> log() const;
  void clear_log();
  /// Waits until at least `count` host lines were received (since the last `clear_log`).
  bool wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Waits until `predicate(commands())` holds.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& predicate,
                  std::chrono::milliseconds timeout) const;

  bool channel_open() const;
  bool feedback_mode() const;
  /// The channel mode character of the last open ('N', 'S', 'I', 'E').
  char channel_mode() const;

 private:
  void run(hand::core::WorkerContext& context);
  void serve(hand::core::WorkerContext& context);
  void wake_reader() const noexcept;
  void handle_line(const std::string& line);
  void answer(const std::string& line);
  void write_out(std::string bytes);
  void write_out_locked(const std::string& bytes);  // write_mx_ held
  void write_reply(const std::string& line, std::optional<std::string> reply, bool raw);
  void end_stall_when_due();
  void record(SimLogEntry::Direction direction, std::string text);

  std::unique_ptr<hand::platform::PtyPair> pty_;
  std::string device_path_;
  int wake_fd_ = -1;
  int input_fd_ = -1;  // wakes the simulator thread when its input is paused or resumed

  mutable std::mutex mx_;
  mutable std::condition_variable cv_;
  SlcanAdapterOptions options_;
  struct Reply {
    std::optional<std::string> text;
    bool raw = false;
  };
  std::map<std::string, Reply> replies_;       // by prefix
  std::map<std::string, Reply> line_replies_;  // by whole line
  FrameHandler frame_handler_;
  std::vector<SimLogEntry> log_;
  std::vector<std::string> commands_;
  std::vector<SimCanFrame> frames_;
  std::vector<SimAnswer> answers_;
  std::shared_ptr<ReplyFaultHook> reply_fault_;  // called through this one object, so it keeps its state
  bool number_versions_ = false;
  std::uint64_t versions_answered_ = 0;
  // The input paused (cut_next_write): asked, and taken up by the simulator thread once it has
  // read what the host wrote; then the filler bytes it skips when it reads again.
  bool input_pause_asked_ = false;
  bool input_paused_ = false;
  std::size_t skip_input_ = 0;
  bool channel_open_ = false;
  bool feedback_ = false;
  bool echo_markers_ = false;
  char mode_ = 'N';

  mutable std::mutex write_mx_;
  WriteMode write_mode_ = WriteMode::Normal;
  std::size_t split_size_ = 1;
  std::chrono::microseconds split_pause_{2000};
  bool holding_ = false;
  std::string held_;
  // A stall: output is held until then (guarded by write_mx_; the simulator thread ends it).
  std::optional<std::chrono::steady_clock::time_point> stall_until_;
  bool vanished_ = false;
  std::optional<std::string> failure_;  // guarded by write_mx_

  // Reads the host's lines and answers them; woken for its stop through wake_fd_.
  hand::core::WorkerThread worker_;
};

}  // namespace hand::sim
