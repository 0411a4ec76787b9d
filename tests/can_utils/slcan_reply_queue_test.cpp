// The SLCAN driver's reply queue after a write that failed part-way, driven as the driver drives it:
// the registrations of each write (a frame behind the probe or alone, the outbox's frames, a
// version query; with feedback mode on and off), what went out of the failed one, the wait of the
// next command that waits while a version line is in doubt, and the replies a simulated adapter
// gives to the bytes it got, in order. Whatever part of the failed write went out, the next command
// that waits gets its own reply: always where the port says how much went out, its own or none
// where it cannot.
//
// With feedback mode every frame line is acknowledged with the same "#", so a reply is told by the
// line it answers, not by its text: the simulated adapter stamps each answer with the place of the
// line it answers among the lines it got, after a tab, as a version line carries its items
// ("#\tline:3", "+Slcan:100\tline:1"). The queue tells a reply's kind by its first character and
// reads the rest only for its log lines, so the stamp changes nothing of how it pairs replies (an
// acknowledgement that it cannot pair is logged like an error code). Every answer is then
// accounted for: the reply of the command whose line it answers, consumed by that line's entry, or
// dispatched like any line, each as that line is owed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

// What a line on the wire is, and so what the adapter's answer to it is owed to.
enum class Role {
  kOwed,    // a frame that did not wait, written before the failed write: dispatched
  kProbe,   // the version query in front of a frame that waits: consumed by its entry
  kFailed,  // the line of the failed write's command, which waited: consumed (its command failed)
  kOutbox,  // a frame of the outbox's write, which did not wait: dispatched
  kPart,    // the part of a line the failed write left, ended by the next write's CR: dispatched
  kNext,    // the next command that waits: its reply
};

// Where an answer went.
enum class Fate {
  kNextCommand,    // the reply of the next command that waits
  kFailedCommand,  // handed to the command of the failed write
  kDispatched,     // dispatched like any line
  kNobody,         // handed to nobody: consumed by an entry, or still undecided
};

const char* name_of(Role role) {
  switch (role) {
    case Role::kOwed:
      return "owed";
    case Role::kProbe:
      return "probe";
    case Role::kFailed:
      return "failed";
    case Role::kOutbox:
      return "outbox";
    case Role::kPart:
      return "part";
    case Role::kNext:
      return "next";
  }
  return "?";
}

const char* name_of(Fate fate) {
  switch (fate) {
    case Fate::kNextCommand:
      return "the next command";
    case Fate::kFailedCommand:
      return "the failed command";
    case Fate::kDispatched:
      return "dispatched";
    case Fate::kNobody:
      return "nobody";
  }
  return "?";
}

// Where the answer to a line of `role` must go where the port says how much of the failed write
// went out.
Fate owed_fate(Role role) {
  switch (role) {
    case Role::kProbe:
    case Role::kFailed:
      return Fate::kNobody;
    case Role::kNext:
      return Fate::kNextCommand;
    case Role::kOwed:
    case Role::kOutbox:
    case Role::kPart:
      return Fate::kDispatched;
  }
  return Fate::kNobody;
}

// An answer of the adapter's: the place of the line it answers among the lines the adapter got,
// and its text.
struct Answer {
  std::size_t line = 0;
  std::string text;
  bool operator==(const Answer&) const = default;
};

constexpr std::string_view kStamp = "\tline:";

// The reply as the queue is handed it: the answer's text, stamped with the line it answers.
std::string stamped(const Answer& answer) {
  return answer.text.substr(0, answer.text.size() - 1) + std::string(kStamp) + std::to_string(answer.line) + "\r";
}

// The answer a reply the queue handed on is.
Answer answer_in(std::string_view reply) {
  const std::size_t at = reply.rfind(kStamp);
  if (at == std::string_view::npos || reply.back() != '\r') {
    ADD_FAILURE() << "a reply the adapter did not give: '" << reply << "'";
    return {};
  }
  const std::string_view place = reply.substr(at + kStamp.size(), reply.size() - 1 - at - kStamp.size());
  return {std::stoul(std::string(place)), std::string(reply.substr(0, at)) + "\r"};
}

// A line the adapter got: its text, what it is, and whether its CR came from the failed write.
struct Got {
  std::string text;
  Role role = Role::kNext;
  bool failed_write = false;
};

// The bytes of a write, and what each of its lines (each ended by a CR) is.
struct WriteBytes {
  std::string bytes;
  std::vector<Role> roles;
  bool failed = false;  // the write that fails
};

// The queue, and the adapter's side of the line: the bytes that went out, and its answers to
// each line they end, in order, until they are handed over.
class Line {
 public:
  explicit Line(bool feedback = true) : feedback_(feedback) { queue.reset(true); }

