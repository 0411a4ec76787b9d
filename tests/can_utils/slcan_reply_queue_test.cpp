// The SLCAN driver's reply queue after a write that failed part-way, driven as the driver drives it:
// the registrations of each write (a frame behind the probe or alone, the outbox's frames, a
// version query; with feedback mode on and off), what went out of the failed one, the wait of the
// next command that waits while a version line is in doubt, and the replies a simulated adapter
// gives to the bytes it got, in order. Whatever part of the failed write went out, the next command
// that waits gets its own reply: always where the port says how much went out, its own or none
// where it cannot.

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/can_utils/slcan/internal/slcan_reply_queue.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "sim/slcan_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using hand::can_utils::slcan::slcan::SLCAN;
using hand::can_utils::slcan::slcan::detail::ReplyQueue;
using hand::can_utils::slcan::slcan::detail::ReplyWaiter;
using Clock = std::chrono::steady_clock;

const std::string kVersionLine = "+Slcan:100\r";

// What the simulated adapter answers to a host line once its channel is open: with feedback
// mode, an acknowledgement or an error code for every line (a version line for a version query);
// without, a version line for a version query and nothing else.
std::optional<std::string> answer_of(std::string_view line, bool feedback) {
  if (line == "V" || line == "v") return kVersionLine;
  if (!feedback) return std::nullopt;
  if (hand::sim::decode_frame_line(line)) return "#\r";
  const char first = line.empty() ? '\0' : line.front();
  if (first == 't' || first == 'T' || first == 'r' || first == 'R' || first == 'd' || first == 'D') return "#2\r";
  return "#1\r";
}

// The queue, and the adapter's side of the line: the bytes that went out, and its replies to
// each line they end, in order, until they are handed over.
class Line {
 public:
  explicit Line(bool feedback = true) : feedback_(feedback) { queue.reset(true); }

  // The adapter reads what went out and answers every line ended so far.
  void adapter_reads() {
    for (std::size_t cr; (cr = wire_.find('\r', read_)) != std::string::npos; read_ = cr + 1) {
      const std::string line = wire_.substr(read_, cr - read_);
      got.push_back(line);
      if (line == lose_reply_of) {
        lose_reply_of.reset();
        continue;
      }
      if (auto reply = answer_of(line, feedback_)) replies_.push_back(std::move(*reply));
    }
  }
  // The receive thread hands the replies that came over, one by one, as it reads them.
  void hand_over() {
    for (const auto& reply : replies_) {
      std::vector<std::string> dispatch;
      queue.hand_over(reply, dispatch);
      queue.release_ready(nullptr);
      queue.wake_released();
      queue.caught_up(Clock::now());
    }
    replies_.clear();
  }
  void went_out(std::string_view bytes) { wire_.append(bytes); }

  // A command's write: what the driver writes for `command` with the ticket it got.
  static std::string write_of(const ReplyQueue::Ticket& ticket, const std::string& command) {
    std::string lines(ticket.cut ? "\r" : "");
    if (ticket.probe) lines.append(ReplyQueue::kProbeLine);
    return lines + command + "\r";
  }

  // As the driver's next sender does before it registers a command that waits: while a version
  // line is in doubt, it waits for one to be handled (the adapter answers meanwhile), or until the
  // late limit of the query in doubt has passed.
  void wait_while_version_in_doubt() {
    Clock::time_point until;
    if (!queue.version_in_doubt(Clock::now(), until)) return;
    adapter_reads();
    hand_over();
    if (!queue.version_in_doubt(Clock::now(), until)) return;
    std::this_thread::sleep_until(until + 20ms);
    queue.caught_up(Clock::now());  // the receive thread waits for input: nothing more came
    ASSERT_FALSE(queue.version_in_doubt(Clock::now(), until));
  }

  std::atomic<bool> reader_active{true};
  ReplyQueue queue{100ms, reader_active};    // late limit 1 s
  std::optional<std::string> lose_reply_of;  // the adapter loses its reply to this line
  std::vector<std::string> got;              // the lines the adapter got

 private:
  bool feedback_;
  std::string wire_;
  std::size_t read_ = 0;
  std::vector<std::string> replies_;
};

std::string queue_frame(std::uint32_t id, std::uint8_t byte) {
  const std::vector<std::uint8_t> data{byte};
  return SLCAN::_encode_frame(id, data, false, false, false, false, {});
}

