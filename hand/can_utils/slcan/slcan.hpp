#pragma once
/// @file
/// The SLCAN protocol driver: drives a USB serial-line CAN / CAN FD adapter (written for
/// the CANable 2.5) by speaking the SLCAN line protocol itself. ASCII command and frame
/// lines, each ended by a carriage return, go over a serial port; a receive thread reads
/// every line the adapter sends, queues received frames and calls the callbacks.
///
/// Logger: "hand.can_utils.slcan.slcan".

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "hand/can_utils/slcan/driver.hpp"
#include "hand/core/callback_registry.hpp"
#include "hand/core/record.hpp"
#include "hand/core/worker_thread.hpp"

namespace hand::platform {
class SerialPort;
}

namespace hand::can_utils::slcan::slcan {

namespace detail {
class ReplyQueue;
struct ReplyWaiter;
}  // namespace detail

/// The driver's error kind: connection, command exchange, configuration and sending
/// failures. Carries only its message text.
class SLCANError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Open mode of the adapter's CAN channel (values "N", "S", "I", "E").
enum class SLCANMode { NORMAL, SILENT, INTERNAL_LOOPBACK, EXTERNAL_LOOPBACK };

/// Bus state as the adapter reports it (values "0" to "3").
enum class SLCANStatus { BUS_ACTIVE, WARNING_LEVEL, BUS_PASSIVE, BUS_OFF };

/// Kind of the last CAN protocol error as the adapter reports it (values "0" to "6").
enum class SLCANProtocolError { NONE, BIT_STUFFING, FRAME_FORMAT, NO_ACK, RECESSIVE_BIT, DOMINANT_BIT, CRC };

/// The one-character value of a member ("N", "0", ...).
char to_value(SLCANMode mode) noexcept;
char to_value(SLCANStatus status) noexcept;
char to_value(SLCANProtocolError error) noexcept;
/// The member's name ("NORMAL", "BUS_OFF", ...).
std::string_view name(SLCANMode mode) noexcept;
std::string_view name(SLCANStatus status) noexcept;
std::string_view name(SLCANProtocolError error) noexcept;
/// Looks a member up by its value; empty when no member has it.
std::optional<SLCANMode> mode_from_value(char value) noexcept;
std::optional<SLCANStatus> status_from_value(char value) noexcept;
std::optional<SLCANProtocolError> protocol_error_from_value(char value) noexcept;

/// One received CAN or CAN FD frame; the common driver record (all nine fields filled).
using RecvCanFrame = hand::can_utils::slcan::DriverFrame;

/// Constructor options: port, tty_baudrate, arbitration_bitrate, data_bitrate, timeout,
/// enable_feedback (see `DriverOptions`).
using SLCANOptions = hand::can_utils::slcan::DriverOptions;

/// A decoded error report line ("E" + status + protocol error + three hex counters).
struct ErrorReport {
  SLCANStatus bus_status = SLCANStatus::BUS_ACTIVE;
  SLCANProtocolError protocol_error = SLCANProtocolError::NONE;
  int firmware_flags = 0;  ///< 0-255
  int tx_errors = 0;       ///< transmit error counter, 0-255
  int rx_errors = 0;       ///< receive error counter, 0-255