  // The adapter reads what went out and answers every line ended so far.
  void adapter_reads() {
    for (std::size_t cr; (cr = wire_.find('\r', read_)) != std::string::npos; read_ = cr + 1) {
      const std::size_t place = got.size();
      got.push_back({wire_.substr(read_, cr - read_), roles_[place].first, roles_[place].second});
      if (got.back().text == lose_reply_of) {
        lose_reply_of.reset();
        continue;
      }
      if (auto reply = answer_of(got.back().text, feedback_)) {
        answers.push_back({place, std::move(*reply)});
      }
    }
  }
  // The receive thread hands the replies that came over, one by one, as it reads them.
  void hand_over() {
    for (; handed_ < answers.size(); ++handed_) {
      std::vector<std::string> dispatch;
      queue.hand_over(stamped(answers[handed_]), dispatch);
      queue.release_ready(nullptr);
      queue.wake_released();
      queue.caught_up(Clock::now());
      for (const auto& reply : dispatch) dispatched.push_back(answer_in(reply));
    }
  }
  // `keep` bytes of `write` go out (all of them by default).
  void went_out(const WriteBytes& write, std::size_t keep = std::string::npos) {
    const std::string bytes = write.bytes.substr(0, keep);
    wire_.append(bytes);
    const auto ended = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\r'));
    for (std::size_t i = 0; i < ended; ++i) roles_.emplace_back(write.roles[i], write.failed);
  }

  // A command's write: what the driver writes for `command` with the ticket it got.
  static WriteBytes write_of(const ReplyQueue::Ticket& ticket, const std::string& command, Role role) {
    WriteBytes write;
    if (ticket.cut) {
      write.bytes += '\r';
      write.roles.push_back(Role::kPart);
    }
    if (ticket.probe) {
      write.bytes.append(ReplyQueue::kProbeLine);
      write.roles.push_back(Role::kProbe);
    }
    write.bytes += command + "\r";
    write.roles.push_back(role);
    return write;
  }

  // As the driver's next sender does before it registers a command that waits: while a version
  // line is in doubt, it waits for one to be handled (the adapter answers meanwhile), or until the
  // late limit of the query in doubt has passed (`waited_out`).
  void wait_while_version_in_doubt() {
    Clock::time_point until;
    if (!queue.version_in_doubt(Clock::now(), until)) return;
    adapter_reads();
    hand_over();
    if (!queue.version_in_doubt(Clock::now(), until)) return;
    waited_out = true;
    std::this_thread::sleep_until(until + 20ms);
    queue.caught_up(Clock::now());  // the receive thread waits for input: nothing more came
    ASSERT_FALSE(queue.version_in_doubt(Clock::now(), until));
  }

  std::atomic<bool> reader_active{true};
  ReplyQueue queue{100ms, reader_active};    // late limit 1 s
  std::optional<std::string> lose_reply_of;  // the adapter loses its answer to this line
  std::vector<Got> got;                      // the lines the adapter got
  std::vector<Answer> answers;               // the adapter's answers, in order
  std::vector<Answer> dispatched;            // the answers the queue dispatched, in order
  bool waited_out = false;                   // the next command waited out a late limit

 private:
  bool feedback_;
  std::string wire_;
  std::size_t read_ = 0;
  std::vector<std::pair<Role, bool>> roles_;  // of each line ended on the wire, and whether by the failed write
  std::size_t handed_ = 0;                    // answers handed over so far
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
  std::vector<Got> got;              // the lines the adapter got, in order
  std::vector<Answer> answers;       // its answers, in order
  std::vector<Fate> fates;           // where each answer went
  std::optional<Answer> next_reply;  // what the next command that waits got
  bool failed_command_told = false;  // the failed write's command was handed a reply, or told of none
  std::string failed_write;          // every byte the failed write was to write
  bool waited_out = false;           // the next command waited out a version query's late limit

