// Tests of the pairing of the request-and-wait reads with the replies to their own requests
// when replies come late, are lost or stalled, the receive thread is held up, or a motor is
// offline for a while, and of their answers on a line without faults whatever other threads
// read: over the simulated motor bus on a pseudo-terminal and over CAN FD behind the simulated
// SLCAN adapter. Where a check needs it, the bus stamps information replies (`stamp_replies`)
// and records which request each answered, so a read's result is checked against what the bus
// sent for its own request; elsewhere motors at rest answer every request alike, as they do.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/tavisk.hpp"
#include "hand/platform/serial_port.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/stall_meter.hpp"
#include "tests/veltrahand/motor_readers_test_util.hpp"

namespace {

using namespace motor_readers_test;
using hand::sim::SimReply;
using hand::sim::SimReplyFate;

// A bus (on its own pseudo-terminal, or behind a simulated adapter) and a driver connected to it.
struct Line {
  std::unique_ptr<hand::sim::SlcanAdapter> adapter;
  std::unique_ptr<MotorBus> bus;
  std::unique_ptr<ProbeMotor> motor;

  explicit Line(const std::string& backend, hand::sim::MotorBusOptions options = {.stamp_replies = true}) {
    if (backend == "serial") {
      bus = std::make_unique<MotorBus>(options);
      motor = std::make_unique<ProbeMotor>(
          MotorOptions{.port = bus->device_path(), .send_interval = 0.001, .receive_buffer_trim_interval = 0.0});
    } else {
      adapter = std::make_unique<hand::sim::SlcanAdapter>();
      bus = std::make_unique<MotorBus>(*adapter, options);
      motor = std::make_unique<ProbeMotor>(MotorOptions{.port = adapter->device_path(),
                                                        .use_slcan = true,
                                                        .slcan_backend = backend,
                                                        .send_interval = 0.001,
                                                        .receive_buffer_trim_interval = 0.0});
    }
  }
  ~Line() {
    if (motor) motor->disconnect();
    motor.reset();
    bus.reset();
  }
};

// The index in `frames` of the `n`-th (from 0) request to motor `m` alone for information `code`.
std::optional<std::size_t> nth_request(const std::vector<hand::sim::SimHostFrame>& frames, int m, std::uint8_t code,
                                       int n) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i].bytes;
    if (f[1] != 0xAA || f[4] != 0xA0 || f[5] != 0 || f[8] != m || f[9] != code) continue;
    if (n-- == 0) return i;
  }
  return std::nullopt;
}

std::optional<SimReply> reply_to(const std::vector<SimReply>& replies, std::size_t request, int m) {
  for (const SimReply& r : replies) {
    if (r.request == request && r.motor == m) return r;
  }
  return std::nullopt;
}

// The stamp an angle of a stamped reply carries.
std::int16_t stamp_of(double angle) { return static_cast<std::int16_t>(std::lround(angle * 128.0)); }

// When the driver's send thread began the command that wrote each frame ("执行命令: <type>", at
// info level, right before a request-and-wait read's budget starts to run) and when it wrote
// the frame ("发送数据: <frame>", at debug level, right before the write). The bus may read a
// frame much later than that on a loaded machine.
class SendLog {
 public:
  SendLog() : sink_(std::make_shared<Sink>()) {
    sink_->set_level(spdlog::level::trace);
    hand::lurvo::LogManager::instance().add_observer(sink_);
  }
  ~SendLog() { hand::lurvo::LogManager::instance().remove_observer(sink_); }
  SendLog(const SendLog&) = delete;
  SendLog& operator=(const SendLog&) = delete;

  struct Sent {
    Clock::time_point begun;    // its command began
    Clock::time_point written;  // it was written
  };
  // For each of `frames` (in the order the bus read them), when the driver began and wrote it;
  // none when no line of it was found.
  std::vector<std::optional<Sent>> sent(const std::vector<hand::sim::SimHostFrame>& frames) const {
    const auto lines = sink_->lines();
    std::vector<std::optional<Sent>> out(frames.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string text = hex_dump(frames[i].bytes);
      for (std::size_t j = next; j < lines.size(); ++j) {
        if (lines[j].text != text) continue;
        out[i] = Sent{lines[j].begun, lines[j].written};
        next = j + 1;
        break;
      }
    }
    return out;
  }

 private:
  struct Line {
    Clock::time_point begun, written;
    std::string text;
  };
  class Sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
   public:
    std::vector<Line> lines() const {
      std::lock_guard lock(mx_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      static constexpr std::string_view kBegin = "执行命令: ";
      static constexpr std::string_view kWrite = "发送数据: ";
      const std::string_view text(msg.payload.data(), msg.payload.size());
      const bool begin = text.substr(0, kBegin.size()) == kBegin;
      if (!begin && text.substr(0, kWrite.size()) != kWrite) return;
      const auto now = Clock::now();
      std::lock_guard lock(mx_);
      if (begin) {
        begun_ = now;
      } else {
        lines_.push_back(Line{begun_, now, std::string(text.substr(kWrite.size()))});
      }
    }
    void flush_() override {}

   private:
    mutable std::mutex mx_;
    Clock::time_point begun_{};
    std::vector<Line> lines_;
  };
  std::shared_ptr<Sink> sink_;
};

// What the bus had recorded at one moment: the frames it received and the information replies
// it made. The bus makes the replies to a frame just before it lists the frame, so the replies
// are copied first, and a reply whose frame is not in the later copy of the frames yet (the
// driver may still be sending) is left out: every reply's request is among the frames. With a
// send log, also when the driver wrote each frame.
struct BusRecord {
  std::vector<hand::sim::SimHostFrame> frames;
  std::vector<SimReply> replies;
  std::vector<std::optional<SendLog::Sent>> sent;
  // When the driver wrote frame `i` (when the bus read it, without a send log).
  Clock::time_point when(std::size_t i) const { return i < sent.size() && sent[i] ? sent[i]->written : frames[i].time; }
  // When the send thread began the command that wrote frame `i` (when the bus read it, without
  // a send log).
  Clock::time_point begun(std::size_t i) const { return i < sent.size() && sent[i] ? sent[i]->begun : frames[i].time; }
};

BusRecord record_of(const MotorBus& bus, const SendLog* log = nullptr) {
  BusRecord record;
  record.replies = bus.replies();
  record.frames = bus.frames_received();
  std::erase_if(record.replies, [&](const SimReply& r) { return r.request >= record.frames.size(); });
  if (log != nullptr) {
    record.sent = log->sent(record.frames);
  }
  return record;
}

// What the bus answered motor `m`'s requests for information `code` with, for failure messages.
std::string history_of(const BusRecord& bus, int m, std::uint8_t code) {
  std::string history;
  for (const SimReply& r : bus.replies) {
    if (r.motor != m || r.code != code) continue;
    const auto origin = bus.frames.front().time;  // there is a frame: the reply's request
    const auto ms = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - origin).count(); };
    const hand::sim::SimHostFrame& request = bus.frames[r.request];
    history += fmt::format(" [req {} {} at {:.1f} ms: stamp {}{}, sent {:.1f} ms x{}]", r.request,
                           request.bytes[8] == 255 ? "all" : "one", ms(request.time), r.stamp, r.lost ? " lost" : "",
                           r.copies ? ms(r.sent) : 0.0, r.copies);
  }
  return history;
}

std::optional<double> read_angle(ProbeMotor& m, int motor, std::uint8_t code, double budget) {
  if (code == 1) return m.get_motor_angle(motor, true, budget);
  const std::optional<Record> data = m._get_config_info_02_sync(motor, budget);
  if (!data) return std::nullopt;
  return data->at("angle_fb").get<double>();
}

// One request-and-wait read: what it asked and got, and when it began and returned.
struct PropertyRead {
  int motor;
  std::uint8_t code;
  double budget;
  Clock::time_point start, end;
  std::optional<double> angle;
};

// When the driver's receive thread handed on each information reply (a response callback sees
// every reply right after the driver has paired it or passed it on), per motor and kind, in
// order: the k-th of a motor and kind is the k-th that the bus sent (the bus sends a motor's
// replies in request order, and these tests send no copies).
class ReplyArrivals {
 public:
  explicit ReplyArrivals(Motor& motor) {
    for (const ResponseType type : {ResponseType::CONFIG_INFO_01_RESPONSE, ResponseType::CONFIG_INFO_02_RESPONSE}) {
      motor.add_response_callback(type, [this](const Response& r) {
        if (r.raw_data.size() < 20) return;
        const auto now = Clock::now();
        std::lock_guard lock(mx_);
        times_[{r.raw_data[5], r.raw_data[6]}].push_back(now);
      });
    }
  }
  // When the driver handed on each reply of motor `m` for information `code`, in order.
  std::vector<Clock::time_point> of(int m, int code) const {
    std::lock_guard lock(mx_);
    const auto found = times_.find({m, code});
    return found == times_.end() ? std::vector<Clock::time_point>{} : found->second;
  }
  // When the driver handed on each of `bus.replies` (none: not sent, or not come when the test
  // asked).
  std::vector<std::optional<Clock::time_point>> handed(const BusRecord& bus) const {
    std::lock_guard lock(mx_);
    std::vector<std::optional<Clock::time_point>> out(bus.replies.size());
    std::map<std::pair<int, int>, std::size_t> seen;
    for (std::size_t i = 0; i < bus.replies.size(); ++i) {
      const SimReply& r = bus.replies[i];
      if (r.copies == 0) continue;
      const std::size_t k = seen[{r.motor, r.code}]++;
      const auto found = times_.find({r.motor, r.code});
      if (found != times_.end() && k < found->second.size()) out[i] = found->second[k];
    }
    return out;
  }

 private:
  mutable std::mutex mx_;
  std::map<std::pair<int, int>, std::vector<Clock::time_point>> times_;
};

// When the bus saw the requests to the read's motor alone (or to every motor) for its kind
// while the read ran (from 0.1 s before it began), and when it sent their replies, from the
// read's start, for failure messages.
std::string own_requests_of(const BusRecord& bus, const std::vector<std::optional<Clock::time_point>>& handed,
                            const PropertyRead& read) {
  std::string text;
  const auto ms = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - read.start).count();
  };
  for (std::size_t i = 0; i < bus.frames.size(); ++i) {
    const auto& f = bus.frames[i].bytes;
    if (f[1] != 0xAA || f[4] != 0xA0 || f[5] != 0 || (f[8] != read.motor && f[8] != 255) || f[9] != read.code) continue;
    if (bus.frames[i].time < read.start - 100ms || bus.frames[i].time > read.end) continue;
    const auto reply = std::find_if(bus.replies.begin(), bus.replies.end(),
                                    [&](const SimReply& r) { return r.request == i && r.motor == read.motor; });
    if (reply == bus.replies.end()) continue;
    const auto& at = handed[static_cast<std::size_t>(reply - bus.replies.begin())];
    text += fmt::format(" [{} at {:.1f} ms, reply {}{}]", f[8] == 255 ? "all" : "one", ms(bus.frames[i].time),
                        reply->copies == 0 ? std::string(reply->lost ? "lost" : "not sent")
                                           : fmt::format("sent at {:.1f} ms", ms(reply->sent)),
                        at ? fmt::format(", handed on by the driver at {:.1f} ms", ms(*at)) : "");
  }
  return text.empty() ? " [no request of its own reached the bus while it ran]" : text;
}