  friend bool operator==(const ErrorReport&, const ErrorReport&) = default;
  /// The report as a record with the keys bus_status, protocol_error, firmware_flags,
  /// tx_errors, rx_errors (the two enumerations by their one-character values).
  [[nodiscard]] hand::core::Record to_record() const;
};

/// A filter for `set_filter`: identifier and mask.
using Filter = std::pair<std::uint32_t, std::uint32_t>;

/// The SLCAN protocol driver.
///
/// Construction does no input or output. `connect` opens the serial port, initialises the
/// adapter (close, version query, feedback mode, bit rates, open) and starts the receive
/// thread; `disconnect` stops the thread, closes the channel and the port.
///
/// Port ownership: while connecting, a command that waits for feedback reads the reply from
/// the port itself. While the receive thread runs, it is the only reader, and every frame or
/// report line goes to the receive path; once it has stopped (disconnecting), a command waits
/// for no reply. Each command line goes out in one write.
///
/// Replies. The adapter answers commands in the order it got them, but its reply lines (an
/// acknowledgement "#", an error code "#" + code, a "+" reply, a legacy adapter's bare CR)
/// carry no identity. A reply line goes to a command only when its position leaves no choice,
/// for any number of sending threads and whatever replies were lost, duplicated, late or
/// stalled (late within the late limit, below): a command gets its own reply or none, never
/// another command's. Version lines are paired with version queries only, other replies with
/// other commands only; so "V" never takes a frame's error code. A reply that came for a
/// command that no longer waits is consumed for it and logged ("Late response to command
/// '<command>': <reply>", at debug level for "#", at warning level otherwise); one of a command
/// that did not wait is dispatched like any line.
///
/// One command awaits its reply at a time. Senders on other threads take turns, first come,
/// first served: a command is written once the one before it has its reply or has waited out its
/// time-out, and its own time-out starts when it is written; so several senders together send at
/// about the rate of one, less the hand-over between their threads. A sender waiting for its turn
/// sleeps until the turn is handed to it: it is not woken for another sender's turn or reply. A
/// command that does not wait (and
/// every command sent from a callback, which runs on the receive thread) is written at once,
/// unless a command is awaiting its reply: then it is queued and written, in order, as soon as
/// that wait ends (at most a time-out later); `send_frame` from a callback never blocks on
/// another command's reply. (A failure to write queued lines is logged.)
///
/// To keep replies apart, the version query "V" is written just before a command that waits (in
/// the same write) whenever an earlier reply is still owed or undecided: after a time-out, "C",
/// an empty line, commands that did not wait, frames a callback sent. Its version line marks the
/// place, so that the command's reply is known as soon as it comes, whatever came before it.
/// While every reply comes and nothing else is in flight, nothing is added.
///
/// What a lost or late reply costs: a lost reply, its own command's time-out (the command
/// returns without error); every other command, from any thread or callback, still gets its own
/// reply, and the other senders only wait their turn meanwhile. A late reply costs its own
/// command the time-out and is consumed for it when it comes; an adapter that stalls and then
/// answers in order keeps the pairing. A lost version line costs the command behind it its reply
/// when the reply in front of that version line equals the command's and is read with the
/// command's already behind it (two acknowledgements "#" written at once): the command's reply is
/// then taken for the adapter's duplicate (below). With a callback that sends frames the version
/// query is written on a line without faults too (whenever a reply to a frame the callback sent is
/// still owed), so one lost version line is enough. Until that version line is decided, or its late limit
/// (five time-outs, at least one second) has passed since it was written, the next command that
/// waits waits before it is written, at most the late limit and a time-out, so that the next
/// version line cannot be taken for it; senders queued behind it wait their turns. At the default
/// time-out of 1 s the late limit is 5 s: a sender queued behind the command that lost its reply
/// takes about 5 s for its send, and each further version line lost in that way adds up to 5 s.
/// Commands that do not wait and callbacks are not held up by it, and they cannot prolong it. A
/// reply that comes later than the late limit after its command is taken as lost; should it still
/// come, it may be taken for a later command's. A reply the adapter writes twice in one go is
/// taken once. An adapter that did not answer the version query while connecting is not sent the
/// extra query; its replies are still paired only where position leaves no choice, so after a lost
/// reply its next commands may get no reply until the late limit has passed.
///
/// When a command's `wait_feedback` is empty it waits only for an adapter that accepted
/// feedback mode ("MF" acknowledged while connecting) and for a reply line (the version
/// query); an adapter without feedback mode (legacy firmware, a silent adapter) is not
/// waited for. An explicit `wait_feedback` true always waits.
///
/// Callbacks run on the receive thread, without any lock held. An exception thrown by a
/// callback is logged ("Error in receive thread: ...") and reception goes on.
class SLCAN final : public hand::can_utils::slcan::Driver {
 public:
  // ---- code tables (fixed) ----