// The writes the driver makes, each of which may fail.
enum class Write {
  kProbed,   // a frame that waits, behind the probe: the reply to a frame before it is still owed
  kAlone,    // a frame that waits, with nothing owed before it (no probe)
  kOutbox,   // two frames queued behind an awaited reply, written together once that came
  kVersion,  // a version query that waits
};

// A write of the driver's kind `write` fails after `keep` of its bytes went out (the driver is told
// how many, or not), with feedback mode on or off; then the next command that waits (a frame with
// feedback, a version query without) is registered as the driver registers it, and the adapter
// answers everything it got, in order.
struct Scenario {
  Write write = Write::kProbed;
  bool feedback = true;
  std::size_t keep = 0;
  bool told = true;
  bool owed_reply_lost = false;  // kProbed: the adapter loses its reply to the frame before
};

struct Outcome {
  std::optional<std::string> next_reply;
  std::string own_reply;             // what the adapter answers to the next command
  bool failed_command_told = false;  // a waiter of the failed write was handed a reply
  std::vector<std::string> got;
};

// The frames of a scenario (made when a test runs, never while the program starts: the driver's
// encoder uses its logger, whose folder the program's other tests choose first).
struct Frames {
  std::string owed = queue_frame(0x300, 0);    // sent before the failed write, its reply owed
  std::string first = queue_frame(0x301, 1);   // the failed write's (first) frame
  std::string second = queue_frame(0x302, 2);  // the outbox's second frame
  std::string next = queue_frame(0x303, 3);    // the next frame that waits
};

// The bytes of the failed write of `write` (with nothing cut before it). Without feedback mode
// nothing is owed before the frame, and no probe goes in front of it.
std::size_t write_size(Write write, bool feedback) {
  const Frames f;
  switch (write) {
    case Write::kProbed:
      return (feedback ? ReplyQueue::kProbeLine.size() : 0) + f.first.size() + 1;
    case Write::kAlone:
      return f.first.size() + 1;
    case Write::kOutbox:
      return f.first.size() + f.second.size() + 2;
    case Write::kVersion:
      return 2;
  }
  return 0;
}

Outcome run(const Scenario& scenario) {
  const Frames f;
  Line line(scenario.feedback);
  // Registered as the driver registers a line that does not wait: its reply with feedback mode,
  // only the CR it owes a cut line without.
  const auto unawaited = [&](const std::string& command) {
    return scenario.feedback ? line.queue.expect(nullptr, command, Clock::now()) : line.queue.take_cut();
  };
  ReplyWaiter failed_waiter;
  ReplyQueue::Ticket ticket;
  std::string write;
  switch (scenario.write) {
    case Write::kProbed: {
      if (scenario.owed_reply_lost) line.lose_reply_of = f.owed;
      line.went_out(Line::write_of(unawaited(f.owed), f.owed));
      ticket = line.queue.expect(&failed_waiter, f.first, Clock::now());
      EXPECT_EQ(ticket.probe, scenario.feedback);
      write = Line::write_of(ticket, f.first);
      break;
    }
    case Write::kAlone:
      ticket = line.queue.expect(&failed_waiter, f.first, Clock::now());
      EXPECT_FALSE(ticket.probe);
      write = Line::write_of(ticket, f.first);
      break;
    case Write::kOutbox:
      // As the driver flushes its outbox: the first line's registration stands for the write.
      ticket = unawaited(f.first);
      if (scenario.feedback) unawaited(f.second);
      write = f.first + "\r" + f.second + "\r";
      break;
    case Write::kVersion:
      ticket = line.queue.expect(&failed_waiter, "V", Clock::now());
      write = Line::write_of(ticket, "V");
      break;
  }
  EXPECT_EQ(write.size(), write_size(scenario.write, scenario.feedback));
  line.went_out(write.substr(0, scenario.keep));
  line.queue.write_failed(ticket, write, scenario.told ? std::optional<std::size_t>(scenario.keep) : std::nullopt);

  const std::string next = scenario.feedback ? f.next : "V";
  line.wait_while_version_in_doubt();
  ReplyWaiter waiter;
  const auto next_ticket = line.queue.expect(&waiter, next, Clock::now());
  line.went_out(Line::write_of(next_ticket, next));
  line.adapter_reads();
  line.hand_over();
  Outcome outcome;
  outcome.next_reply = line.queue.wait(waiter, Clock::now(), std::string_view(next));
  outcome.own_reply = answer_of(next, scenario.feedback).value_or("");
  outcome.failed_command_told = failed_waiter.reply.has_value() || failed_waiter.done;
  outcome.got = line.got;
  return outcome;
}