// The stall the run met while `read` ran: the time the meter's thread lost to stalls from the
// read's start to its end (the receive thread's pauses that a test makes are added to the
// meter), or, when longer, the longest time the simulated bus itself took from reading a
// request of the read's motor and kind to writing its reply, over the replies it wrote while
// the read ran (a device that a loaded or slow machine held up; the driver waits for an
// earlier request's late reply before it asks again). Both are measured outside the driver:
// a reply the driver never handed on, or handed on late, and a request it never wrote, excuse
// nothing.
Clock::duration stall_met(const StallMeter& meter, const BusRecord& bus, const PropertyRead& read) {
  Clock::duration worst = meter.total(read.start, read.end);
  for (const SimReply& r : bus.replies) {
    if (r.motor != read.motor || r.code != read.code || r.copies == 0) continue;
    if (r.sent < read.start || bus.frames[r.request].time > read.end) continue;
    worst = std::max(worst, r.sent - bus.frames[r.request].time);
  }
  return worst;
}

// How long after `read` began the last request to its motor alone for its kind that was
// written while it ran was written: its own or a later one of another read of that motor (the
// bound is only looser then; the first could be another read's, written before its own); none
// when none was written while it ran.
std::optional<Clock::duration> queued_for(const BusRecord& bus, const PropertyRead& read) {
  std::optional<Clock::duration> last;
  for (std::size_t i = 0; i < bus.frames.size(); ++i) {
    const auto& f = bus.frames[i].bytes;
    if (f[1] != 0xAA || f[4] != 0xA0 || f[5] != 0 || f[8] != read.motor || f[9] != read.code) continue;
    const auto when = bus.when(i);
    if (when < read.start || when > read.end) continue;
    if (!last || when - read.start > *last) last = when - read.start;
  }
  return last;
}

// What a threaded test watches to bound liveness by what the run met: when the driver wrote each
// frame, when it handed each reply on, and the stalls of the machine. Disconnects the driver
// when it goes (no callback runs afterwards).
struct Watch {
  Motor& motor;
  SendLog log;
  ReplyArrivals arrivals;
  StallMeter meter;
  explicit Watch(Motor& m) : motor(m), arrivals(m) {}
  ~Watch() { motor.disconnect(); }
};

// Every read of a motor without faults, and how many of them were answered; a read leaves the
// count (`excused`) only when the meter measured stalls over its span of a third of its budget
// or of the shortest reply window (300 ms), whichever is less. The ones not answered, described.
struct Calm {
  int reads = 0;     // reads the meter did not excuse
  int answered = 0;  // of those
  int excused = 0;   // reads the meter excused
  std::string missed;
  std::string summary() const {
    return fmt::format("{} of {} reads answered ({} more excused by stalls the meter measured)", answered, reads,
                       excused);
  }
  // 19 in 20 at least of the reads that count are answered: a driver that loses replies now and
  // then falls far below; a rare read that lost its turn to the pairing's caution does not.
  bool nearly_all() const { return 20 * answered >= 19 * reads; }
};

bool calm_read(const Clock::duration stall, const PropertyRead& read) {
  const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(read.budget));
  return stall <= std::min<Clock::duration>(budget / 3, 100ms);
}

void count_calm(Calm& calm, const BusRecord& bus, const std::vector<std::optional<Clock::time_point>>& handed,
                const StallMeter& meter, const PropertyRead& read) {
  const Clock::duration stall = stall_met(meter, bus, read);
  if (!calm_read(stall, read)) {
    ++calm.excused;
    return;
  }
  ++calm.reads;
  if (read.angle) {
    ++calm.answered;
  } else if (calm.missed.size() < 4000) {
    calm.missed += fmt::format(
        "\n  motor {} code {} (budget {:.3f} s, stall measured {:.1f} ms) got no reply;{}", read.motor, read.code,
        read.budget, std::chrono::duration<double, std::milli>(stall).count(), own_requests_of(bus, handed, read));
  }
}

// A read returns within its budget from the moment its request was written (from its start
// when none was written while it ran), 0.2 s, twice the longest stall the meter measured while
// it ran and twice the time the machine took from the meter's thread meanwhile (a thread
// starved in many short stalls, none long, loses that much too).
void expect_no_overrun(const BusRecord& bus, const StallMeter& meter, const PropertyRead& read) {
  const Clock::duration stall = meter.longest(read.start, read.end);
  const Clock::duration queued = queued_for(bus, read).value_or(Clock::duration::zero());
  const Clock::duration taken = meter.total(read.start, read.end);
  const auto budget = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(read.budget));
  EXPECT_LT(read.end - read.start, queued + budget + 200ms + 2 * stall + 2 * taken)
      << "motor " << read.motor << " code " << int(read.code) << ": a read of a motor without faults overran ("
      << std::chrono::duration<double, std::milli>(read.end - read.start).count() << " ms, budget " << read.budget
      << " s, its request written after " << std::chrono::duration<double, std::milli>(queued).count()
      << " ms, longest stall measured " << std::chrono::duration<double, std::milli>(stall).count()
      << " ms, time taken " << std::chrono::duration<double, std::milli>(taken).count() << " ms)";
}

// Checks the request-and-wait reads of one motor and kind against what the bus did: a read
// that got a stamped reply got the reply to a request to that motor alone written while it ran,
// no two reads got one reply, and every such request can be the own request of one read that
// ran when it was written (of those that got no reply, or the one that got its reply). That
// holds for any number of threads reading the motor: a read given another read's reply leaves
// that read's request to nobody. Without stamps, an answered read had a request of its own
// written while it ran whose reply was sent.
//
// The pairing rests on the motor answering within the reply window (300 ms at the least, from
// the end of the write) or never. A simulated bus that a loaded machine held up may answer a
// request later than that (the driver's own send log shows when the request was written); when
// the meter measured stalls of 100 ms or more (a third of that window) between the request's
// write and the reply, or the bus's own record shows it took longer than the window from
// reading the request to writing the reply, the reads and requests of that motor and kind from
// 1 s before such a reply was asked for until it was sent are not held to the pairing, and
// counted (the return value). A late reply without either is no excuse.
//
// Below the driver there are layers it cannot see into: the kernel's side of the line (bytes it
// has received and not yet passed to the port's input) on every line, the simulated adapter
// over CAN FD, and over the native SLCAN backend the native library's queue. A reply held there
// beyond a reply window may be taken for a later request's. Given `unseen_below` (when the
// driver handed each reply on), a reply the driver handed on more than the shortest window (300
// ms) after it wrote the request excuses the reads and requests of its motor and kind likewise:
// the window spans the bus's part and the part below together, and a delay of each within 300
// ms may still add up to more. A reply the driver never handed on excuses nothing: losing it is
// the fault. A test that holds the driver's own receive thread up passes `unseen_below` only
// for the native backend: there the driver's own stalls cannot be told from the library's,
// elsewhere they are the driver's to handle. What every line guarantees whatever the scheduling
// is checked for every stamped read all the same: the read got a reply that the bus sent to its
// motor and kind (for a request to that motor alone or to every motor) written before the read
// returned, and no two reads got one reply.
int check_reads_of(const std::vector<PropertyRead>& reads, int m, std::uint8_t code, bool stamped, const BusRecord& bus,
                   const StallMeter& meter,
                   const std::vector<std::optional<Clock::time_point>>* unseen_below = nullptr) {
  const std::vector<hand::sim::SimHostFrame>& frames = bus.frames;
  int excused = 0;
  // A reply that came more than the shortest window after its request was written, with a
  // stall the meter measured in between.
  const auto stalled_late = [&](Clock::time_point asked, Clock::time_point came) {
    return came - asked > 300ms && meter.total(asked, came) >= 100ms;
  };
  const auto answered_late = [&](Clock::time_point from, Clock::time_point to) {
    bool late = false;
    for (std::size_t i = 0; i < bus.replies.size() && !late; ++i) {
      const SimReply& r = bus.replies[i];
      if (r.motor != m || r.code != code || r.copies == 0) continue;
      const auto asked = bus.when(r.request);
      if (asked > to) continue;
      // The bus late: a stall measured meanwhile, or the bus itself taking longer than the window
      // from reading the request to writing its reply (its own record).
      late = !bus.sent.empty() && r.sent >= from - 1s &&
             (stalled_late(asked, r.sent) || r.sent - bus.frames[r.request].time > 300ms);
      if (unseen_below != nullptr && !late) {
        const std::optional<Clock::time_point> handed = (*unseen_below)[i];
        late = handed && *handed >= from - 1s && *handed - asked > 300ms;
      }
    }
    excused += late ? 1 : 0;
    return late;
  };
  if (stamped) {
    // Whatever the line: a reply the bus sent to this motor and kind, to a request written
    // before the read returned, to one read at most (a reply sent once).
    std::map<std::int16_t, int> taken;
    for (const PropertyRead& read : reads) {
      if (!read.angle) continue;
      const std::int16_t stamp = stamp_of(*read.angle);
      const auto sent = std::find_if(bus.replies.begin(), bus.replies.end(), [&](const SimReply& r) {
        return r.motor == m && r.code == code && r.stamp == stamp && r.copies > 0 && bus.begun(r.request) <= read.end;
      });
      if (sent == bus.replies.end()) {
        ADD_FAILURE() << "motor " << m << " code " << int(code) << ": a read got stamp " << stamp
                      << ", no reply the bus sent it for a request written before the read returned;"
                      << history_of(bus, m, code);
        continue;
      }
      EXPECT_TRUE(sent->copies > 1 || ++taken[stamp] == 1)
          << "motor " << m << " code " << int(code) << ": two reads got stamp " << stamp << history_of(bus, m, code);
    }
  }
  // A request's moment is when its command began (a read's budget runs from then, so the read
  // had not returned); without a send log, when the bus saw it, which is later: by a little,
  // and by a stall measured then.
  const auto slack = [&](Clock::time_point end, Clock::time_point then) {
    if (!bus.sent.empty()) return Clock::duration::zero();
    return Clock::duration(300ms) + (then > end ? meter.longest(end, then) : Clock::duration::zero());
  };
  std::vector<std::size_t> requests;  // to motor m alone, for `code`
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i].bytes;
    if (f[1] == 0xAA && f[4] == 0xA0 && f[5] == 0 && f[8] == m && f[9] == code) requests.push_back(i);
  }
  const auto reply_of = [&](std::size_t request) -> std::optional<SimReply> {
    return reply_to(bus.replies, request, m);
  };
  const auto history = [&] { return history_of(bus, m, code); };
  std::map<std::size_t, std::size_t> owner;  // request -> the read that got its reply
  std::vector<const PropertyRead*> open;     // reads that got no reply
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const PropertyRead& read = reads[r];
    if (!read.angle) {
      open.push_back(&read);
      continue;
    }
    const auto ran = [&](std::size_t request) {
      return bus.begun(request) >= read.start && bus.begun(request) <= read.end;
    };
    if (!stamped) {
      const bool own = std::any_of(requests.begin(), requests.end(), [&](std::size_t q) {
        const auto reply = reply_of(q);
        return ran(q) && reply && !reply->lost && reply->sent <= read.end;
      });
      if (!own && answered_late(read.start, read.end)) continue;
      EXPECT_TRUE(own) << "motor " << m << " code " << int(code) << ": a read got a reply to no request of its own;"
                       << history();
      continue;
    }
    const auto got = std::find_if(requests.begin(), requests.end(), [&](std::size_t q) {
      const auto reply = reply_of(q);
      return reply && reply->stamp == stamp_of(*read.angle);
    });
    if ((got == requests.end() || !ran(*got)) && answered_late(read.start, read.end)) continue;
    if (got == requests.end()) {
      ADD_FAILURE() << "motor " << m << " code " << int(code) << ": a read got stamp " << stamp_of(*read.angle)
                    << ", the reply to no request of that motor alone;" << history();
      continue;
    }
    EXPECT_FALSE(reply_of(*got)->lost) << "motor " << m << " code " << int(code) << ": a read got a reply never sent";
    EXPECT_TRUE(ran(*got)) << "motor " << m << " code " << int(code) << ": a read got stamp " << stamp_of(*read.angle)
                           << ", the reply to a request written before it began or after it returned;" << history();
    EXPECT_TRUE(owner.emplace(*got, r).second)
        << "motor " << m << " code " << int(code) << ": two reads got stamp " << stamp_of(*read.angle) << history();
  }
  if (!stamped) return excused;
  // Every other request is the own request of a read that got no reply: the one that ran when
  // it was written and returned first (the greedy choice is the best one for points in spans).
  for (const std::size_t q : requests) {
    if (owner.count(q) != 0) continue;
    const PropertyRead* best = nullptr;
    for (const PropertyRead* read : open) {
      const auto when = bus.begun(q);
      if (when < read->start || when > read->end + slack(read->end, when)) continue;
      if (best == nullptr || read->end < best->end) best = read;
    }
    if (best == nullptr && answered_late(bus.when(q), bus.when(q))) continue;
    if (best == nullptr) {
      ADD_FAILURE() << "motor " << m << " code " << int(code) << ": request " << q
                    << " is no read's own (a read got the reply to another's request);" << history();
      continue;
    }
    open.erase(std::find(open.begin(), open.end(), best));
  }
  return excused;
}

