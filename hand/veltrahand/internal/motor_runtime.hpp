#pragma once
/// @file
/// Internal to the motor driver (no public header includes it): the runtime of a `Motor`, the
/// one object that owns what runs on the driver's threads: the transport (a `FrameLink`), the
/// command and response queues, the send and receive threads, the write lock and the pacing,
/// the receive buffer and the response callbacks. `Motor` owns one and forwards its transport,
/// thread, buffer, queue and callback members to it.
///
/// Who runs on the threads: the receive thread runs only the runtime (reads, reassembly, the
/// response queue) and the registered response callbacks; the send thread runs the runtime and
/// the one executor it was given, which is `Motor::_execute_command`, a non-virtual member that
/// reaches only non-virtual members of `Motor`. No thread ever calls a virtual member itself;
/// only the users' response callbacks may reach a derived class, which is why a derived class
/// stops the threads (`shutdown`, through `Motor::_shutdown`) first in its destructor. `~Motor`
/// does the same before any member of `Motor` goes away.
///
/// The threads co-own the runtime (a `std::shared_ptr`), so a thread whose driver was destroyed
/// from one of its own response callbacks still has the runtime until it ends; such a thread
/// delivers and writes nothing more (`cut_off`) and calls no executor (the send thread has
/// been joined by then).
///
/// Sources: motor_runtime.cpp (connection, threads, the stops that end multi-step motions),
/// motor_send.cpp (frame send path, pauses), motor_receive.cpp (receive buffer, response queue,
/// callbacks), motor_owed.cpp (the replies owed to requests).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hand/core/blocking_queue.hpp"
#include "hand/core/callback_registry.hpp"
#include "hand/core/stop_record.hpp"
#include "hand/veltrahand/internal/frame_link.hpp"
#include "hand/veltrahand/motor.hpp"

namespace hand::veltrahand::motor::detail {

constexpr std::size_t kFrameLen = MotorProtocol::STD_FRAME_LEN;
// The smallest receive-buffer limit and debug preview a driver takes (smaller settings are
// raised to these).
constexpr std::int64_t kMinBufferLimit = 256;
constexpr std::int64_t kMinDebugPreview = 8;

/// Thrown on the send thread, before a frame, when the running command is cut off (an
/// emergency stop waits, or the connection ended); the dispatcher reports it. Not a
/// `std::exception`, so that no executor's own error handling takes it for a failed frame.
struct CommandAborted {
  const char* reason;
  /// The command is an emergency stop whose disable frame was not written when its connection
  /// ended: the dispatcher puts it back in front of the queue instead of reporting it.
  bool put_back = false;
};

/// The state that the worker threads and the runtime's callers coordinate through: run flags,
/// stop requests, the link state, the count of live workers.
struct MotorWorkerState {
  using Clock = std::chrono::steady_clock;

  std::mutex mutex;                 // guards the waits on `changed` and the counts below
  std::condition_variable changed;  // a stop request, a queued emergency stop, a worker ending
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> generation{0};     // grows at every start and every stop
  std::atomic<std::uint64_t> stop_requests{0};  // grows at every stop
  std::atomic<bool> link_lost{false};           // the transport's last read failed
  // A disconnect waits for a pending emergency stop to be written: the send thread takes
  // only stops, and the pauses end. Cleared when threads start.
  std::atomic<bool> closing{false};
  // The send thread of the running connection, for a disconnect that waits for it: its kernel
  // thread id (0 while there is none), and a count of its frame writes begun and ended, odd
  // while it is in one.
  std::atomic<int> sender_tid{0};
  std::atomic<std::uint64_t> sender_writes{0};
  int live_senders = 0;    // send threads that have not ended
  int live_receivers = 0;  // receive threads that have not ended

  /// The workers of connection `g` are to keep running.
  bool alive(std::uint64_t g) const { return running.load() && generation.load() == g; }