std::string describe(const Outcome& outcome) {
  std::string text = "the adapter got:";
  for (const auto& got : outcome.got) text += " '" + got + "'";
  return text;
}

// The order of the replies that misled the driver before: the old probe's version line, the refusal
// of the part of the frame's line that went out, the new probe's version line, the next frame's
// acknowledgement. The next frame gets that acknowledgement, whether the port says how much went
// out or not.
TEST(SlcanReplyQueue, AfterAWriteCutInsideItsFrameLineTheNextFrameGetsItsOwnAcknowledgement) {
  for (const bool told : {true, false}) {
    for (const bool lost : {false, true}) {
      SCOPED_TRACE(std::string(told ? "told" : "not told") + " how much went out, the owed reply " +
                   (lost ? "lost" : "given"));
      // "V\r" and three bytes of the frame's line
      const auto outcome = run({.write = Write::kProbed, .keep = 5, .told = told, .owed_reply_lost = lost});
      EXPECT_EQ(outcome.next_reply, "#\r") << describe(outcome);
      EXPECT_FALSE(outcome.failed_command_told);
    }
  }
}

// Two queued frames go out in one write, which fails after the first frame's line and three bytes
// of the second's. The adapter answers, in order: the first frame's acknowledgement, the refusal
// "#2" of the part once the next write's CR ends it, the probe's version line, the next frame's
// acknowledgement. The next frame gets its own acknowledgement, whether the port says how much
// went out or not. (Before, without the count, the first frame's entry was withdrawn, and the
// refusal of the part was handed to the next frame, which failed with another line's error.)
TEST(SlcanReplyQueue, AfterAnOutboxWriteCutInItsSecondLineTheNextFrameGetsItsOwnAcknowledgement) {
  const Frames f;
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "told how much went out" : "not told how much went out");
    const auto outcome = run({.write = Write::kOutbox, .keep = f.first.size() + 1 + 3, .told = told});
    const std::vector<std::string> got{f.first, f.second.substr(0, 3), "V", f.next};
    EXPECT_EQ(outcome.got, got);
    EXPECT_EQ(outcome.next_reply, "#\r") << describe(outcome);
  }
}

// Every write the driver makes, with feedback mode on and off, failed after every byte (none of it
// went out, up to all of it: a port may fail a write whose bytes all went out, and not say so):
// where the port says how much went out, the next command that waits gets its own reply; where it
// cannot, its own reply or none, never another line's. A command of the failed write is told
// nothing.
TEST(SlcanReplyQueue, AfterAWriteCutAtAnyByteTheNextCommandGetsItsOwnReplyOrNone) {
  struct Shape {
    Write write;
    bool feedback;
    const char* name;
  };
  const std::vector<Shape> shapes{
      {Write::kProbed, true, "a frame behind the probe, feedback on"},
      {Write::kAlone, true, "a frame alone, feedback on"},
      {Write::kOutbox, true, "two queued frames, feedback on"},
      {Write::kVersion, true, "a version query, feedback on"},
      {Write::kProbed, false, "a frame that waits behind a frame, feedback off"},
      {Write::kOutbox, false, "two queued frames, feedback off"},
      {Write::kVersion, false, "a version query, feedback off"},
  };
  for (const auto& shape : shapes) {
    int unanswered = 0;
    const std::size_t size = write_size(shape.write, shape.feedback);
    for (std::size_t keep = 0; keep <= size; ++keep) {
      for (const bool told : {true, false}) {
        SCOPED_TRACE(std::string(shape.name) + ", cut after " + std::to_string(keep) + " bytes, " +
                     (told ? "told" : "not told"));
        const auto outcome = run({.write = shape.write, .feedback = shape.feedback, .keep = keep, .told = told});
        if (told) {
          EXPECT_EQ(outcome.next_reply, outcome.own_reply) << describe(outcome);
        } else {
          EXPECT_TRUE(!outcome.next_reply || *outcome.next_reply == outcome.own_reply) << describe(outcome);
          if (!outcome.next_reply) ++unanswered;
        }
        EXPECT_FALSE(outcome.failed_command_told);
      }
    }
    std::printf("%s: without the count, %d of %zu cuts left the next command without its reply\n", shape.name,
                unanswered, size + 1);
  }
}

}  // namespace