// Waits up to `limit` for `done`.
template <typename Done>
bool wait_until(Done done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The first reply the bus sent to motor `motor` after its first `before` replies, if any.
std::optional<SimReply> reply_after(const MotorBus& bus, std::size_t before, int motor) {
  const auto replies = bus.replies();
  const auto found = std::find_if(replies.begin() + static_cast<std::ptrdiff_t>(before), replies.end(),
                                  [motor](const SimReply& r) { return r.motor == motor && r.copies > 0; });
  if (found == replies.end()) return std::nullopt;
  return *found;
}

class Owed : public Readers, public ::testing::WithParamInterface<const char*> {};

// Whether the time from `from` to `to` stayed within `idle` and three times the stall the meter
// measured over that span (the bound of `StallMeter::limit`): a span longer than that is the
// code's own slowness, never the machine's.
bool within_stalls(const StallMeter& meter, Clock::time_point from, Clock::time_point to, Clock::duration idle) {
  return to - from <= idle + 3 * meter.total(from, to);
}

// A read that gave up leaves its late reply to itself: the bus answers 0.3 s after each
// request, a read of motor 3 gives up after 0.2 s, motor 3 is moved, and the next read
// returns the new angle, not the reply to the read that gave up. (A reader thread that a loaded
// machine wakes only after the late reply came takes that reply, its own: then nothing is left.)
// The driver hands both replies on: one it never hands on is a fault. The pairing rests on the
// first reply reaching the driver within its window, here 1 s from the end of its request's
// write (no reply was paired before). A loaded machine may hold the bus, the adapter, the
// native library or the kernel's side of the line up for longer, where the driver cannot see:
// such a round is void when the meter measured stalls that account for the delay (see
// `within_stalls`), and a failure otherwise. Rounds run until two of each kind of information
// were strict (six at most); fewer fail. The next read may go without a reply only when its
// own reply reached the driver after its budget.
TEST_P(Owed, ALateReplyToAReadThatGaveUpNeverAnswersTheNextRead) {
  constexpr int kStrictRounds = 2;  // per kind of information
  constexpr int kMostRounds = 6;
  for (const std::uint8_t code : {std::uint8_t{1}, std::uint8_t{2}}) {
    int strict = 0;
    int rounds = 0;
    for (; rounds < kMostRounds && strict < kStrictRounds && !HasFatalFailure(); ++rounds) {
      SCOPED_TRACE(::testing::Message() << "information " << int(code) << ", round " << rounds);
      Line line(GetParam(), {.stamp_replies = false});
      Watch watch(*line.motor);
      SimMotorState state;
      state.enabled = true;
      state.angle_deg = 10.0;
      line.bus->set_motor(3, state);
      line.bus->set_reply_fate([](int, std::uint8_t) { return SimReplyFate{.delay = 300ms}; });
      ASSERT_TRUE(line.motor->connect());
      const std::optional<double> first = read_angle(*line.motor, 3, code, 0.2);
      if (first) {
        EXPECT_NEAR(*first, 10.0, 0.01);
      }
      state.angle_deg = 25.0;
      line.bus->set_motor(3, state);
      const auto asked = Clock::now();
      const std::optional<double> angle = read_angle(*line.motor, 3, code, 5.0);
      // The bus sent both replies, and the driver handed both on.
      const auto sent = [&] {
        const auto replies = line.bus->replies();
        return std::count_if(replies.begin(), replies.end(),
                             [&](const SimReply& r) { return r.motor == 3 && r.code == code && r.copies > 0; });
      };
      ASSERT_TRUE(wait_until([&] { return sent() >= 2; }, 30s)) << "the bus sent " << sent() << " replies";
      const auto sent_at = Clock::now();
      const bool both = wait_until([&] { return watch.arrivals.of(3, code).size() >= 2; }, 10s);
      ASSERT_TRUE(both) << "the bus sent both replies, the driver handed on " << watch.arrivals.of(3, code).size()
                        << " of them within " << seconds(Clock::now() - sent_at)
                        << " s (stalls measured: " << seconds(watch.meter.total(sent_at, Clock::now())) << " s)";
      const std::vector<Clock::time_point> handed = watch.arrivals.of(3, code);
      const BusRecord bus = record_of(*line.bus, &watch.log);
      const auto request = nth_request(bus.frames, 3, code, 0);
      ASSERT_TRUE(request);
      const auto written = bus.when(*request);
      if (handed[0] - written > 1s) {
        // The bus answers after 0.3 s: a round is void only for the stalls measured meanwhile.
        EXPECT_TRUE(within_stalls(watch.meter, written, handed[0], 400ms))
            << "the first reply reached the driver only after " << seconds(handed[0] - written)
            << " s, and the meter measured stalls of " << seconds(watch.meter.total(written, handed[0]))
            << " s meanwhile";
        std::cout << "round " << rounds << " void: the first reply reached the driver after "
                  << seconds(handed[0] - written) << " s, stalls measured "
                  << seconds(watch.meter.total(written, handed[0])) << " s\n";
        continue;
      }
      ++strict;
      if (!angle) {
        EXPECT_GT(handed[1], asked + 5s) << "the next read got no reply, and its reply came after "
                                         << seconds(handed[1] - asked) << " s";
        continue;
      }
      EXPECT_NEAR(*angle, 25.0, 0.01) << "the next read got the late reply of the read that gave up";
      // The late reply was consumed for its own read: it is on the queue.
      const auto queued = drain(*line.motor);
      EXPECT_EQ(std::count_if(queued.begin(), queued.end(),
                              [&](const Response& r) { return r.raw_data.size() == 20 && r.raw_data[6] == code; }),
                first ? 0 : 1);
    }
    std::cout << "information " << int(code) << ": " << strict << " strict rounds of " << rounds << "\n";
    EXPECT_GE(strict, kStrictRounds) << "information " << int(code) << ": only " << strict << " of " << rounds
                                     << " rounds had the first reply within its window";
  }
}

// A USB-serial adapter that delivers after 16 ms against a budget of 10 ms: every read gives
// up; none returns the reply to another read's request.
TEST_P(Owed, ReadsWithABudgetShorterThanTheLineGetNothingElse) {
  Line line(GetParam());
  line.bus->set_reply_fate([](int, std::uint8_t) { return SimReplyFate{.delay = 16ms}; });
  ASSERT_TRUE(line.motor->connect());
  int answered = 0;
  for (int n = 0; n < 20; ++n) {
    const std::optional<double> angle = line.motor->get_motor_angle(3, true, 0.01);
    if (!angle) continue;
    ++answered;
    const auto request = nth_request(line.bus->frames_received(), 3, 1, n);
    ASSERT_TRUE(request);
    const auto reply = reply_to(line.bus->replies(), *request, 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->stamp, stamp_of(*angle)) << "read " << n;
  }
  RecordProperty("answered", answered);
}

// A reply later than the reply window (1 s until a round trip was seen; the bus answers after
// 1.5 s) but within the budget of the read that waits for it answers that read: the window of a
// request stays open until the end of its read's budget when that is later. Both kinds of
// information, each on a fresh connection (no round trip seen).
TEST_P(Owed, AReplyLaterThanTheWindowButWithinTheBudgetAnswersItsRead) {
  for (const std::uint8_t code : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(::testing::Message() << "information " << int(code));
    Line line(GetParam());
    line.bus->set_reply_fate([](int, std::uint8_t) { return SimReplyFate{.delay = 1500ms}; });
    ASSERT_TRUE(line.motor->connect());
    const auto asked = Clock::now();
    const std::optional<double> angle = read_angle(*line.motor, 3, code, 8.0);
    const auto returned = Clock::now();
    // The reply came after the window had closed: the state where a closed window shows.
    EXPECT_GE(returned - asked, 1500ms);
    const auto request = nth_request(line.bus->frames_received(), 3, code, 0);
    ASSERT_TRUE(request);
    const auto reply = reply_to(line.bus->replies(), *request, 3);
    ASSERT_TRUE(reply) << "the bus did not answer the read's request";
    ASSERT_TRUE(angle) << "the read got no reply within 8 s; the bus answered after 1.5 s";
    EXPECT_EQ(reply->stamp, stamp_of(*angle));
  }
}

// A point where one thread is held until the test lets it go: the held thread says it is there,
// and waits for `release` (at most `limit`).
class HoldPoint {
 public:
  void rearm() {
    std::lock_guard lock(mx_);
    holding_ = false;
    released_ = false;
  }
  // The held thread.
  void hold(std::optional<Clock::duration> limit = std::nullopt) {
    std::unique_lock lock(mx_);
    holding_ = true;
    cv_.notify_all();
    if (limit) {
      cv_.wait_for(lock, *limit, [&] { return released_; });
    } else {
      cv_.wait(lock, [&] { return released_; });
    }
  }
  // Waits up to `limit` for a thread to be held.
  bool wait_holding(Clock::duration limit) {
    std::unique_lock lock(mx_);
    return cv_.wait_for(lock, limit, [&] { return holding_; });
  }
  void release() {
    {
      std::lock_guard lock(mx_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mx_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

// Holds the driver's receive thread up in a response callback, as a slow callback does: the
// first information-01 reply of the motor given to `arm` keeps the thread until `release` (10 s
// at most, so that a failing test never hangs on it). Releases the thread and disconnects the
// driver when it goes (no callback runs afterwards).
class ReceiveHold {
 public:
  explicit ReceiveHold(Motor& motor) : motor_(motor) {
    motor.add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [this](const Response& r) {
      {
        std::lock_guard lock(mx_);
        if (armed_ == 0 || r.raw_data.size() < 20 || r.raw_data[5] != armed_) return;
        armed_ = 0;
      }
      point_.hold(10s);
    });
  }
  ~ReceiveHold() {
    release();
    motor_.disconnect();
  }
  ReceiveHold(const ReceiveHold&) = delete;
  ReceiveHold& operator=(const ReceiveHold&) = delete;

  void arm(std::uint8_t motor) {
    std::lock_guard lock(mx_);
    armed_ = motor;
  }
  // Waits up to `limit` for the receive thread to be held.
  bool wait_holding(Clock::duration limit) { return point_.wait_holding(limit); }
  void release() { point_.release(); }

 private:
  Motor& motor_;
  std::mutex mx_;
  std::uint8_t armed_ = 0;  // guarded by mx_
  HoldPoint point_;
};

// A request-and-wait read that waited for its turn spends only what is left of its budget.
// Motor 3 answers 1.5 s after each request, 1.5 times the budget of its reads (1 s). The
// receive thread is held up (in a response callback, as a slow one holds it) from before the
// first read until the late reply has reached the port and the second read has run for 0.85 s.
// The first read gets nothing; once its request's window has closed, the driver cannot tell
// whether that reply was lost, so the second read, called right after, waits for its turn
// until the late reply is read (0.85 s) and only then sends its request. It returns nothing
// (its own reply comes after its budget), no earlier than its budget and no later than its
// budget plus the stalls measured over its span, both counted from its call. Motor 4's reply
// to a queued read holds the receive thread; its round trip is the only one seen before, and
// the reply window, which follows it (0.3 s on an idle machine), is never longer than the
// budget. The queue gets every reply the bus sent, in order.
TEST_F(Readers, ARequestAndWaitReadThatWaitedForItsTurnSpendsOnlyWhatIsLeftOfItsBudget) {
  constexpr double kBudget = 1.0;
  constexpr Clock::duration kBudgetSpan = 1s;
  constexpr Clock::duration kTurn = 850ms;  // the receive thread held up from the second read's call
  const hand::testing::StallMeter meter;
  MotorBus bus({.stamp_replies = true});
  bus.set_reply_fate([](int m, std::uint8_t) { return SimReplyFate{.delay = m == 3 ? 1500ms : 0ms}; });
  hand::platform::SerialPort* port = nullptr;
  ProbeMotor motor(
      MotorOptions{.port = bus.device_path(),
                   .send_interval = 0.001,
                   .receive_buffer_trim_interval = 0.0,
                   .serial_opener = [&](const std::string& device, const hand::platform::SerialConfig& config) {
                     auto opened = hand::platform::open_serial_port(device, config);
                     port = opened.get();
                     return opened;
                   }});
  ReceiveHold hold(motor);
  ASSERT_TRUE(motor.connect());
  ASSERT_NE(port, nullptr);
  hold.arm(4);
  (void)motor.config_get_info_01(4);
  ASSERT_TRUE(hold.wait_holding(5s)) << "motor 4's reply did not reach the response callback";
  EXPECT_FALSE(motor.get_motor_angle(3, true, kBudget))
      << "the first read got a reply while the receive thread was held up";
  std::atomic<bool> called{false};
  std::atomic<bool> returned{false};
  Clock::time_point call;
  Clock::time_point back;
  std::optional<double> second;
  std::thread reader([&] {
    call = Clock::now();
    called = true;
    second = motor.get_motor_angle(3, true, kBudget);
    back = Clock::now();
    returned = true;
  });
  // The receive thread goes on once the first read's reply has reached the port (it is the only
  // frame left unread there) and the second read has run for 0.85 s.
  const auto reply_at_port = [&] {
    try {
      return port->in_waiting() >= 20;
    } catch (const std::exception&) {
      return false;
    }
  };
  const bool late_reply_came = wait_until([&] { return called.load(); }, 10s) && wait_until(reply_at_port, 10s);
  if (late_reply_came) std::this_thread::sleep_until(call + kTurn);
  const auto released = Clock::now();
  hold.release();
  const bool ended = wait_until([&] { return returned.load(); }, 10s);
  if (!ended) motor.disconnect();  // ends the read's wait
  reader.join();
  ASSERT_TRUE(late_reply_came) << "the first read's reply did not reach the port within 10 s";
  ASSERT_TRUE(ended) << "the second read did not return within 10 s";
  // When the second read's request reached the bus, from its call: how long it waited for its
  // turn (a turn as long as its budget leaves it nothing to send).
  const auto frames = bus.frames_received();
  const auto request = nth_request(frames, 3, 1, 1);
  const std::string turn = request ? fmt::format("{:.3f} s", seconds(frames[*request].time - call)) : "never";
  std::cout << "the second read sent its request after " << turn << " (the receive thread went on after "
            << seconds(released - call) << " s) and returned after " << seconds(back - call) << " s, stalls measured "
            << seconds(meter.stalled(call, back)) << " s\n";
  EXPECT_FALSE(second) << "the second read got a reply; its own came 1.5 s after its request";
  const Clock::duration took = back - call;
  EXPECT_GE(took, kBudgetSpan - 1ms) << "the second read gave up after " << seconds(took) << " s";
  EXPECT_LE(took, meter.limit(kBudgetSpan + 20ms, call, back))
      << "the second read returned " << seconds(took) << " s after its call, its budget is " << kBudget
      << " s; it sent its request after " << turn << ", stalls measured " << seconds(meter.stalled(call, back)) << " s";
  // Every reply reaches the queue, in the order the bus sent them: motor 4's, then the first
  // read's own and the second read's own (no read got them).
  const auto all_sent = [&] {
    const auto replies = bus.replies();
    return std::all_of(replies.begin(), replies.end(), [](const SimReply& r) { return r.copies > 0; });
  };
  ASSERT_TRUE(wait_until(all_sent, 10s)) << "the bus did not send every reply within 10 s";
  std::vector<std::pair<int, std::int16_t>> sent;
  for (const SimReply& r : bus.replies()) sent.emplace_back(r.motor, r.stamp);
  ASSERT_EQ(sent.size(), request ? 3u : 2u);
  ASSERT_TRUE(wait_until([&] { return motor.response_queue().size() >= sent.size(); }, 10s))
      << "the queue holds " << motor.response_queue().size() << " of the " << sent.size() << " replies";
  std::vector<std::pair<int, std::int16_t>> queued;
  for (const Response& r : drain(motor)) {
    queued.emplace_back(r.raw_data.size() == 20 ? r.raw_data[5] : -1, stamp_of(r.data.at("angle").get<double>()));
  }
  EXPECT_EQ(queued, sent);
}

// A serial port whose write of one chosen frame waits until the test lets it go, as a write
// waits on a full output buffer: the frame goes out only then.
class HoldingPort final : public hand::platform::SerialPort {
 public:
  explicit HoldingPort(std::unique_ptr<hand::platform::SerialPort> line) : line_(std::move(line)) {}

  // The next write of a frame for which `which` holds waits for `release`.
  void hold(std::function<bool(std::span<const std::uint8_t>)> which) {
    point_.rearm();
    std::lock_guard lock(mx_);
    which_ = std::move(which);
  }
  // Waits up to `limit` for the held write to begin waiting.
  bool wait_holding(Clock::duration limit) { return point_.wait_holding(limit); }
  void release() { point_.release(); }

  const std::string& name() const override { return line_->name(); }
  bool is_open() const override { return line_->is_open(); }
  void close() override {
    release();
    line_->close();
  }
  std::size_t in_waiting() override { return line_->in_waiting(); }
  Bytes read(std::size_t size) override { return line_->read(size); }
  Bytes read_available(std::size_t max_size) override { return line_->read_available(max_size); }
  Bytes read_until(std::uint8_t terminator, std::size_t max_size) override {
    return line_->read_until(terminator, max_size);
  }
  // How many frames were written before the held one (its index among the bus's frames).
  std::size_t held_index() const {
    std::lock_guard lock(mx_);
    return held_index_;
  }
  // When the held frame's write to the line returned (none before): taken on the writing
  // thread before the driver marks the write ended, so never after the moment its reply
  // window opens.
  std::optional<Clock::time_point> held_written() const {
    std::lock_guard lock(mx_);
    return held_written_;
  }

  std::size_t write(std::span<const std::uint8_t> data) override {
    bool held = false;
    {
      std::lock_guard lock(mx_);
      const std::size_t index = writes_++;
      if (which_ && which_(data)) {
        which_ = nullptr;
        held_index_ = index;
        held = true;
      }
    }
    if (held) point_.hold();
    const std::size_t written = line_->write(data);
    if (held) {
      const auto now = Clock::now();
      std::lock_guard lock(mx_);
      held_written_ = now;
    }
    return written;
  }
  void flush() override { line_->flush(); }
  void reset_input_buffer() override { line_->reset_input_buffer(); }
  void reset_output_buffer() override { line_->reset_output_buffer(); }
  hand::platform::Timeout timeout() const override { return line_->timeout(); }
  void set_timeout(hand::platform::Timeout timeout) override { line_->set_timeout(timeout); }
  hand::platform::Timeout write_timeout() const override { return line_->write_timeout(); }
  void set_write_timeout(hand::platform::Timeout timeout) override { line_->set_write_timeout(timeout); }
  std::uint32_t baudrate() const override { return line_->baudrate(); }
  void cancel_read() override { line_->cancel_read(); }

 private:
  const std::unique_ptr<hand::platform::SerialPort> line_;
  mutable std::mutex mx_;
  std::function<bool(std::span<const std::uint8_t>)> which_;
  std::size_t writes_ = 0;
  std::size_t held_index_ = 0;
  std::optional<Clock::time_point> held_written_;
  HoldPoint point_;
};

// The send thread is held up in the write of an information-01 request to motor 4 for 1.3 s,
// longer than any reply window (they follow the line's round trip, 0.3-1 s; motor 4 answers
// after 60 ms).
// Meanwhile a request-and-wait read of motor 4 is queued behind it; its request goes out right
// after the held one, before the held one's reply comes. The window counts from the end of the
// write, so the held request is not counted lost while it waits: the read gets the reply to its
// own request, never the held one's, which is consumed for its own request (on the queue). The
// held request is a queued read, or a request-and-wait read that gives up during the hold.
// A round is void only when the held request's reply came late and the meter measured stalls
// that account for it; each case runs until it had a strict round (four rounds at most), and
// fails without one.
TEST_F(Readers, ARequestHeldUpInItsWriteKeepsItsReplyFromTheNextRead) {
  struct Case {
    const char* held;
    bool waits;
  };
  constexpr int kMostRounds = 4;
  for (const Case c : {Case{"a queued read", false}, Case{"a request-and-wait read", true}}) {
    int strict = 0;
    int round = 0;
    for (; round < kMostRounds && strict == 0; ++round) {
      SCOPED_TRACE(::testing::Message() << c.held << ", round " << round);
      const StallMeter meter;
      MotorBus bus({.stamp_replies = true});
      bus.set_reply_fate([](int m, std::uint8_t) { return SimReplyFate{.delay = m == 4 ? 60ms : 0ms}; });
      HoldingPort* port = nullptr;
      ProbeMotor motor(
          MotorOptions{.port = bus.device_path(),
                       .send_interval = 0.001,
                       .receive_buffer_trim_interval = 0.0,
                       .serial_opener = [&](const std::string& device, const hand::platform::SerialConfig& config) {
                         auto held = std::make_unique<HoldingPort>(hand::platform::open_serial_port(device, config));
                         port = held.get();
                         return held;
                       }});
      const ReplyArrivals arrivals(motor);
      // No callback runs once the round ends, however it ends.
      const std::unique_ptr<ProbeMotor, void (*)(ProbeMotor*)> ends(&motor, [](ProbeMotor* m) { m->disconnect(); });
      ASSERT_TRUE(motor.connect());
      ASSERT_NE(port, nullptr);
      // The round trip is known.
      int answered = 0;
      for (int i = 0; i < 3; ++i) answered += motor.get_motor_angle(4, true, 2.0) ? 1 : 0;
      ASSERT_GT(answered, 0);
      (void)drain(motor);
      port->hold([](std::span<const std::uint8_t> f) { return f.size() == 20 && f[8] == 4 && f[9] == 1; });
      std::thread held_read;
      if (c.waits) {
        held_read = std::thread([&] { EXPECT_FALSE(motor.get_motor_angle(4, true, 0.2)); });
      } else {
        motor.config_get_info_01(4);
      }
      ASSERT_TRUE(port->wait_holding(5s));
      std::this_thread::sleep_for(1300ms);  // the hold of the scenario, beyond the longest window
      if (held_read.joinable()) held_read.join();
      std::optional<double> angle;
      std::thread next([&] { angle = motor.get_motor_angle(4, true, 2.0); });
      // Its request waits behind the held one.
      const bool queued = wait_until([&] { return motor.command_queue().size() >= 1; }, 5s);
      port->release();
      next.join();
      ASSERT_TRUE(queued);
      ASSERT_TRUE(angle);
      const BusRecord record = record_of(bus);
      const std::size_t held = port->held_index();
      ASSERT_GT(record.frames.size(), held + 1);
      const std::size_t first_after = held + 1;
      const auto own_it = std::find_if(
          record.frames.begin() + static_cast<std::ptrdiff_t>(first_after), record.frames.end(),
          [](const hand::sim::SimHostFrame& f) { return f.bytes[8] == 4 && f.bytes[9] == 1 && f.bytes[4] == 0xA0; });
      ASSERT_NE(own_it, record.frames.end());
      const std::optional<std::size_t> own = static_cast<std::size_t>(own_it - record.frames.begin());
      const auto reply = reply_to(record.replies, *own, 4);
      ASSERT_TRUE(reply);
      const auto held_reply = reply_to(record.replies, held, 4);
      ASSERT_TRUE(held_reply);
      // The pairing rests on the held request's reply reaching the driver within its window,
      // which opens when the held write has ended and lasts 300 ms at the least. A loaded machine
      // may hold up, where the driver cannot see, the bus reading the request (both requests may
      // reach it at once), the bus writing the reply, or the kernel's side of the line: a reply
      // handed on more than 300 ms after the held write returned proves nothing. The bus's own
      // send time would leave out everything before it.
      std::size_t k = 0;  // the held request's reply among motor 4's, in order
      for (const SimReply& r : record.replies) {
        if (r.motor == 4 && r.code == 1 && r.copies > 0 && r.request < held) ++k;
      }
      ASSERT_TRUE(wait_until([&] { return arrivals.of(4, 1).size() > k; }, 30s));
      const std::optional<Clock::time_point> held_written = port->held_written();
      ASSERT_TRUE(held_written);
      const Clock::duration late = arrivals.of(4, 1)[k] - *held_written;
      if (late > 300ms) {
        const Clock::time_point came = *held_written + late;
        EXPECT_TRUE(within_stalls(meter, *held_written, came, 160ms))
            << "the held request's reply reached the driver " << seconds(late)
            << " s after its write ended, and the meter measured stalls of "
            << seconds(meter.total(*held_written, came)) << " s meanwhile";
        std::cout << "the held request's reply reached the driver " << seconds(late)
                  << " s after its write ended (the bus sent it after " << seconds(held_reply->sent - *held_written)
                  << " s, stalls measured " << seconds(meter.total(*held_written, came)) << " s): the round is void\n";
        motor.disconnect();
        continue;
      }
      ++strict;
      EXPECT_EQ(stamp_of(*angle), reply->stamp) << "the read got another request's reply;" << history_of(record, 4, 1);
      // The held request's reply came, and went to the queue.
      ASSERT_TRUE(wait_until([&] { return motor.response_queue().size() >= 1; }, 2s));
      const auto queued_replies = drain(motor);
      EXPECT_TRUE(std::any_of(queued_replies.begin(), queued_replies.end(), [&](const Response& r) {
        return r.type == ResponseType::CONFIG_INFO_01_RESPONSE &&
               stamp_of(r.data.at("angle").get<double>()) == held_reply->stamp;
      })) << "the held request's reply is not on the queue";
      motor.disconnect();
    }
    std::cout << c.held << ": " << strict << " strict round of " << round << "\n";
    EXPECT_EQ(strict, 1) << c.held << ": no strict round in " << round;
  }
}

// Motor 5 is offline for 1.5 s while a monitor polls every motor; the main thread reads
// motors 5 and 6. Every read returns the reply to its own request or nothing. The replies lost
// while motor 5 was offline cost reads of motor 5 only, and only until the count of its replies
// is known again (two reply windows, which follow the round trip the run met, 2 s at most):
// half its reads after that while the monitor still runs are answered at least, and nearly all
// of motor 6's (see `Calm::nearly_all`). Each read counts unless the meter measured stalls over its span that excuse it
// (see `Calm`); 4 strict reads of motor 5 after its return and 10 of motor 6 at least, or the
// test fails. Once the monitor stopped, reads of motor 5 are answered, and three that were leave
// nothing on the queue.
TEST_P(Owed, AMotorOfflineForAWhileLeavesNoReadOutOfStep) {
  Line line(GetParam());
  Watch watch(*line.motor);
  ASSERT_TRUE(line.motor->connect());
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    // Polls every 20 ms, as a monitor does: a driver without pauses between polls would only
    // measure how fast the receive thread of a sanitizer build reads a flood.
    while (!stop) {
      (void)line.motor->get_all_motor_angle(false, 0.3, true);
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<PropertyRead> got;
  const auto read = [&](int m) {
    PropertyRead r{m, 1, 0.2, Clock::now(), {}, {}};
    const Record status = line.motor->get_motor_status(m, true, 0.2);
    r.end = Clock::now();
    if (!status.at("angle").is_null()) r.angle = status.at("angle").get<double>();
    got.push_back(r);
  };
  const auto run_for = [&](std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      read(5);
      read(6);
    }
  };
  run_for(300ms);
  line.bus->set_silent(5, true);
  run_for(1500ms);
  line.bus->set_silent(5, false);
  const auto back_at = Clock::now();
  // Beyond two of the longest windows (2 s), and on until 8 reads of motor 5 began after them
  // (6 s at most).
  const auto reads_of_5_after = [&] {
    return std::count_if(got.begin(), got.end(),
                         [&](const PropertyRead& r) { return r.motor == 5 && r.start >= back_at + 2s; });
  };
  while (Clock::now() < back_at + 2500ms || (reads_of_5_after() < 8 && Clock::now() < back_at + 6s)) {
    read(5);
    read(6);
  }
  stop = true;
  monitor.join();
  std::this_thread::sleep_for(2100ms);  // two of the longest reply windows
  (void)drain(*line.motor);
  for (int i = 0; i < 3; ++i) read(5);
  const BusRecord bus = record_of(*line.bus, &watch.log);
  const auto handed = watch.arrivals.handed(bus);
  // Liveness by what the run met (see `Calm`): reads of motor 5 after it came back while the
  // monitor ran, half of them at least; reads of motor 6, which was never offline, and the
  // reads of motor 5 after the monitor stopped, three in four at least.
  // The reply window the driver keeps follows the round trip (four times the longest, 0.3-1 s):
  // the longest the run met, from a frame's write to the driver handing its reply on.
  Clock::duration round_trip{};
  for (std::size_t i = 0; i < bus.replies.size(); ++i) {
    if (handed[i]) round_trip = std::max(round_trip, *handed[i] - bus.when(bus.replies[i].request));
  }
  const Clock::duration window = std::clamp<Clock::duration>(4 * round_trip, 300ms, 1s);
  std::map<int, Calm> after_back;
  Calm last;
  std::map<int, std::vector<PropertyRead>> by_motor;
  for (std::size_t i = 0; i < got.size(); ++i) {
    by_motor[got[i].motor].push_back(got[i]);
    if (i + 3 >= got.size()) {
      count_calm(last, bus, handed, watch.meter, got[i]);
    } else if (got[i].motor == 6 || got[i].start >= back_at + 2 * window) {
      count_calm(after_back[got[i].motor], bus, handed, watch.meter, got[i]);
    }
  }
  for (const auto& [m, reads] : by_motor) {
    (void)check_reads_of(reads, m, 1, true, bus, watch.meter, &handed);
  }
  EXPECT_GE(4 * last.answered, 3 * last.reads) << "motor 5 once the monitor stopped:" << last.missed;
  // Three calm reads that were answered left nothing on the queue.
  if (last.reads == 3 && last.answered == 3) {
    EXPECT_TRUE(drain(*line.motor).empty());
  }
  std::cout << "while the monitor ran, motor 5 after it came back: " << after_back[5].summary()
            << "; motor 6 throughout: " << after_back[6].summary()
            << "; motor 5 after the monitor stopped: " << last.summary() << "\n";
  EXPECT_GE(after_back[5].reads, 4) << "motor 5 after it came back: " << after_back[5].summary();
  EXPECT_GE(2 * after_back[5].answered, after_back[5].reads)
      << "motor 5 after it came back, while the monitor ran: " << after_back[5].summary() << ":"
      << after_back[5].missed;
  EXPECT_GE(after_back[6].reads, 10) << "motor 6: " << after_back[6].summary();
  EXPECT_TRUE(after_back[6].nearly_all())
      << "motor 6, never offline: " << after_back[6].summary() << ":" << after_back[6].missed;
}

// Readers of one motor at rest (every reply has the same bytes) on a line without faults:
// two threads on motor 3, or one thread beside a monitor that polls every motor with queued
// reads. The request-and-wait reads are answered within their budget (nearly all, see
// `Calm::nearly_all`): each read counts, unless the meter measured stalls over its span that
// excuse it (see `Calm`), and the readers read for 1.5 s and on until 20 reads were strict (8 s
// at most); fewer fail.
TEST_P(Owed, ReadsOfAMotorAtRestBesideOtherReadersAreAllAnswered) {
  constexpr int kStrictReads = 20;
  for (const bool beside_monitor : {false, true}) {
    SCOPED_TRACE(beside_monitor ? "one reader beside a monitor" : "two readers of motor 3");
    Line line(GetParam(), {});
    Watch watch(*line.motor);
    ASSERT_TRUE(line.motor->connect());
    std::atomic<bool> stop{false};
    std::thread monitor;
    if (beside_monitor) {
      monitor = std::thread([&] {
        while (!stop) {
          (void)line.motor->get_all_motor_angle(false, 0.1, true);
          std::this_thread::sleep_for(20ms);  // as in AMotorOfflineForAWhileLeavesNoReadOutOfStep
        }
      });
    }
    std::mutex got_mx;
    std::vector<PropertyRead> got;
    std::atomic<int> strict{0};
    const auto start = Clock::now();
    const auto reader = [&] {
      // (The meter's count on the way; the bus's record, which may excuse more, is read at the
      // end: twice the reads needed.)
      while (Clock::now() < start + 1500ms || (strict < 2 * kStrictReads && Clock::now() < start + 8s)) {
        PropertyRead read{3, 1, 0.5, Clock::now(), {}, {}};
        read.angle = line.motor->get_motor_angle(3, true, 0.5);
        read.end = Clock::now();
        if (calm_read(watch.meter.total(read.start, read.end), read)) ++strict;
        std::lock_guard lock(got_mx);
        got.push_back(read);
      }
    };
    std::thread second;
    if (!beside_monitor) second = std::thread(reader);
    reader();
    if (second.joinable()) second.join();
    stop = true;
    if (monitor.joinable()) monitor.join();
    // By what the run met (see `Calm`): nearly all reads the meter did not excuse are answered, and
    // every read returns within its budget, 0.2 s and twice the stall and the time taken it met
    // (see `expect_no_overrun`).
    const BusRecord bus = record_of(*line.bus, &watch.log);
    const auto handed = watch.arrivals.handed(bus);
    Calm calm;
    for (const PropertyRead& read : got) {
      count_calm(calm, bus, handed, watch.meter, read);
      expect_no_overrun(bus, watch.meter, read);
    }
    std::cout << (beside_monitor ? "beside a monitor: " : "two readers: ") << calm.summary() << "\n";
    EXPECT_GE(calm.reads, kStrictReads) << calm.summary();
    EXPECT_TRUE(calm.nearly_all()) << calm.summary() << ":" << calm.missed;
  }
}

// What a read of motor 4 got after a reply of motor 4 was held up on its way to the driver.
struct AfterAHeldReply {
  std::optional<double> angle;        // the read's answer
  std::optional<SimReply> held_back;  // the reply to the earlier request
  Clock::duration answered_after{};   // how long after the earlier request the bus sent that reply
  Clock::time_point asked{};          // when the earlier request was queued
};

// Motor 4 rests at 10 degrees; once the line's round trip is known (the reply windows are the
// shortest), `hold` sets up a hold of 500 ms, longer than those windows (300 ms), on the first
// information-01 reply of motor 1 that reaches it, and sets `held` when the hold begins (the
// flag outlives the line: the hold stays in place until the driver is gone). A request to motor 1 starts the hold;
// meanwhile motor 4 answers an earlier request (of motor 4 alone, or of every motor, `earlier`) on time and its reply
// is held back behind the hold; motor 4 is moved to 25 degrees, and 350 ms after the earlier request a read of motor 4
// (budget 5 s) is queued.
void read_after_a_held_reply(Line& line, int earlier, const std::function<void()>& hold, const std::atomic<bool>& held,
                             AfterAHeldReply& out) {
  SimMotorState state;
  state.enabled = true;
  state.angle_deg = 10.0;
  line.bus->set_motor(4, state);
  ASSERT_TRUE(line.motor->connect());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(line.motor->get_motor_angle(2, true, 5.0));
  hold();
  line.motor->config_get_info_01(1);
  ASSERT_TRUE(wait_until([&] { return held.load(); }, 2s));
  const std::size_t before = line.bus->replies().size();
  const auto asked = Clock::now();
  line.motor->config_get_info_01(earlier);
  // The bus has answered motor 4 (its reply is still held back).
  ASSERT_TRUE(wait_until([&] { return reply_after(*line.bus, before, 4).has_value(); }, 2s));
  state.angle_deg = 25.0;
  line.bus->set_motor(4, state);
  std::this_thread::sleep_until(asked + 350ms);  // the moment of the scenario, not a wait for a state
  out.angle = line.motor->get_motor_angle(4, true, 5.0);
  out.held_back = reply_after(*line.bus, before, 4);
  ASSERT_TRUE(out.held_back);
  out.answered_after = out.held_back->sent - asked;
  out.asked = asked;
}

// The pairing rests on the motor answering within the reply window: a round in which a loaded
// machine held the bus itself up so that it answered the earlier request only after a window
// proves nothing. Such a round is void when the meter measured stalls that account for the
// delay (the bus answers at once), and a failure otherwise.
bool answered_in_time(const AfterAHeldReply& run, const StallMeter& meter) {
  if (run.answered_after <= 250ms) return true;
  const Clock::time_point sent = run.asked + run.answered_after;
  EXPECT_TRUE(within_stalls(meter, run.asked, sent, 100ms))
      << "the bus answered the earlier request only after " << seconds(run.answered_after)
      << " s, and the meter measured stalls of " << seconds(meter.total(run.asked, sent)) << " s meanwhile";
  std::cout << "the bus answered the earlier request only after " << seconds(run.answered_after)
            << " s: the round is void\n";
  return false;
}

// Each case runs `round` until it was strict (four times at most) and fails without a strict
// round.
constexpr int kMostHeldReplyRounds = 4;

// A response callback holds the receive thread up while the earlier request's reply waits
// unread: the read of motor 4 returns the new angle, the reply to its own request, never the
// earlier request's.
TEST_P(Owed, APausedReceiveThreadNeverHandsAReadAnOlderReply) {
  for (const int earlier : {4, 255}) {
    int strict = 0;
    int round = 0;
    for (; round < kMostHeldReplyRounds && strict == 0; ++round) {
      SCOPED_TRACE(::testing::Message() << "earlier request to device " << earlier << ", round " << round);
      const StallMeter meter;
      std::atomic<bool> held{false};
      Line line(GetParam(), {});
      AfterAHeldReply run;
      read_after_a_held_reply(
          line, earlier,
          [&] {
            line.motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
              if (r.raw_data.size() == 20 && r.raw_data[5] == 1 && !held.exchange(true)) {
                std::this_thread::sleep_for(500ms);
              }
            });
          },
          held, run);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(run.angle);
      if (!answered_in_time(run, meter)) continue;
      ++strict;
      EXPECT_NEAR(*run.angle, 25.0, 0.01);
    }
    EXPECT_EQ(strict, 1) << "earlier request to device " << earlier << ": no strict round in " << round;
  }
}

// Replies held below the CAN FD link: a frame callback of the SLCAN protocol driver holds the
// driver's own receive thread up, so the earlier request's reply waits in the port below the
// controller's queue, where the link finds nothing. The read of motor 4 gets the reply to its
// own request, never the one held back.
TEST(OwedOverCanFd, RepliesHeldBelowTheLinkNeverAnswerALaterRead) {
  LoggingInit logging;
  for (const int earlier : {4, 255}) {
    int strict = 0;
    int round = 0;
    for (; round < kMostHeldReplyRounds && strict == 0; ++round) {
      SCOPED_TRACE(::testing::Message() << "earlier request to device " << earlier << ", round " << round);
      const StallMeter meter;
      std::atomic<bool> held{false};
      Line line("protocol", {});
      hand::can_utils::slcan::slcan::SLCAN* driver = nullptr;
      AfterAHeldReply run;
      read_after_a_held_reply(
          line, earlier,
          [&] {
            driver = dynamic_cast<hand::can_utils::slcan::slcan::SLCAN*>(&line.motor->tavisk()->slcan_box()->slcan());
            ASSERT_NE(driver, nullptr);
            driver->set_on_frame_received([&](const hand::can_utils::slcan::slcan::RecvCanFrame& frame) {
              if (frame.data.size() >= 20 && frame.data[5] == 1 && !held.exchange(true)) {
                std::this_thread::sleep_for(500ms);
              }
            });
          },
          held, run);
      if (driver != nullptr) driver->set_on_frame_received({});
      if (HasFatalFailure()) return;
      ASSERT_TRUE(run.angle);
      if (!answered_in_time(run, meter)) continue;
      ++strict;
      EXPECT_NEAR(*run.angle, 25.0, 0.01) << "the read got the reply held back below the link";
    }
    EXPECT_EQ(strict, 1) << "earlier request to device " << earlier << ": no strict round in " << round;
  }
}

// A response callback holds the receive thread up for 700 ms, longer than the reply windows
// (300 ms). Meanwhile 20 requests to every motor go out and are answered (300 replies, more
// than one read of the line takes: the serial line hands over 4095 bytes at a time, the CAN FD
// link 65 frames), and then a read of motor 15 with a 5 s budget. Once the thread goes on, it
// reads the backlog in several pieces: the read returns the reply to its own request, never
// one of the replies to the requests to every motor that come in a later piece (checked as the
// property test checks its reads: a bus, adapter or native library that a loaded machine held
// up beyond a window, where the driver cannot see, excuses the check and is counted). It goes
// without a reply only when its own reply reached the driver after its budget.
TEST_P(Owed, APauseThatLeavesMoreThanOneReadNeverHandsAReadAnOlderReply) {
  Line line(GetParam());
  Watch watch(*line.motor);
  ASSERT_TRUE(line.motor->connect());
  // The line's round trip is known (the reply windows are the shortest).
  int known = 0;
  for (int i = 0; i < 10 && known < 3; ++i) known += line.motor->get_motor_angle(2, true, 5.0) ? 1 : 0;
  ASSERT_GT(known, 0);
  std::atomic<bool> paused{false};
  line.motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response& r) {
    if (r.raw_data.size() == 20 && r.raw_data[5] == 1 && !paused.exchange(true)) {
      const auto begin = Clock::now();
      std::this_thread::sleep_for(700ms);
      watch.meter.add(begin, Clock::now());
    }
  });
  line.motor->config_get_info_01(1);
  ASSERT_TRUE(wait_until([&] { return paused.load(); }, 30s));
  for (int i = 0; i < 20; ++i) line.motor->config_get_info_01(255);
  PropertyRead read{15, 1, 5.0, Clock::now(), {}, {}};
  read.angle = line.motor->get_motor_angle(15, true, read.budget);
  read.end = Clock::now();
  // Every reply of motor 15 the bus sent reaches the driver.
  const auto sent_to_15 = [&] {
    const auto replies = line.bus->replies();
    return static_cast<std::size_t>(
        std::count_if(replies.begin(), replies.end(), [](const SimReply& r) { return r.motor == 15 && r.copies > 0; }));
  };
  EXPECT_TRUE(wait_until([&] { return watch.arrivals.of(15, 1).size() >= sent_to_15(); }, 10s))
      << "the bus sent motor 15 " << sent_to_15() << " replies, the driver handed on "
      << watch.arrivals.of(15, 1).size();
  const BusRecord bus = record_of(*line.bus, &watch.log);
  const auto handed = watch.arrivals.handed(bus);
  const int excused =
      check_reads_of({read}, 15, 1, true, bus, watch.meter, std::string(GetParam()) == "native" ? &handed : nullptr);
  if (excused > 0) std::cout << "the bus or a layer below the driver answered motor 15 later than a window\n";
  if (!read.angle) {
    const auto request = nth_request(bus.frames, 15, 1, 0);
    ASSERT_TRUE(request);
    const auto own = std::find_if(bus.replies.begin(), bus.replies.end(),
                                  [&](const SimReply& r) { return r.request == *request && r.motor == 15; });
    ASSERT_NE(own, bus.replies.end());
    const auto& at = handed[static_cast<std::size_t>(own - bus.replies.begin())];
    ASSERT_TRUE(at) << "the read got no reply, and the driver never handed its own on";
    EXPECT_GT(*at, read.start + 5s) << "the read got no reply, and its own reached the driver after "
                                    << seconds(*at - read.start) << " s";
  }
}