  /// Nominal bit rate (bit/s) to the code after "S".
  static constexpr std::array<std::pair<int, char>, 10> BAUD_RATE_MAP{{{10000, '0'},
                                                                       {20000, '1'},
                                                                       {50000, '2'},
                                                                       {100000, '3'},
                                                                       {125000, '4'},
                                                                       {250000, '5'},
                                                                       {500000, '6'},
                                                                       {800000, '7'},
                                                                       {1000000, '8'},
                                                                       {83333, '9'}}};
  /// CAN FD data bit rate (bit/s) to the code after "Y".
  static constexpr std::array<std::pair<int, char>, 6> CANFD_DATA_RATE_MAP{
      {{500000, '0'}, {1000000, '1'}, {2000000, '2'}, {4000000, '4'}, {5000000, '5'}, {8000000, '8'}}};
  /// CAN FD data length code (index 0-15) to the number of data bytes.
  static constexpr std::array<int, 16> CANFD_DLC_MAP{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
  /// Number of data bytes (a valid CAN FD length) to its DLC code.
  static constexpr std::array<std::pair<int, int>, 16> BYTES_TO_DLC{{{0, 0},
                                                                     {1, 1},
                                                                     {2, 2},
                                                                     {3, 3},
                                                                     {4, 4},
                                                                     {5, 5},
                                                                     {6, 6},
                                                                     {7, 7},
                                                                     {8, 8},
                                                                     {12, 9},
                                                                     {16, 10},
                                                                     {20, 11},
                                                                     {24, 12},
                                                                     {32, 13},
                                                                     {48, 14},
                                                                     {64, 15}}};
  /// Number of data bytes (8 or more) to the DLC character of a CAN FD frame line.
  static constexpr std::array<std::pair<int, char>, 8> CANFD_BYTES_TO_PROTOCOL_CHAR{
      {{8, '8'}, {12, '9'}, {16, 'A'}, {20, 'B'}, {24, 'C'}, {32, 'D'}, {48, 'E'}, {64, 'F'}}};
  /// DLC character of a CAN FD frame line ("8", "9", "A"-"F") to the number of data bytes.
  static constexpr std::array<std::pair<char, int>, 8> CANFD_PROTOCOL_CHAR_TO_BYTES{
      {{'8', 8}, {'9', 12}, {'A', 16}, {'B', 20}, {'C', 24}, {'D', 32}, {'E', 48}, {'F', 64}}};

  /// Table look-ups; empty when the key is not in the table.
  static std::optional<char> baud_rate_code(int bitrate) noexcept;
  static std::optional<char> data_rate_code(int bitrate) noexcept;
  static std::optional<int> bytes_to_dlc(int length) noexcept;
  static std::optional<char> bytes_to_protocol_char(int length) noexcept;
  static std::optional<int> protocol_char_to_bytes(char dlc_char) noexcept;

  /// The smallest valid CAN FD length that holds `length` bytes (`length` <= 64).
  static int canfd_padded_length(int length) noexcept;
  /// The valid CAN FD length nearest to `length`, ties to the shorter; 64 above 64.
  static int canfd_nearest_length(int length) noexcept;

  // ---- construction ----

  /// Stores the settings; opens nothing, sends nothing, starts no thread.
  explicit SLCAN(SLCANOptions options);
  /// Disconnects (stops the receive thread, closes the port). May run inside one of the
  /// driver's own callbacks: the receive thread that runs the callback then ends when the
  /// callback returns, without touching the destroyed driver (lines it had read but not yet
  /// dispatched are dropped).
  ~SLCAN() override;

  // ---- settings and state ----

  const std::string& port() const noexcept { return options_.port; }
  std::uint32_t tty_baudrate() const noexcept { return options_.tty_baudrate; }
  int arbitration_bitrate() const noexcept { return arbitration_bitrate_.load(); }
  std::optional<int> data_bitrate() const;
  double timeout() const noexcept { return options_.timeout; }
  bool enable_feedback() const noexcept { return options_.enable_feedback; }
  /// True while the adapter's CAN channel is open, as far as the driver's own commands go.
  bool is_open() const noexcept { return is_open_.load(); }
  bool is_connected() const override { return is_connected_.load(); }
  /// Connected and the receive thread runs (it ends by itself when reading the port fails).
  bool link_alive() const override { return is_connected() && receive_running(); }
  /// Firmware protocol version from the version reply; empty when none was read.
  std::optional<int> slcan_version() const;
  /// A copy of the key and value pairs of the last version reply(s) (text to text).
  hand::core::Record get_version_info() const;
  /// True while the receive thread runs.
  bool receive_running() const noexcept { return reader_active_.load(); }
  /// True when the receive thread has handed over every line it read and waits for input, and
  /// the serial port holds no byte unread (neither the kernel's buffer nor the port's own): every
  /// frame that had arrived before the call is then in the receive queue or was taken from it.
  /// False while the thread reads or handles lines, while input waits for it, and when no
  /// receive thread runs. Cheap: two atomic loads and one look at the port's byte count.
  bool receive_caught_up() const override;

  // ---- connection lifecycle ----

  /// Opens the serial port, initialises the adapter and starts the receive thread.
  /// On a connected driver, disconnects first. Every failure is an `SLCANError`
  /// "Failed to connect: " + cause; the driver is then fully disconnected (port closed).
  void connect() override;
  /// Stops the receive thread, closes the adapter's channel and the serial port. Never
  /// throws; a failure on the way is logged ("Error during disconnect: ") and the remaining
  /// steps still run, so the port is closed and the driver disconnected afterwards. Releases
  /// every `receive_frame` call that waits without a time-out.
  void disconnect() noexcept override;

  // ---- configuration (sent through the command exchange) ----

  /// Opens the CAN channel: "ON"/"OS"/"OI"/"OE" on firmware >= 100, else "M0"/"M1" + "O".
  /// A value outside the four modes opens as `SLCANMode::NORMAL` (and is logged as N).
  void open_adapter(SLCANMode mode = SLCANMode::NORMAL);
  /// Closes the CAN channel ("C", never waits for feedback).
  void close_adapter();
  /// Sets a nominal bit rate from `BAUD_RATE_MAP` ("S" + code).
  void set_arbitration_bitrate(int bitrate);
  /// Sets a CAN FD data bit rate from `CANFD_DATA_RATE_MAP` ("Y" + code).
  void set_data_bitrate(int bitrate);
  /// Raw nominal bit timing ("s" + prescaler,seg1,seg2,sjw); firmware >= 100.
  void set_custom_arbitration_bitrate(int prescaler, int seg1, int seg2, int sjw);
  /// Raw data-phase bit timing ("y" + prescaler,seg1,seg2,sjw); firmware >= 100.
  void set_custom_data_bitrate(int prescaler, int seg1, int seg2, int sjw);
  /// Loads acceptance filters ("F" + id,mask;...), an empty list clears them ("f");
  /// firmware >= 100.
  void set_filter(std::span<const Filter> filters);
  /// Clears the acceptance filters ("f"); firmware >= 100.
  void clear_filter();
  /// Automatic retransmission on ("A1") or off ("A0").
  void enable_auto_retransmission(bool enable = true);

  // ---- adapter reports (firmware >= 100) ----

  /// "ME" / "Me".
  void enable_error_reporting(bool enable = true);
  /// "MD" / "Md".
  void enable_debug_messages(bool enable = true);
  /// "MM" / "Mm".
  void enable_tx_echo_marker(bool enable = true);
  /// "L0" (off) or "L" + the interval in units of 100 ms (1 to 100).
  void enable_bus_load_report(int interval_ms = 0);

  // ---- traffic ----

  /// Sends one classic or CAN FD frame as a frame line.
  /// Throws `SLCANError` "CAN adapter is not open" (tested first), `std::invalid_argument`
  /// for a payload too long for its kind ("CAN frame data length cannot exceed 8 bytes",
  /// "CAN FD frame data length cannot exceed 64 bytes"), an identifier out of the 11- or
  /// 29-bit range or a marker out of 0-255, and the command exchange's `SLCANError`s.
  /// A CAN FD payload whose length is no valid CAN FD length is zero-padded up to the next
  /// valid length (data is never cut).
  void send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended = false, bool remote = false,
                  bool is_fd = false, bool brs = false, std::optional<int> marker = std::nullopt) override;

