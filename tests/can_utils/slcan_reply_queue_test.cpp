// The SLCAN driver's reply queue after a write that failed part-way, driven as the driver drives it:
// the registrations of each write, what went out of the failed one, the wait of the next command
// that waits while a version line is in doubt, and the replies a simulated adapter gives to the
// bytes it got, in order. Whatever part of the failed write went out, the next command that waits
// gets its own reply: always where the port says how much went out, its own or none where it
// cannot.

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

#include "hand/can_utils/slcan/internal/slcan_exchange.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "sim/slcan_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using hand::can_utils::slcan::slcan::SLCAN;
using hand::can_utils::slcan::slcan::detail::ReplyQueue;
using hand::can_utils::slcan::slcan::detail::ReplyWaiter;
using Clock = std::chrono::steady_clock;

const std::string kVersionLine = "+Slcan:100\r";

// What the simulated adapter answers to a host line once its channel is open.
std::string answer_of(std::string_view line) {
  if (line == "V" || line == "v") return kVersionLine;
  if (hand::sim::decode_frame_line(line)) return "#\r";
  const char first = line.empty() ? '\0' : line.front();
  if (first == 't' || first == 'T' || first == 'r' || first == 'R' || first == 'd' || first == 'D') return "#2\r";
  return "#1\r";
}

// The queue, and the adapter's side of the line: the bytes that went out, and its replies to
// each line they end, in order, until they are handed over.
class Line {
 public:
  Line() { queue.reset(true); }

  // The adapter reads what went out and answers every line ended so far.
  void adapter_reads() {
    for (std::size_t cr; (cr = wire_.find('\r', read_)) != std::string::npos; read_ = cr + 1) {
      const std::string line = wire_.substr(read_, cr - read_);
      got.push_back(line);
      if (line == lose_reply_of) {
        lose_reply_of.clear();
        continue;
      }
      replies_.push_back(answer_of(line));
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
  ReplyQueue queue{100ms, reader_active};  // late limit 1 s
  std::string lose_reply_of;               // the adapter loses its reply to this line
  std::vector<std::string> got;            // the lines the adapter got

 private:
  std::string wire_;
  std::size_t read_ = 0;
  std::vector<std::string> replies_;
};

std::string queue_frame(std::uint32_t id, std::uint8_t byte) {
  const std::vector<std::uint8_t> data{byte};
  return SLCAN::_encode_frame(id, data, false, false, false, false, {});
}

// A frame that does not wait is owed its reply (or its reply is lost); a frame that waits is
// written behind the probe, and its write fails after `keep` of its bytes went out (the driver is
// told how many, or not); the next frame that waits is registered as the driver registers it.
struct Outcome {
  std::optional<std::string> next_reply;
  bool failed_frame_told = false;  // the failed frame's waiter was handed a reply
  std::vector<std::string> got;
};

Outcome cut_then_next(std::size_t keep, bool told, bool owed_reply_lost) {
  Line line;
  const std::string owed = queue_frame(0x300, 0);
  const std::string failed = queue_frame(0x301, 1);
  const std::string next = queue_frame(0x302, 2);
  if (owed_reply_lost) line.lose_reply_of = owed;
  const auto owed_ticket = line.queue.expect(nullptr, owed, Clock::now());
  line.went_out(Line::write_of(owed_ticket, owed));
  ReplyWaiter failed_waiter;
  const auto failed_ticket = line.queue.expect(&failed_waiter, failed, Clock::now());
  EXPECT_TRUE(failed_ticket.probe);
  const std::string failed_write = Line::write_of(failed_ticket, failed);
  line.went_out(failed_write.substr(0, keep));
  line.queue.write_failed(failed_ticket, failed_write, told ? std::optional<std::size_t>(keep) : std::nullopt);

  line.wait_while_version_in_doubt();
  ReplyWaiter waiter;
  const auto ticket = line.queue.expect(&waiter, next, Clock::now());
  line.went_out(Line::write_of(ticket, next));
  line.adapter_reads();
  line.hand_over();
  Outcome outcome;
  outcome.next_reply = line.queue.wait(waiter, Clock::now(), std::string_view(next));
  outcome.failed_frame_told = failed_waiter.reply.has_value() || failed_waiter.done;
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
      const auto outcome = cut_then_next(5, told, lost);  // "V\r" and three bytes of the frame's line
      EXPECT_EQ(outcome.next_reply, "#\r") << describe(outcome);
      EXPECT_FALSE(outcome.failed_frame_told);
    }
  }
}

// Every byte the cut can fall after: where the port says how much went out, the next frame gets its
// own acknowledgement; where it cannot, its own acknowledgement or none, never another line's reply.
TEST(SlcanReplyQueue, AfterAWriteCutAtAnyByteTheNextFrameGetsItsOwnReplyOrNone) {
  const std::size_t size = std::string("V\r").size() + queue_frame(0x301, 1).size() + 1;
  int unanswered = 0;
  for (std::size_t keep = 0; keep < size; ++keep) {
    for (const bool told : {true, false}) {
      SCOPED_TRACE("cut after " + std::to_string(keep) + " bytes, " + (told ? "told" : "not told"));
      const auto outcome = cut_then_next(keep, told, false);
      if (told) {
        EXPECT_EQ(outcome.next_reply, "#\r") << describe(outcome);
      } else {
        EXPECT_TRUE(!outcome.next_reply || *outcome.next_reply == "#\r") << describe(outcome);
        if (!outcome.next_reply) ++unanswered;
      }
      EXPECT_FALSE(outcome.failed_frame_told);
    }
  }
  std::printf("without the count, %d of %zu cuts left the next frame without its reply\n", unanswered, size);
}

}  // namespace