// Motor 5 goes offline and online every 0.4 s while a monitor polls every motor; reads of
// healthy motor 3 (request-and-wait, 200 ms, and queue scans, 10 ms) are answered and never
// last much beyond their budget. Every request-and-wait read counts unless the meter excused it
// (see `Calm`); they run for 2.5 s and on until 30 were strict (8 s at most), and fewer fail.
TEST_P(Owed, OneMotorFlappingNeverHoldsUpReadsOfAnother) {
  constexpr int kStrictReads = 30;
  const hand::testing::StallMeter fine_meter;
  Line line(GetParam(), {});
  Watch watch(*line.motor);
  ASSERT_TRUE(line.motor->connect());
  std::atomic<bool> stop{false};
  std::thread monitor([&] {
    while (!stop) (void)line.motor->get_all_motor_angle(false, 0.1, true);
  });
  std::mutex flap_mx;
  std::condition_variable flap_cv;
  std::thread flapper([&] {
    bool silent = false;
    std::unique_lock lock(flap_mx);
    while (!flap_cv.wait_for(lock, 400ms, [&] { return stop.load(); })) {
      silent = !silent;
      line.bus->set_silent(5, silent);
    }
    line.bus->set_silent(5, false);
  });
  std::vector<PropertyRead> waited;   // request-and-wait reads, 200 ms
  std::vector<PropertyRead> scanned;  // queue scans, 10 ms
  const auto start = Clock::now();
  int strict = 0;
  while (Clock::now() < start + 2500ms || (strict < 2 * kStrictReads && Clock::now() < start + 8s)) {
    for (const bool sync : {true, false}) {
      PropertyRead read{3, 1, sync ? 0.2 : 0.01, Clock::now(), {}, {}};
      read.angle = line.motor->get_motor_angle(3, sync, read.budget);
      read.end = Clock::now();
      if (sync && calm_read(watch.meter.total(read.start, read.end), read)) ++strict;
      (sync ? waited : scanned).push_back(read);
    }
  }
  {
    std::lock_guard lock(flap_mx);
    stop = true;
  }
  flap_cv.notify_all();
  flapper.join();
  monitor.join();
  // By what the run met (see `Calm`): nearly all request-and-wait reads of motor 3 the meter did
  // not excuse are answered; every read returns within its budget, a little more and twice the stall
  // and the time taken it met (see `expect_no_overrun`; the trouble of motor 5 cost reads 0.25-2 s
  // before).
  const BusRecord bus = record_of(*line.bus, &watch.log);
  const auto handed = watch.arrivals.handed(bus);
  Calm calm;
  for (const PropertyRead& read : waited) {
    count_calm(calm, bus, handed, watch.meter, read);
    expect_no_overrun(bus, watch.meter, read);
  }
  std::cout << "request-and-wait reads of motor 3: " << calm.summary() << "\n";
  EXPECT_GE(calm.reads, kStrictReads) << calm.summary();
  EXPECT_TRUE(calm.nearly_all()) << "request-and-wait reads of motor 3: " << calm.summary() << ":" << calm.missed;
  // A queue scan that waited for motor 5's replies to settle would last a window or more
  // (0.25-2 s); one that a loaded machine held up lasts its budget and the stall it met twice
  // over, and the time the machine took from a thread meanwhile three times over (the fine
  // meter counts every late wake-up, also the many short ones of a busy machine that the
  // coarse meter, which notes only wake-ups 3 ms late or more, leaves out; the coarse meter's
  // count twice over when that is more).
  for (const PropertyRead& read : scanned) {
    const Clock::duration stall = watch.meter.longest(read.start, read.end);
    const Clock::duration taken = watch.meter.total(read.start, read.end);
    const Clock::duration fine = fine_meter.stalled(read.start, read.end);
    EXPECT_LT(read.end - read.start, 10ms + 250ms + 2 * stall + std::max<Clock::duration>(2 * taken, 3 * fine))
        << "a queue scan of motor 3 took " << std::chrono::duration<double, std::milli>(read.end - read.start).count()
        << " ms, stall met " << std::chrono::duration<double, std::milli>(stall).count() << " ms, time taken "
        << std::chrono::duration<double, std::milli>(taken).count()
        << " ms (every late wake-up: " << std::chrono::duration<double, std::milli>(fine).count() << " ms)";
  }
}