  /// Takes the oldest queued frame. With a time-out (seconds), waits at most that long
  /// (zero or negative: tests once), also while no receive thread runs. Without one, waits
  /// until a frame arrives; such a call returns at once when no receive thread runs and
  /// nothing is queued (nothing could end its wait). Either wait ends when the driver
  /// disconnects (also when the receive thread ends). A call from a callback returns at once
  /// on an empty queue (nothing can be queued while the receive thread runs the callback).
  std::optional<RecvCanFrame> receive_frame(std::optional<double> timeout = std::nullopt) override;

  // ---- callbacks ----
  // Each runs on the receive thread, without a lock held; it may call `receive_frame` and
  // `send_frame`, disconnect, and destroy the driver (see `~SLCAN`). A command sent from a callback does not wait for
  // the adapter's feedback (the receive thread, which would hand it over, is busy running the callback): it returns
  // once the line is written, and its acknowledgement is dropped when it arrives. A callback that blocks delays every
  // later line and `disconnect`, which waits for the receive thread to end.
  //
  // Each setter replaces the callback of its kind; an empty function removes it. It returns
  // once a call of the callback it replaced that is under way on the receive thread has
  // ended (from then on that callback is never called again, so whatever it uses may go),
  // except when called from within that very callback, which then finishes normally. A
  // setter called while holding a lock that the running callback takes therefore waits for
  // ever. A callback that throws is logged ("Error in receive thread: " + its text) and
  // reception goes on.