  // The answer to the (last) line of `role`, if the adapter gave one.
  [[nodiscard]] std::optional<Answer> answer_to(Role role) const {
    std::optional<Answer> found;
    for (const auto& answer : answers) {
      if (got[answer.line].role == role) found = answer;
    }
    return found;
  }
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
  WriteBytes write;
  switch (scenario.write) {
    case Write::kProbed: {
      if (scenario.owed_reply_lost) line.lose_reply_of = f.owed;
      line.went_out(Line::write_of(unawaited(f.owed), f.owed, Role::kOwed));
      ticket = line.queue.expect(&failed_waiter, f.first, Clock::now());
      EXPECT_EQ(ticket.probe, scenario.feedback);
      write = Line::write_of(ticket, f.first, Role::kFailed);
      break;
    }
    case Write::kAlone:
      ticket = line.queue.expect(&failed_waiter, f.first, Clock::now());
      EXPECT_FALSE(ticket.probe);
      write = Line::write_of(ticket, f.first, Role::kFailed);
      break;
    case Write::kOutbox:
      // As the driver flushes its outbox: the first line's registration stands for the write.
      ticket = unawaited(f.first);
      if (scenario.feedback) unawaited(f.second);
      write = {f.first + "\r" + f.second + "\r", {Role::kOutbox, Role::kOutbox}};
      break;
    case Write::kVersion:
      ticket = line.queue.expect(&failed_waiter, "V", Clock::now());
      write = Line::write_of(ticket, "V", Role::kFailed);
      break;
  }
  write.failed = true;
  EXPECT_EQ(write.bytes.size(), write_size(scenario.write, scenario.feedback));
  line.went_out(write, scenario.keep);
  line.queue.write_failed(ticket, write.bytes,
                          scenario.told ? std::optional<std::size_t>(scenario.keep) : std::nullopt);

  const std::string next = scenario.feedback ? f.next : "V";
  line.wait_while_version_in_doubt();
  ReplyWaiter waiter;
  const auto next_ticket = line.queue.expect(&waiter, next, Clock::now());
  line.went_out(Line::write_of(next_ticket, next, Role::kNext));
  line.adapter_reads();
  line.hand_over();
  const auto reply = line.queue.wait(waiter, Clock::now(), std::string_view(next));

  Outcome outcome;
  outcome.got = line.got;
  outcome.answers = line.answers;
  outcome.failed_write = write.bytes;
  outcome.waited_out = line.waited_out;
  outcome.failed_command_told = failed_waiter.reply.has_value() || failed_waiter.done;
  if (reply) outcome.next_reply = answer_in(*reply);
  // Where each answer went: each to one place at most.
  outcome.fates.assign(outcome.answers.size(), Fate::kNobody);
  const auto went = [&](const Answer& answer, Fate fate) {
    for (std::size_t i = 0; i < outcome.answers.size(); ++i) {
      if (outcome.answers[i] != answer) continue;
      EXPECT_EQ(outcome.fates[i], Fate::kNobody) << "the answer to line " << answer.line << " went to "
                                                 << name_of(outcome.fates[i]) << " and to " << name_of(fate);
      outcome.fates[i] = fate;
      return;
    }
    ADD_FAILURE() << "an answer the adapter did not give, to line " << answer.line;
  };
  for (const auto& answer : line.dispatched) went(answer, Fate::kDispatched);
  if (outcome.next_reply) went(*outcome.next_reply, Fate::kNextCommand);
  if (failed_waiter.reply) went(answer_in(*failed_waiter.reply), Fate::kFailedCommand);
  return outcome;
}

// Each line the adapter got, what it is, and where the answer to it went.
std::string describe(const Outcome& outcome) {
  std::string text = "the adapter got:";
  for (std::size_t place = 0; place < outcome.got.size(); ++place) {
    const Got& got = outcome.got[place];
    text += "\n  " + std::to_string(place) + ": '" + got.text + "' (" + name_of(got.role) +
            (got.failed_write ? ", of the failed write" : "") + "): ";
    std::string fate = "not answered";
    for (std::size_t i = 0; i < outcome.answers.size(); ++i) {
      if (outcome.answers[i].line != place) continue;
      const std::string& answer = outcome.answers[i].text;
      fate = "answered '" + answer.substr(0, answer.size() - 1) + "', which went to " + name_of(outcome.fates[i]);
    }
    text += fate;
  }
  return text;
}