// The header forbids destroying the driver while other threads wait in its reads; should it
// happen all the same, the waits end (no reply) and nothing touches the record after it is
// gone: 4 threads wait for offline motor 7 with a 2 s budget (the status read behind
// get_motor_angle(7, true, 2.0)), the driver is destroyed once their requests are out.
TEST_P(Owed, ADriverDestroyedWhileReadsWaitEndsThem) {
  const StallMeter meter;
  Line line(GetParam(), {});
  line.bus->set_silent(7, true);
  ASSERT_TRUE(line.motor->connect());
  ProbeMotor* const motor = line.motor.get();
  const std::size_t before = line.bus->frames_received().size();
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // The reader itself, not the virtual entry point (whose call would race with the
      // destructor's change of the object's type).
      if (!motor->_get_motor_status_sync(7, 2.0).at("angle").is_null()) ++answered;
    });
  }
  // Their requests reached the bus: the reads wait for replies.
  EXPECT_TRUE(line.bus->wait_for_frames(before + 4, 10s));
  const auto destroyed = Clock::now();
  line.motor.reset();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(answered.load(), 0);
  // Well before the 2 s budget, a stall the machine met excepted.
  EXPECT_LT(Clock::now() - destroyed, 1500ms + 2 * meter.longest(destroyed, Clock::now()))
      << "the waits ended " << seconds_since(destroyed) << " s after the driver was destroyed";
}