  void set_on_frame_received(std::function<void(const RecvCanFrame&)> callback);
  void set_on_error_received(std::function<void(const ErrorReport&)> callback);
  void set_on_debug_message(std::function<void(const std::string&)> callback);
  void set_on_bus_load(std::function<void(long long)> callback);
  void set_on_tx_echo(std::function<void(int)> callback);

  // ---- internals, public for tests and diagnostics ----

  /// Writes `command` + CR in one write and, when waiting, waits for its reply line. It
  /// waits when `wait_feedback` is true; when it is empty, when `enable_feedback` is on and
  /// the adapter accepted feedback mode or the command is the version query ("V", "v");
  /// never for "C", nor from a callback, nor with a time-out of zero. A wait lasts at most
  /// the driver's `timeout` from the write (see the class notes: the write waits for the turn
  /// of this command, the line may be preceded by the version query, and after a lost version
  /// line the write may first wait for the order to be decided). Returns empty for no reply (also one that position
  /// cannot tell) and for "#"; throws `SLCANError` "Command failed: " + message for an error code; returns any other
  /// reply line with its CR. "Serial port not connected" when not connected.
  std::optional<std::string> _send_command(std::string_view command, std::optional<bool> wait_feedback = std::nullopt);
  /// Reads one reply line: from the port while the receive thread is not running, else the
  /// next reply line that no earlier command expects, as the receive thread hands it over.
  /// The line with its CR, or empty on time-out / non-ASCII bytes.
  std::optional<std::string> _read_response(std::optional<double> timeout = std::nullopt);
  /// The message for an adapter error code such as "#4".
  static std::string _get_error_message(std::string_view error_code);
  /// Dispatches one received line (frames to the queue, reports to the callbacks; a callback's
  /// failure is logged, not thrown).
  void _process_response(std::string_view response);
  /// Decodes one frame line (without its CR); empty for a line that is not a frame.
  static std::optional<RecvCanFrame> _parse_can_frame(std::string_view frame_str);
  /// Decodes an error report line; empty for a short or malformed one.
  static std::optional<ErrorReport> _parse_error_report(std::string_view error_str);
  /// Decodes a bus-load line ("L" + decimal integer).
  static std::optional<long long> _parse_bus_load(std::string_view load_str);
  /// Decodes a transmit echo marker line ("M" + hex number).
  static std::optional<int> _parse_tx_echo_marker(std::string_view marker_str);
  /// Reads a version reply ("+key:value\tkey:value...") into the version info.
  void _parse_version_info(std::string_view version_str);
  /// Builds the frame line for `send_frame` (without CR) after checking every value;
  /// logs the length diagnostics. Throws `std::invalid_argument`.
  static std::string _encode_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote,
                                   bool is_fd, bool brs, std::optional<int> marker, std::size_t* sent_length = nullptr,
                                   char* type_letter = nullptr);