  /// Wakes every wait on `changed` after a condition it tests has changed.
  void notify() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  /// Waits up to `pause` for the end of connection `g`; true when it ended.
  bool wait_stop(std::uint64_t g, Clock::duration pause) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, pause, [&] { return !alive(g); });
  }

  /// Waits until no worker of the same kind from an earlier connection runs any more (one
  /// left behind by a stop that did not wait for it, e.g. stuck in a callback), so that
  /// frames are written and callbacks are called by one thread at a time; false when
  /// connection `g` ended first.
  bool wait_for_predecessors(std::uint64_t g, const int& live) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return live <= 1 || !alive(g); });
    return alive(g);
  }
};

/// The replies owed to the requests written so far, and the request-and-wait reads that wait
/// for one of them: the one place where a reply is paired with the request it answers.
///
/// Replies carry a motor and a kind (the information code), not a request, and a motor at rest
/// answers every request with the same bytes, so the bytes of a reply tell nothing about which
/// request it answers. As the send thread writes an information request (status and angle
/// queries are information-01 requests), it records the replies the request is owed, in write
/// order: one of its motor and kind, or, for a request to every motor (device 255), one of each
/// motor 1 .. motor count. Each entry has a reply window: from the moment it was recorded,
/// right before the write (a reply may come before the write returns), until the reply
/// deadline after the end of the write (`reply_deadline()`, which follows the line's observed
/// round trip, counted from the end of the write: four times the longest of the last
/// `kRoundTrips` paired replies, 300 ms .. 1 s, and 1 s before any reply was paired), or until
/// the end of the budget of the read that waits on it when that is later. While the write has
/// not ended the window stays open, so a send thread held up between the recording and the end
/// of the write (a loaded machine, a write that waits on a full output buffer, a slow log sink
/// at debug level), however long, never has its request counted lost before it went out.
///
/// The pairing rests on what a motor does: it answers the requests of one kind in the order
/// they were written, at most once each, within the window or never. So the replies of one
/// motor and kind pair with its entries by count, in order; only a lost reply (or one later
/// than its window) can shift the count. Every way of matching the replies that came to the
/// entries that stays within those rules is possible; a reply is paired with an entry only when
/// every such matching pairs them (the earliest and the latest matching agree). Then it goes to
/// the read that waits on the entry, if any, else to the response queue. A reply that could
/// still answer the entry of a waiting read is held back until it is paired (a later reply can
/// settle it: the reply to the next request shows that the one before answered the older
/// request) or until no waiting read could get it; every other reply goes to the queue at once,
/// as an unsolicited one does. A reply that comes when no entry of its motor and kind is owed is
/// a surplus one and answers nothing.
///
/// An entry counts as lost only once its window has closed by how far the receive thread has
/// read (`read_up_to`): the moment at which the receive thread began its last read that took
/// everything then waiting (or found nothing) and whose replies it has handed on, since
/// everything that had arrived by then is in that read or an earlier one. A read that took as
/// much as the transport hands over at once (4095 bytes of a serial line, 65 frames of the CAN
/// FD link) may have left a backlog and moves nothing on. The same moment, as it stood before a
/// read, is the earliest at which that read's replies may have come (`take`): after a read that
/// left a backlog, the replies of the next reads may be as old as the ones of that read. A
/// pause of the receive thread (a long response callback, a loaded machine), however long and
/// however often, therefore leaves every entry owed until the replies that arrived meanwhile
/// have been read, and the replies read after it fit every entry they may answer.
///
/// While a motor and kind has an overdue entry (its window closed by the clock, not yet
/// answered nor counted lost), the count of its replies is not known, so a request-and-wait read
/// of that motor and kind does not send its request (`await_turn`): it waits, within its budget,
/// until the count is known again, or returns none. Reads of every other motor and kind go on.
/// The queued requests (queued reads, requests to every motor) still go out then; an entry of
/// theirs is paired with a reply only when every matching agrees, as any other, so it answers
/// no read wrongly. One case needs more: requests of one motor and kind that keep following
/// each other closer than the window (a monitor polling every motor) after a lost reply leave
/// every later reply of theirs undecided (any request in the window may be the one that lost
/// it), for as long as they go on. So once a reply of a motor and kind has stayed undecided for
/// half a window, every request owed a reply of that motor and kind, queued or not, waits
/// before it is queued until the record of that motor and kind has settled: a gap of a window
/// or two, once per such loss, for the requests of that motor (a request to every motor is
/// one), never for those of the others.
/// So:
/// - a read never gets the reply to another request, also when several threads read one motor
///   and a reply is lost while two of its requests are out, and when the receive thread pauses
///   longer than any window, however often;
/// - a late reply to a read that gave up is consumed for it (it goes to the queue) and never
///   answers the next read; the read's entry stays owed until its window ends;
/// - a lost reply costs its own read's time-out, and the reads of that motor and kind whose
///   replies come while the lost one's window is open and a second request is out may get
///   nothing (position cannot tell which request they answer); reads of other motors and kinds
///   never wait for it.
/// A reply later than its window, or a copy of a reply, breaks the rules the pairing rests on:
/// it may be taken for the reply to a later request. The window runs from the end of the
/// write, so a request that the line or the adapter holds up on its way to the motor after the
/// write has returned, for longer than the window, makes its reply late too. So does a reply
/// that the layers below the link still hold, where the link cannot see it, after the link has
/// taken everything they handed over (a reply still held there when its window has closed by
/// `read_up_to` is taken for lost, and may then be taken for a later request's reply): the
/// kernel's tty layer before the bytes reach the port's input count, and over CAN FD the native
/// SLCAN binding's library. Not such a case: the pauses of the receive thread, and the SLCAN
/// protocol driver's receive thread however long it stalls (the CAN FD link claims a read whole
/// only when that driver has queued everything that had reached its port).
///
/// The response callbacks see every reply as it comes, whichever way it then goes.
/// Configuration writes owe nothing here (no read waits for their acknowledgement, which goes
/// to the queue).
///
/// A request-and-wait read opens a `Ticket` under its command id before it queues its
/// request; the dispatcher calls `begin` as the send thread begins each command, which marks
/// the read's request begun (its time budget runs from then) and lets the read's entry be
/// recorded when the request is written.
class OwedReplies {
 public:
  using Clock = std::chrono::steady_clock;
  /// Where the replies that no read gets go (the response queue).
  using Sink = std::function<void(Response)>;