INSTANTIATE_TEST_SUITE_P(Lines, Owed, ::testing::Values("serial", "protocol", "native"),
                         [](const auto& info) { return std::string(info.param); });

// The property, over any of the three lines: 1-4 threads read motors (information 01 and 02,
// random budgets), two of them may read one motor, and a monitor may poll every motor with
// queued reads. Each seed is one of these cases: a line without faults whose motors are at rest
// (no stamps); two threads on one motor; a response callback that holds the receive thread up
// beyond any reply window again and again, beside a monitor; one motor going offline and online
// again while the others are read; and replies lost, late and stalled at random. Every other
// pause of the receive thread leaves a backlog of more than one read of the line. The bus
// stamps the replies of some motors, all, or none (all beside the pauses). Safety, whatever the
// scheduling: every request-and-wait read returns the reply the bus sent for its own request,
// or nothing; every queued read returns angles the bus sent for that motor (checked against
// what the bus had recorded when the test copied it). Liveness, by what the run met: every read
// of a motor without faults counts unless the meter measured stalls over its span (the pauses
// of the receive thread among them) of a third of its budget or 100 ms; of those, over every
// seed, nearly all are answered (see `Calm::nearly_all`), and there are 100 at least (seeds run
// on for a minute at most to reach them); every read of a motor without faults returns within
// its budget, a little more and twice the stall it met. OWED_SEED and OWED_SECONDS run it with
// other seeds and longer (every case runs at least once).
TEST(OwedProperty, EveryReadGetsTheReplyToItsOwnRequestOrNothing) {
  LoggingInit logging;
  const char* seed_env = std::getenv("OWED_SEED");
  const char* seconds_env = std::getenv("OWED_SECONDS");
  const std::uint64_t first_seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 20261213;
  const double seconds = seconds_env ? std::atof(seconds_env) : 3.0;
  enum Case { kHealthyAtRest, kTwoThreadsOneMotor, kReceivePaused, kFlapping, kRandomFaults, kCases };
  const char* const case_names[] = {"healthy line, motors at rest", "two threads on one motor", "receive thread paused",
                                    "one motor flapping", "random faults"};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Reads of motors without faults that the meter did not excuse, over every seed; and the
  // reads it excused.
  constexpr int kStrictReads = 100;
  Calm all;
  std::string missed;  // the seeds whose reads fell short, described
  std::uint64_t seed = first_seed;
  // Every case runs once; then seeds run until the time is up and enough reads were strict (a
  // minute at most; fewer fail).
  const auto more = [&] {
    return seed < first_seed + kCases || Clock::now() < end || (all.reads < kStrictReads && Clock::now() < end + 60s);
  };
  for (; more(); ++seed) {
    const auto kind = static_cast<Case>(seed % kCases);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (OWED_SEED=" << seed << "): " << case_names[kind]);
    std::mt19937_64 rng(seed);
    const int threads = kind == kTwoThreadsOneMotor ? std::uniform_int_distribution<int>(2, 4)(rng)
                                                    : std::uniform_int_distribution<int>(1, 4)(rng);
    // The receive thread's pauses come beside a monitor (the draw is kept for the other cases'
    // seeds).
    const bool with_monitor = kind == kFlapping || rng() % 2 == 0 || kind == kReceivePaused;
    // Thread 1 reads thread 0's motors too.
    const bool shared = kind == kTwoThreadsOneMotor || (threads > 1 && kind != kHealthyAtRest && rng() % 3 == 0);
    const auto motors_of = [&](int t) { return (shared && t == 1) ? 0 : t; };
    // The motors whose replies may be lost, late or stalled, or that go offline: one thread's.
    const int faulty_thread = static_cast<int>(rng() % static_cast<std::uint64_t>(threads));
    const auto faulty = [&](int m) {
      return (kind == kRandomFaults || kind == kFlapping) && (m - 1) / 3 == motors_of(faulty_thread);
    };
    // Stamps: none on a healthy line of motors at rest; beside the receive thread's pauses on
    // every motor (only stamps show a read given an older reply); else on all motors, on none,
    // or on odd ones.
    hand::sim::MotorBusOptions options;
    const int drawn = kind == kHealthyAtRest ? 1 : static_cast<int>(rng() % 3);
    const int stamping = kind == kReceivePaused ? 0 : drawn;
    options.stamp_replies = stamping != 1;
    if (stamping == 2) options.stamped_motors = {1, 3, 5, 7, 9, 11, 13, 15};
    const auto stamped = [&](int m) { return options.stamp_replies && (options.stamped_motors.empty() || m % 2 == 1); };
    std::mutex fate_mx;
    std::mt19937_64 fate_rng(seed ^ 0x5eed);
    const char* const lines[] = {"serial", "protocol", "native"};
    const char* const kind_of_line = lines[rng() % 3];
    SCOPED_TRACE(kind_of_line);
    const SendLog send_log;
    Line line(kind_of_line, options);
    line.bus->set_reply_fate([&](int m, std::uint8_t) {
      SimReplyFate fate;
      if (!faulty(m)) return fate;
      std::lock_guard lock(fate_mx);
      std::uniform_int_distribution<int> pct(0, 99);
      fate.lost = pct(fate_rng) < 5;
      const int delay = pct(fate_rng);
      if (delay < 5) {
        fate.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(40, 80)(fate_rng));  // a stall
      } else if (delay < 40) {
        fate.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(fate_rng));
      }
      return fate;
    });
    ASSERT_TRUE(line.motor->connect());
    // A slow response callback: holds the receive thread up beyond any reply window (300 ms)
    // again and again, on the first information-01 reply once `gap` has passed since the last
    // pause ended (the pauses fill a sixth to a half of the time). Every other pause, starting
    // with the first, lasts until requests to every motor have brought more replies than one
    // read of the line takes (4095 bytes of the serial line, 65 frames of the CAN FD link): the
    // receive thread then reads a backlog in several pieces.
    const auto gap = std::chrono::milliseconds(400 + rng() % 1600);
    const auto pause = std::chrono::milliseconds(350 + rng() % 250);
    const std::size_t backlog = std::string(kind_of_line) == "serial" ? 4095 / 20 + 1 : 65 + 1;  // replies
    struct Pause {
      Clock::time_point begin, end;
      bool flooded;
    };
    std::vector<Pause> pauses;
    std::mutex pause_mx;
    std::condition_variable pause_cv;
    bool flood_wanted = false;
    bool flood_reached = false;
    std::atomic<bool> stop{false};
    std::atomic<Clock::rep> pause_ended{Clock::now().time_since_epoch().count()};
    const ReplyArrivals arrivals(*line.motor);
    StallMeter meter;
    std::thread flood;
    if (kind == kReceivePaused) {
      line.motor->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&](const Response&) {
        if (Clock::now() - Clock::time_point(Clock::duration(pause_ended.load())) < gap) return;
        const auto begin = Clock::now();
        std::unique_lock lock(pause_mx);
        const bool flooded = pauses.size() % 2 == 0;
        flood_wanted = flooded;
        pause_cv.notify_all();
        pause_cv.wait_until(lock, begin + pause, [&] { return stop.load(); });
        pause_cv.wait_for(lock, 3s, [&] { return !flood_wanted || stop.load(); });
        // The backlog is checked when the requests brought their replies (the end of the run may
        // have cut the pause short).
        pauses.push_back(Pause{begin, Clock::now(), flooded && flood_reached});
        meter.add(begin, Clock::now());
        flood_wanted = false;
        pause_ended = Clock::now().time_since_epoch().count();
      });
      flood = std::thread([&] {
        std::unique_lock lock(pause_mx);
        while (true) {
          pause_cv.wait(lock, [&] { return flood_wanted || stop.load(); });
          if (stop) return;
          flood_reached = false;
          lock.unlock();
          // Just enough requests to every motor for the backlog, then their replies.
          const std::size_t before = line.bus->replies_sent();
          const auto motors = static_cast<std::size_t>(line.bus->motor_count());
          for (std::size_t n = 0; n < (backlog + motors - 1) / motors + 1 && !stop; ++n) {
            line.motor->config_get_info_01(255);
          }
          const auto limit = Clock::now() + 2s;
          while (line.bus->replies_sent() < before + backlog && Clock::now() < limit && !stop) {
            std::this_thread::sleep_for(1ms);
          }
          lock.lock();
          flood_reached = line.bus->replies_sent() >= before + backlog;
          flood_wanted = false;
          pause_cv.notify_all();
        }
      });
    }
    std::thread monitor;
    std::vector<std::map<int, double>> polled;
    std::mutex polled_mx;
    if (with_monitor) {
      monitor = std::thread([&] {
        while (!stop) {
          const auto angles = line.motor->get_all_motor_angle(false, 0.1, true);
          std::lock_guard lock(polled_mx);
          std::map<int, double> got;
          for (const auto& [m, a] : angles) {
            if (a) got[m] = *a;
          }
          polled.push_back(got);
        }
      });
    }
    std::vector<std::vector<PropertyRead>> results(static_cast<std::size_t>(threads));
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
      readers.emplace_back([&, t, thread_seed = rng()] {
        std::mt19937_64 own(thread_seed);
        // Beside the pauses the readers read for a while (2.5 s, a few pauses), else 25 times.
        const auto until = Clock::now() + 2500ms;
        for (int i = 0; kind == kReceivePaused ? Clock::now() < until : i < 25; ++i) {
          const int m = 1 + motors_of(t) * 3 + static_cast<int>(own() % 3);
          const std::uint8_t code = own() % 2 == 0 ? 1 : 2;
          // Reads whose answer is checked get budgets a loaded machine can keep; faulty motors'
          // are short, and while the receive thread is held up (longer than any of them) the
          // reads give up and read their motor again meanwhile.
          const double budget = kind == kReceivePaused ? std::uniform_real_distribution<double>(0.05, 0.2)(own)
                                : faulty(m)            ? std::uniform_real_distribution<double>(0.005, 0.12)(own)
                                                       : std::uniform_real_distribution<double>(0.3, 0.5)(own);
          PropertyRead read{m, code, budget, Clock::now(), {}, {}};
          read.angle = read_angle(*line.motor, m, code, budget);
          read.end = Clock::now();
          results[static_cast<std::size_t>(t)].push_back(read);
        }
      });
    }
    // A motor that goes offline and online again: once, or flapping while the others are read.
    const int offline = 1 + motors_of(faulty_thread) * 3 + static_cast<int>(rng() % 3);
    if (kind == kRandomFaults || kind == kFlapping) {
      const int flips = kind == kFlapping ? 6 : 2;
      for (int f = 0; f < flips; ++f) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 150));
        line.bus->set_silent(offline, f % 2 == 0);
      }
      line.bus->set_silent(offline, false);
    }
    for (auto& r : readers) r.join();
    {
      std::lock_guard lock(pause_mx);
      stop = true;
    }
    pause_cv.notify_all();
    if (monitor.joinable()) monitor.join();
    if (flood.joinable()) flood.join();
    line.motor->disconnect();  // no callback runs any more
    meter.stop();
    const BusRecord bus = record_of(*line.bus, &send_log);
    const auto handed = arrivals.handed(bus);
    std::map<std::pair<int, int>, std::vector<PropertyRead>> by_key;
    int answered = 0;
    int excused = 0;  // checks around replies the bus sent later than any reply window
    // Liveness, by what the run met: every read of a motor without faults counts unless the
    // meter measured stalls over its span of a third of its budget and of the shortest reply
    // window (the receive thread's pauses among them), and nearly all that count are answered;
    // every read of a motor without faults, excused or not, returns within its budget, a little
    // more and twice the stall met. A loaded machine excuses reads by the stalls it measurably
    // caused, never by a fixed allowance, nor by a reply the driver never handed on.
    Calm calm;
    for (const auto& per_thread : results) {
      for (const PropertyRead& read : per_thread) {
        by_key[{read.motor, read.code}].push_back(read);
        if (read.angle) ++answered;
        if (faulty(read.motor)) continue;
        count_calm(calm, bus, handed, meter, read);
        // Its budget runs from the moment the send thread begins its request: the time until its
        // request was written (behind the others' requests, a send thread held up) is its own.
        expect_no_overrun(bus, meter, read);
      }
    }
    all.reads += calm.reads;
    all.answered += calm.answered;
    all.excused += calm.excused;
    if (!calm.nearly_all() && missed.size() < 8000) {
      missed +=
          fmt::format("\n seed {} ({}, {}): {}:{}", seed, case_names[kind], kind_of_line, calm.summary(), calm.missed);
    }
    // The pauses that left a backlog of more than one read of the line: the requests to every
    // motor of their flood brought enough replies while the receive thread was held up (the
    // bus counts a reply when it makes it; its write may wait for the receive thread).
    const auto backlogs = std::count_if(pauses.begin(), pauses.end(), [](const Pause& p) { return p.flooded; });
    if (kind == kReceivePaused) {
      std::cout << "seed " << seed << " (" << kind_of_line << "): " << pauses.size()
                << " pauses of the receive thread, " << backlogs
                << " with a backlog of more than one read of the line\n";
    }
    for (auto& [key, reads] : by_key) {
      std::sort(reads.begin(), reads.end(),
                [](const PropertyRead& a, const PropertyRead& b) { return a.start < b.start; });
      excused += check_reads_of(reads, key.first, static_cast<std::uint8_t>(key.second), stamped(key.first), bus, meter,
                                std::string(kind_of_line) == "native" || kind != kReceivePaused ? &handed : nullptr);
    }
    for (const auto& got : polled) {
      for (const auto& [motor, angle] : got) {
        const int m = motor;  // named for the lambda below
        const auto a = angle;
        const bool sent = std::any_of(bus.replies.begin(), bus.replies.end(), [&](const SimReply& r) {
          return r.motor == m && r.code == 1 && !r.lost && r.stamp == stamp_of(a);
        });
        EXPECT_TRUE(sent) << "queued read of motor " << m << " returned an angle never sent";
      }
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << "OwedProperty failed with OWED_SEED=" << seed << " (" << case_names[kind] << ", " << kind_of_line
                << ", " << threads << " threads, shared " << shared << ", monitor " << with_monitor << ", stamping "
                << stamping << ", " << answered << " answered; of motors without faults " << calm.summary() << ", "
                << pauses.size() << " pauses (" << backlogs << " with a backlog), " << excused
                << " checks around replies the bus sent too late)\n";
      return;
    }
  }
  std::cout << "seeds " << first_seed << " to " << seed - 1 << ", reads of motors without faults: " << all.summary()
            << "\n";
  EXPECT_GE(all.reads, kStrictReads) << "too few reads of motors without faults were strict: " << all.summary();
  EXPECT_TRUE(all.nearly_all()) << "reads of motors without faults: " << all.summary() << missed;
}

}  // namespace