 private:
  // Initialises the adapter; true when it answered the version query with a version line.
  bool initialize();
  // `version_answered`: the command exchange may probe the order of the replies with the
  // version query (see ReplyQueue).
  void start_receive_thread(bool version_answered);
  void stop_receive_thread();
  void receive_worker(hand::core::WorkerContext& context, std::shared_ptr<hand::platform::SerialPort> port);
  void reader_ended();
  // True when a waiting command got its reply (woken by release_answered). `copy_possible`:
  // a reply equal to the one before it, read together with it.
  bool handle_line(std::string_view line, bool copy_possible = false);
  void dispatch_line(std::string_view line);
  bool is_reply_line(std::string_view line) const;
  void close_port() noexcept;
  bool extended_commands() const;
  std::shared_ptr<hand::platform::SerialPort> current_port() const;
  void release_receivers();

  struct Exchange {
    std::optional<std::string> reply;
    bool acknowledged = false;  ///< the reply was "#"
  };

  // One command line: `command` is the text, `line` the text with its CR.
  Exchange exchange(std::string_view command, std::string_view line, std::optional<bool> wait_feedback);
  Exchange exchange_direct(std::string_view command, std::string_view line, bool wait);
  // A command that waits for its reply, once the receive thread runs: takes its turn.
  Exchange exchange_handed_over(std::string_view command, std::string_view line);
  // A command that does not wait for its reply, or one from a callback: written at once, or
  // queued while a command awaits its reply.
  Exchange exchange_unawaited(std::string_view command, std::string_view line);
  // Waits for the reply of `waiter`, the command awaited, and ends the await (unless the
  // receive thread has ended it).
  std::optional<std::string> await_reply(detail::ReplyWaiter& waiter, std::chrono::steady_clock::time_point deadline,
                                         std::optional<std::string_view> command);
  // Under write_mx_: writes the queued lines of callbacks, in one write.
  void flush_outbox_locked();
  // The end of `waiter`'s wait for its reply (when it is still the one awaited): the queued
  // lines go out, and the next sender's turn comes.
  void end_await(const detail::ReplyWaiter& waiter);
  // Receive thread, once it has handled the input that came with the replies it handed over:
  // ends the await of the command awaited when it was one of them (the queued lines go out,
  // the next sender's turn comes), then wakes the commands that got their replies.
  void release_answered();
  // A sender's turn to write a command that waits (see awaited_).
  class Turn;
  struct TurnWaiter;
  // Waits for the sender's turn (first come, first served).
  void take_turn();
  // Ends the turn taken: hands it to the first sender waiting for one, and wakes that sender
  // only.
  void end_turn();
  static Exchange classify(std::string_view command, std::optional<std::string> reply);