  /// The longest reply deadline, and the deadline before any reply was paired.
  static constexpr Clock::duration kMaxDeadline = std::chrono::seconds(1);
  static constexpr Clock::duration kMinDeadline = std::chrono::milliseconds(300);
  static constexpr int kDeadlineFactor = 4;
  /// How many of the last round trips the deadline follows.
  static constexpr std::size_t kRoundTrips = 64;
  /// How often `await_turn` looks again whether the count it waits for is known.
  static constexpr Clock::duration kTurnStep = std::chrono::milliseconds(5);

  /// A reply's motor and kind: (information code << 8) | device ID.
  using Key = std::uint16_t;
  static constexpr Key key(std::uint8_t device, std::uint8_t code) noexcept {
    return static_cast<Key>((code << 8) | device);
  }
  /// Matches no reply (code 0 is no information code): for a read of a device ID that no
  /// request can carry.
  static constexpr Key kNoKey = 0;

  explicit OwedReplies(Sink unpaired) : unpaired_(std::move(unpaired)) {}

 private:
  struct Wait {
    Key wants;                               // the reply the read waits for
    Clock::duration budget;                  // the read's budget, from `begun`
    std::optional<Clock::time_point> begun;  // when the send thread began its request
    std::optional<Response> reply;           // handed over by the receive thread
    bool recorded = false;                   // an entry waits for its reply
  };
  using Waits = std::map<std::string, Wait>;