// Every answer the adapter gave is accounted for, and nobody is handed another line's answer:
// - Told how much of the failed write went out: each answer went where its line is owed it
//   (`owed_fate`): the next command's to that command, the others consumed by their lines'
//   entries or dispatched, none taken by another line's entry. The next command waits out no late
//   limit: the version queries still awaited are those that went out whole, and they are answered.
// - Not told: every entry of the failed write stays owed, and the answer to the part of a line
//   it left may be consumed or dispatched by one of them, which shifts the answers after it
//   (a probe's version line dispatched, the next command's answer consumed); still only the next
//   command's own answer is handed to it, if any, and the answers to the lines written before the
//   failed write go where they are owed.
// - The command of the failed write is handed nothing, either way.
void expect_accounted(const Outcome& outcome, bool told) {
  EXPECT_FALSE(outcome.failed_command_told) << describe(outcome);
  if (told) {
    EXPECT_FALSE(outcome.waited_out) << describe(outcome);
  }
  std::size_t next_answers = 0;
  for (std::size_t i = 0; i < outcome.answers.size(); ++i) {
    const Role role = outcome.got[outcome.answers[i].line].role;
    next_answers += role == Role::kNext ? 1 : 0;
    const Fate fate = outcome.fates[i];
    if (told || role == Role::kOwed) {
      EXPECT_EQ(name_of(fate), std::string(name_of(owed_fate(role))))
          << "the answer to line " << outcome.answers[i].line << "\n"
          << describe(outcome);
    } else {
      EXPECT_TRUE(fate == Fate::kNobody || fate == Fate::kDispatched ||
                  (fate == Fate::kNextCommand && role == Role::kNext))
          << "the answer to line " << outcome.answers[i].line << " went to " << name_of(fate) << "\n"
          << describe(outcome);
    }
  }
  EXPECT_EQ(next_answers, 1U) << describe(outcome);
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
      ASSERT_TRUE(outcome.next_reply) << describe(outcome);
      EXPECT_EQ(outcome.next_reply, outcome.answer_to(Role::kNext)) << describe(outcome);
      EXPECT_EQ(outcome.next_reply->text, "#\r");
      expect_accounted(outcome, told);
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
    std::vector<std::string> got;
    for (const auto& line : outcome.got) got.push_back(line.text);
    EXPECT_EQ(got, (std::vector<std::string>{f.first, f.second.substr(0, 3), "V", f.next}));
    ASSERT_TRUE(outcome.next_reply) << describe(outcome);
    EXPECT_EQ(outcome.next_reply, outcome.answer_to(Role::kNext)) << describe(outcome);
    expect_accounted(outcome, told);
  }
}

// Every write the driver makes, with feedback mode on and off, failed after every byte (none of it
// went out, up to all of it: a port may fail a write whose bytes all went out, and not say so):
// where the port says how much went out, the next command that waits gets the answer to its own
// line, and every other answer goes where its line is owed it; where it cannot, its own reply or
// none, never another line's (see `expect_accounted`). A command of the failed write is told
// nothing.
//
// Among the cuts, those right after a CR, between two lines of the write or at its end: the line
// that CR ends went out whole and is answered, though nothing of the write is left to end. A count
// of whole lines one short there would withdraw that line's entry, and its answer (with feedback
// mode the same "#" as the next frame's own) would be taken by the next entry of its kind. The
// test checks that it met that state for every CR of the write whose line the adapter answers.
TEST(SlcanReplyQueue, AfterAWriteCutAtAnyByteTheNextCommandGetsItsOwnReplyOrNone) {
  struct Shape {
    Write write;
    bool feedback;
    std::size_t answered_lines;  // of the failed write's lines, those the adapter answers
    const char* name;
  };
  const std::vector<Shape> shapes{
      {Write::kProbed, true, 2, "a frame behind the probe, feedback on"},
      {Write::kAlone, true, 1, "a frame alone, feedback on"},
      {Write::kOutbox, true, 2, "two queued frames, feedback on"},
      {Write::kVersion, true, 1, "a version query, feedback on"},
      {Write::kProbed, false, 0, "a frame that waits behind a frame, feedback off"},
      {Write::kOutbox, false, 0, "two queued frames, feedback off"},
      {Write::kVersion, false, 1, "a version query, feedback off"},
  };
  for (const auto& shape : shapes) {
    int unanswered = 0;
    std::size_t cuts_after_answered_cr = 0;
    const std::size_t size = write_size(shape.write, shape.feedback);
    for (std::size_t keep = 0; keep <= size; ++keep) {
      for (const bool told : {true, false}) {
        SCOPED_TRACE(std::string(shape.name) + ", cut after " + std::to_string(keep) + " bytes, " +
                     (told ? "told" : "not told"));
        const auto outcome = run({.write = shape.write, .feedback = shape.feedback, .keep = keep, .told = told});
        expect_accounted(outcome, told);
        if (!told && !outcome.next_reply) ++unanswered;
        if (told && keep > 0 && outcome.failed_write[keep - 1] == '\r') {
          // The adapter got the failed write's last line out whole, and nothing of it as a part.
          std::optional<std::size_t> last;
          bool part = false;
          for (std::size_t place = 0; place < outcome.got.size(); ++place) {
            if (outcome.got[place].failed_write) last = place;
            part = part || outcome.got[place].role == Role::kPart;
          }
          bool answered = false;
          for (const auto& answer : outcome.answers) answered = answered || answer.line == last;
          if (last && answered && !part) ++cuts_after_answered_cr;
        }
      }
    }
    EXPECT_EQ(cuts_after_answered_cr, shape.answered_lines) << shape.name;
    std::printf("%s: without the count, %d of %zu cuts left the next command without its reply\n", shape.name,
                unanswered, size + 1);
  }
}

}  // namespace