  SLCANOptions options_;
  std::atomic<int> arbitration_bitrate_;

  // Guarded by state_mx_: the port handle, version, data bit rate. The port handle is also
  // guarded by write_mx_ (changed only while both are held), so a sender reads it under
  // write_mx_ alone.
  mutable std::mutex state_mx_;
  std::shared_ptr<hand::platform::SerialPort> serial_;
  std::optional<int> data_bitrate_;
  std::optional<int> slcan_version_;
  hand::core::Record version_info_;

  std::atomic<bool> is_connected_{false};
  std::atomic<bool> is_open_{false};

  // Serialises the connection lifecycle and the command exchanges that read the port
  // themselves (while no receive thread runs).
  std::recursive_mutex io_mx_;
  // Guarded by io_mx_: connect is initialising the adapter (the exchange reads replies itself).
  bool initializing_ = false;
  // Held for one write of a command line together with the registration of its reply, so
  // that replies are expected in the order the lines go out. Never held while waiting.
  std::mutex write_mx_;

  // Guarded by write_mx_: the command that awaits its reply (its waiter, alive until its
  // sender, or the receive thread that handed the reply over, has ended the await here), or
  // none. One at a time: senders take turns, first come, first served, and the next one writes
  // once this wait has ended. Meanwhile lines that nobody waits for are queued in outbox_
  // (without CR: their commands), so that no reply of theirs can be confused with the one
  // awaited.
  const detail::ReplyWaiter* awaited_ = nullptr;
  std::vector<std::string> outbox_;

  // Guarded by turn_mx_ (never held while waiting for another lock): a sender has its turn
  // (from taking it until the await of its command has ended); the senders waiting for theirs,
  // in order of arrival, each waiting on its own stack (turn_first_ .. turn_last_, empty while
  // no turn is taken).
  std::mutex turn_mx_;
  bool turn_taken_ = false;
  TurnWaiter* turn_first_ = nullptr;
  TurnWaiter* turn_last_ = nullptr;

  std::atomic<bool> adapter_feedback_{false};   ///< "MF" was acknowledged while connecting
  std::atomic<bool> replies_separated_{false};  ///< the version query was answered: probes keep replies apart

  // Receive thread.
  std::mutex thread_mx_;
  hand::core::WorkerThread receive_thread_;
  std::atomic<bool> reader_active_{false};    ///< thread is reading the port
  std::atomic<std::thread::id> reader_id_{};  ///< the receive thread, while it runs
  // Odd while the receive thread, having handed over everything it read and found nothing
  // unread in the port, waits for input without reading it (see receive_caught_up); each
  // such wait counts it up twice, on entry and on exit.
  std::atomic<std::uint64_t> input_waits_{0};

  // Replies the adapter owes, in wire order, handed from the receive thread to the commands.
  std::unique_ptr<detail::ReplyQueue> replies_;

  // Receive queue.
  std::mutex receive_lock_;
  std::condition_variable receive_cv_;
  std::deque<RecvCanFrame> receive_queue_;
  std::uint64_t release_generation_ = 0;  ///< bumped to release waiting receivers

  // Callbacks: one slot of each kind (at most one registration). A line goes to the
  // callback that its walk meets first (the `bool&` argument: the line was delivered); one
  // set during the walk, also by the callback itself, takes the next line.
  template <typename Arg>
  using CallbackSlot = hand::core::CallbackRegistry<Arg, bool&>;
  CallbackSlot<const RecvCanFrame&> on_frame_received_;
  CallbackSlot<const ErrorReport&> on_error_received_;
  CallbackSlot<const std::string&> on_debug_message_;
  CallbackSlot<long long> on_bus_load_;
  CallbackSlot<int> on_tx_echo_;
};

/// Python-style escaped byte form with single quotes: b'31\xff', CR as \r.
std::string escaped_bytes(std::span<const std::uint8_t> data);

}  // namespace hand::can_utils::slcan::slcan