 public:
  /// One request-and-wait read; closing it (on destruction) leaves its entry owed as if no read
  /// had waited on it (its late reply is consumed for it).
  class Ticket {
   public:
    Ticket(OwedReplies& owed, Waits::iterator wait) : owed_(owed), wait_(wait) {}
    ~Ticket() { owed_.close(wait_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    /// Waits up to `step` for the send thread to begin the request; when it began.
    std::optional<Clock::time_point> wait_begun(Clock::duration step) { return owed_.wait_begun(wait_->second, step); }
    /// Waits up to `step` for the reply to the request; takes it.
    std::optional<Response> wait_reply(Clock::duration step) { return owed_.wait_reply(wait_->second, step); }

   private:
    OwedReplies& owed_;
    const Waits::iterator wait_;
  };

  /// Opens the wait of the read whose request is the command `id`, that wants the reply
  /// `wants` and waits up to `budget` from the moment its request is begun (queue the command
  /// after this).
  [[nodiscard]] Ticket open(std::string id, Key wants, Clock::duration budget) {
    std::lock_guard lock(mutex_);
    return Ticket(*this,
                  waits_.insert_or_assign(std::move(id), Wait{wants, budget, std::nullopt, std::nullopt, false}).first);
  }

  /// A request-and-wait read waits for the reply to the command `id`.
  bool awaited(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return waits_.count(id) != 0;
  }

  /// Send thread, as it begins the command `id`: when a read waits for it, marks it begun; the
  /// command's requests are recorded for that read from now until the next command begins.
  void begin(const std::string& id) {
    std::unique_lock lock(mutex_);
    const auto wait = waits_.find(id);
    current_ = wait == waits_.end() ? nullptr : &wait->second;
    if (!current_) return;
    current_->begun = Clock::now();
    lock.unlock();
    changed_.notify_all();
  }

  /// The entries of one frame: its number (0: it owes nothing) and what it asked.
  struct Recorded {
    std::uint64_t number = 0;
    std::uint8_t device = 0;
    std::uint8_t code = 0;
  };

  /// The replies one frame is owed, recorded before the frame is written (a reply may come
  /// before the write returns); their windows open when the write has ended (`written`), and
  /// they leave the record again unless `written` is called.
  class Frame {
   public:
    /// Records what `frame` is owed (nothing unless it is an information request); the read
    /// of the command being run is given its entry only when `on_send_thread`.
    Frame(OwedReplies& owed, std::span<const std::uint8_t> frame, int motor_count, bool on_send_thread)
        : owed_(owed), recorded_(owed.owe(frame, motor_count, on_send_thread)) {}
    ~Frame() {
      if (recorded_.number != 0) owed_.withdraw(recorded_.number);
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    /// The write has ended: the entries stay, and their reply windows run from now.
    void written() {
      if (recorded_.number == 0) return;
      owed_.sent(recorded_);
      recorded_.number = 0;
    }

   private:
    OwedReplies& owed_;
    Recorded recorded_;
  };

  /// Receive thread: pairs `reply`, which came between `earliest` and now (see the class
  /// comment): hands it to the waiting read whose request it answers, holds it back, or passes
  /// it to the sink.
  void take(Response reply, Clock::time_point earliest);

  /// Forgets every entry (the connection ended, or a new one begins: nothing written before
  /// is answered on it), passes the replies held back to the sink and wakes the waiting
  /// reads, which look at the connection again.
  void clear();

  /// The current reply deadline (see the class comment).
  Clock::duration reply_deadline() const;

  /// Receive thread, after it has handed on the replies of a read that began at `began` and
  /// took everything then waiting (or found nothing): everything that arrived before `began`
  /// has been read. Counts as lost the entries whose windows closed before it (see the class
  /// comment).
  void read_up_to(Clock::time_point began);

  /// A thread about to queue an information request for `code` to `device` (255, or none: to
  /// every motor), never the receive thread: waits until the count of the replies of every
  /// motor and kind it is owed is known (see the class comment): no reply of theirs has stayed
  /// undecided for half a window, and, for a request-and-wait read (`own_read`), no entry of
  /// theirs is overdue. False when `until` came first or the record was cleared meanwhile.
  bool await_turn(std::optional<std::uint8_t> device, std::uint8_t code, bool own_read, Clock::time_point until);

 private:
  struct Entry {
    std::uint64_t number;       // the frame that owes it
    Clock::time_point written;  // when the frame was recorded, right before its write
    Clock::time_point sent;     // when its write ended (zero before)
    Clock::time_point due;      // the end of its reply window (`kUnsent` before the write ended)
    Wait* wait;                 // the read waiting on it, or none
  };
  /// The window of an entry whose frame is being written: it closes at no time.
  static constexpr Clock::time_point kUnsent = Clock::time_point::max();
  /// A reply not yet paired, or paired while an older reply is not.
  struct Arrival {
    Clock::time_point earliest;  // it came between these two moments
    Clock::time_point at;
    std::optional<Response> reply;  // held back for a waiting read; empty once passed on
    bool paired = false;
  };
  /// What the record knows of one motor and kind.
  struct Owed {
    std::deque<Entry> entries;     // in write order; those paired leave
    std::deque<Arrival> arrivals;  // in arrival order
  };

  Recorded owe(std::span<const std::uint8_t> frame, int motor_count, bool on_send_thread);
  /// Opens the reply windows of the entries of `frame`, whose write has just ended.
  void sent(const Recorded& frame);
  void withdraw(std::uint64_t number);
  std::optional<Clock::time_point> wait_begun(Wait& wait, Clock::duration step);
  std::optional<Response> wait_reply(Wait& wait, Clock::duration step);
  void close(Waits::iterator wait);
  /// Lock held: pairs what can be paired in `owed`, passes on the replies no waiting read can
  /// get, and drops the entries and arrivals that nothing can change any more (a window counts
  /// as closed by `read_up_to_`). True when a waiting read was handed its reply, or an entry
  /// left (a read waiting for its turn may go on).
  bool settle(Owed& owed);
  /// Lock held: the reply deadline.
  Clock::duration deadline_locked() const;
  /// Lock held: counts the round trip of a paired reply.
  void observe_round_trip(Clock::duration round_trip);

  const Sink unpaired_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;                         // a request begun, a reply handed over, the record cleared
  Waits waits_;                                             // guarded by mutex_
  Wait* current_ = nullptr;                                 // the read of the command the send thread runs
  std::map<Key, Owed> owed_;                                // per motor and kind
  std::array<Clock::duration, kRoundTrips> round_trips_{};  // the last ones, a ring
  std::size_t round_trips_seen_ = 0;
  std::uint64_t frames_ = 0;        // frames that owed replies, for the entries' numbers
  std::uint64_t clears_ = 0;        // grows at every `clear`: the waits look again
  Clock::time_point read_up_to_{};  // everything that arrived before it has been read
};

class MotorRuntime;

/// The motion that queued a step: where it began in the record of stops, and its motors.
struct MotionOfSteps {
  core::StopRecord::Mark mark;
  std::vector<int> motors;
};

/// What a worker thread knows about itself; all empty on other threads.
struct WorkerContext {
  const MotorRuntime* owner = nullptr;  // the runtime whose worker runs on this thread
  std::uint64_t generation = 0;         // its connection
  bool sender = false;                  // the send thread
  bool running_stop = false;            // the send thread runs an emergency stop
};

/// The calling thread's worker context (thread-local).
WorkerContext& this_worker() noexcept;

/// See the file comment. Every member may be called from any thread unless it says otherwise.
class MotorRuntime : public std::enable_shared_from_this<MotorRuntime> {
 public:
  /// Runs one command on the send thread; its failures are its own to report.
  using Executor = std::function<void(const Command&)>;

  /// Takes the transport chosen by the driver and the settings of `options` (send interval,
  /// motor count, receive buffer settings, raised to their minimums); `execute` runs every
  /// command the send thread takes. Starts nothing.
  MotorRuntime(std::unique_ptr<FrameLink> link, const MotorOptions& options, Executor execute);
  ~MotorRuntime();
  MotorRuntime(const MotorRuntime&) = delete;
  MotorRuntime& operator=(const MotorRuntime&) = delete;

  // -- state -------------------------------------------------------------------------------
  bool connected() const noexcept { return connected_.load(); }
  bool running() const noexcept { return workers_.running.load(); }
  /// The transport's last read failed (the device is gone); readers stop waiting.
  bool link_lost() const noexcept { return workers_.link_lost.load(); }
  /// The calling thread is one of this runtime's workers.
  bool on_own_thread() const noexcept { return this_worker().owner == this; }
  /// The calling thread is a worker of this runtime whose connection has ended: it delivers and
  /// writes nothing more.
  bool cut_off() const noexcept;
  FrameLink& link() const noexcept { return *link_; }
  CommandQueue& commands() noexcept { return commands_; }
  core::BlockingQueue<Response>& responses() noexcept { return responses_; }

  // -- connection and threads (motor_runtime.cpp) -----------------------------------------
  /// `Motor::connect` (see there), without the thread check.
  bool connect();
  /// `Motor::disconnect` (see there), without the thread check (also from a worker: the
  /// destructor's case). Writes a pending emergency stop first (`write_pending_stop`).
  void disconnect();
  /// The owner's destructor: disconnects (errors logged at debug level
  /// "Motor 析构时断开连接出错: <error>") and joins every thread except the calling one, which
  /// ends by itself once its callback returns. Afterwards no executor is called any more.
  void shutdown() noexcept;
  /// `Motor::_start_communication_threads`.
  void start_threads();
  /// `Motor::_stop_communication_threads`.
  void stop_threads();
  /// Body of the send thread of connection `generation`.
  void send_worker(std::uint64_t generation);
  /// Body of the receive thread of connection `generation`.
  void receive_worker(std::uint64_t generation);

  // -- send path (motor_send.cpp) ------------------------------------------------------------
  /// `Motor::_send_raw`.
  void send_raw(std::span<const std::uint8_t> frame);
  /// `Motor::_precise_sleep`: `pause` from a stop count read now.
  void precise_sleep(double duration);
  /// Pauses `duration` seconds as `Motor::_precise_sleep`, ending early for a queued emergency
  /// stop or for a stop of the threads counted after `stops` (a reading of
  /// `MotorWorkerState::stop_requests`, taken before the frame that the pause follows was
  /// written, so a stop that arrives during the write is not missed).
  void pause(double duration, std::uint64_t stops);
  /// Ends the pauses under way (a queued emergency stop must not wait for them).
  void wake_pauses() { workers_.notify(); }

  // -- receive path (motor_receive.cpp) ------------------------------------------------------
  void on_bytes_received(std::span<const std::uint8_t> data);
  void process_receive_buffer();
  /// Buffer lock held.
  void periodic_resync_locked();
  /// Buffer lock held.
  void enforce_max_locked();
  /// Hands `response` to the request-and-wait read it is owed to, or else queues it (see
  /// `OwedReplies`; a reply is held back while it is not known whether it is a waiting
  /// read's), and calls the callbacks with it. Without a registered callback the
  /// response moves instead of being copied.
  void dispatch_response(Response response);
  void clear_receive_buffer();
  Record buffer_status() const;
  void configure_receive_buffer(std::optional<std::int64_t> max_size, std::optional<double> trim_interval_sec,
                                std::optional<std::int64_t> debug_preview_bytes);

  // -- response queue and callbacks (motor_receive.cpp) ---------------------------------------
  CallbackId add_callback(ResponseType type, ResponseCallback callback);
  bool remove_callback(ResponseType type, CallbackId id);
  /// Waits up to `timeout` seconds (non-negative, checked by the caller).
  std::optional<Response> get_response(double timeout);
  Record queue_status() const;
  /// Puts an ERROR_RESPONSE {"error", "command_id"} on the response queue (no callback runs).
  void put_error_response(std::string_view error, std::string_view command_id);

  // -- replies owed to requests (motor_receive.cpp; the request-and-wait reads in
  //    motor_readers.cpp, the dispatcher in motor_commands.cpp) ----------------------------
  OwedReplies& owed_replies() noexcept { return owed_replies_; }

  // -- stops and the steps of multi-step motions (motor_runtime.cpp; see `Motor::Motion`) ------
  /// The record of the stops that end multi-step motions.
  const core::StopRecord& stops() const noexcept { return stops_; }
  /// Records a stop of everything and then runs `queue` (which queues the stop's command),
  /// under the guard under which a motion checks the record and queues a step.
  void record_stop_all(const std::function<void()>& queue = {});
  /// The same for a stop of `motors`.
  void record_stop(std::span<const int> motors, const std::function<void()>& queue);
  /// `Motor::Motion::step` of the motion that took `mark` and drives `motors`.
  bool queue_step(core::StopRecord::Mark mark, std::span<const int> motors, const std::function<void()>& queue);
  /// Puts `command` at the back of the command queue, marked as a motion's step when the
  /// calling thread is inside `queue_step`.
  void queue_command(Command command);
  /// Send thread, as it takes the command `id`: true when it is the step of a motion that a
  /// stop has ended since the step was queued (the command is then dropped unsent). Forgets
  /// the step either way.
  bool ended_step(const std::string& id);

 private:
  struct WorkerThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void close_after_failure();
  /// Before the line is let go: when an emergency stop is outstanding (queued, or taken and
  /// not done) on a running connection, also one whose last read failed (`link_lost`: the
  /// line may still take a write), lets the send thread write it and nothing else
  /// (`MotorWorkerState::closing`), and waits until it is done (written, or its write failed)
  /// or the connection ends. The send thread is given whatever time it is held up on its way:
  /// its writes (each ends by the transport's write time-out, and the disconnect would wait
  /// for the one under way anyway, for the write lock), the time it waits for a processor
  /// (as the kernel tells it: the waits it counted, and a thread runnable now that has not
  /// run since the last look), and every time this thread was held up while it waited (the
  /// whole process may have been). The wait gives up only when the send thread has had
  /// `kStopWaitLimit` besides those without getting the stop done (it is blocked where it
  /// should not be); a stop not written by then stays in front of the queue for the next
  /// connection.
  void write_pending_stop();
  void stop_worker(WorkerThread& worker, std::chrono::steady_clock::time_point deadline);
  void receive_once(std::uint64_t generation);
  /// On the send thread: throws `CommandAborted` when the running command is to stop before
  /// its next frame. Elsewhere: nothing.
  void check_command_may_continue() const;
  /// The pause before a write is retried; on the send thread it ends early, and throws
  /// `CommandAborted`, when the running command is cut off.
  void retry_pause(double seconds);

  const std::unique_ptr<FrameLink> link_;
  const Executor execute_;
  const double send_interval_;
  const int motor_count_;

  CommandQueue commands_;
  core::BlockingQueue<Response> responses_;
  OwedReplies owed_replies_;
  std::atomic<bool> connected_{false};

  // write lock: one frame and its pause
  std::mutex write_lock_;

  // worker threads
  MotorWorkerState workers_;
  WorkerThread send_thread_;
  WorkerThread receive_thread_;
  std::vector<std::thread> stale_threads_;  // threads that outlived their stop's 1 s wait

  // receive thread only: the earliest moment at which the replies of the read being processed
  // may have come: the start of the last read that took everything then waiting (or found
  // nothing), since everything that had arrived before it was in that read or an earlier one
  std::chrono::steady_clock::time_point reply_earliest_{};

  // receive buffer (guarded by buffer_lock_)
  mutable std::mutex buffer_lock_;
  Bytes receive_buffer_;
  std::atomic<std::size_t> receive_buffer_size_{0};
  std::int64_t max_receive_buffer_size_ = 1024;
  double receive_buffer_trim_interval_ = 5.0;
  std::int64_t receive_buffer_debug_preview_ = 64;
  double last_receive_buffer_trim_ts_ = 0.0;

  // Stops and the steps of multi-step motions still queued: the motion each belongs to.
  core::StopRecord stops_;
  std::recursive_mutex stop_guard_;  // a stop's recording and command; a step's check and commands
  std::mutex steps_mutex_;           // guards steps_
  std::map<std::string, std::shared_ptr<const MotionOfSteps>> steps_;  // command id -> its motion

  // Response callbacks: one registry for every type; each registration is called with the
  // response and the walk's limit, and runs its callable for responses of its own type when it
  // was registered before the walk began (its number below the limit).
  core::CallbackRegistry<const Response&, std::uint64_t> callbacks_;
  std::mutex callbacks_mutex_;                         // guards the two below
  std::map<CallbackId, ResponseType> callback_types_;  // registered handles and their types
  std::uint64_t next_callback_number_ = 0;             // registration order, for the walks' limits
};

}  // namespace hand::veltrahand::motor::detail
