// The SLCAN command exchange with feedback against the simulated adapter on a pseudo-terminal,
// when the adapter loses, duplicates, delays or stalls its replies: every command gets the
// reply the adapter gave to it, or none. Cases for known faults, and one seeded randomized
// test over the protocol driver, the native backend and the CAN controller over either.
//
// The randomized test takes its seed from HAND_SLCAN_EXCHANGE_SEED (else a random one, printed
// on failure) and runs HAND_SLCAN_EXCHANGE_SECONDS seconds per backend (default 1.5), longer
// where that took fewer than two rounds checked strictly.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan/ressik.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/tavisk.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/can_utils/slcan_exchange_fixture.hpp"
#include "tests/can_utils/slcan_test_util.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/stall_meter.hpp"

namespace slcan_exchange_test {
namespace {

using hand::sim::ReplyFault;
using hand::sim::ReplyFaultAction;
using hand::sim::SimAnswer;
namespace tavisk = hand::can_utils::tavisk;

std::string failed_text(const std::string& code) { return "Command failed: " + SLCAN::_get_error_message(code); }

// Eight data bytes that make every frame of a run unique: thread, round, sequence number.
Bytes frame_data(int thread, int round, int seq) {
  return {static_cast<std::uint8_t>(thread),
          static_cast<std::uint8_t>(round),
          static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq),
          0x5A,
          0xA5,
          0x00,
          0xFF};
}

// What the driver's log says about each command line: acknowledged for it, failed, or a late
// reply consumed for it.
struct LogRecord {
  std::set<std::string> succeeded;
  std::map<std::string, std::vector<std::string>> late;  // command line -> late replies
};

LogRecord read_log(const hand::testing::LogCapture& logs) {
  LogRecord record;
  const std::string ok_head = "Command '";
  const std::string ok_tail = "' succeeded";
  const std::string late_head = "Late response to command '";
  for (const auto& message : logs.messages(kLogger)) {
    if (message.starts_with(ok_head) && message.ends_with(ok_tail)) {
      record.succeeded.insert(message.substr(ok_head.size(), message.size() - ok_head.size() - ok_tail.size()));
    } else if (message.starts_with(late_head)) {
      const auto end = message.find("': ", late_head.size());
      if (end == std::string::npos) continue;
      record.late[message.substr(late_head.size(), end - late_head.size())].push_back(message.substr(end + 3));
    }
  }
  return record;
}

// The answers of the adapter by host line (frame lines are unique in these tests).
std::map<std::string, SimAnswer> answers_by_line(const SlcanAdapter& sim) {
  std::map<std::string, SimAnswer> by_line;
  for (const auto& answer : sim.answers()) by_line[answer.line] = answer;
  return by_line;
}

// Two threads send 2,000 frames between them; the adapter refuses every 20th with "#2" and
// loses the acknowledgement of one frame early on. Exactly the refused frames throw, and every
// other frame but the one whose acknowledgement was lost is acknowledged within its time-out.
// A frame whose reply came only after its time-out (logged as its late reply, or a refusal
// logged as one that no command could be told) is excused only where the stall measured over
// its send covers the delay; nine in ten frames at least are checked without an excuse. The
// time-out is 1 s: on a machine loaded by other processes that use pseudo-terminals, the kernel's
// tty layer, which the stall meter does not see, has held a line up for 0.7 s.
TEST_F(SlcanExchange, OneLostAcknowledgementWithTwoSendersAnswersNoOtherFrame) {
  auto driver = connected(1.0);
  constexpr auto kTimeout = 1000ms;
  constexpr int kThreads = 2;
  constexpr int kPerThread = 1000;
  const auto refused = [](int seq) { return seq % 20 == 19; };
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      if (refused(i)) sim->set_line_reply(frame_line(0x100 + t, frame_data(t, 0, i)), "#2");
    }
  }
  const std::string lost = frame_line(0x100, frame_data(0, 0, 30));
  sim->set_reply_fault([lost](const std::string& line, const std::string&) {
    return line == lost ? ReplyFaultAction{ReplyFault::Lose} : ReplyFaultAction{};
  });
  StallMeter meter;
  std::vector<std::vector<Sent>> sent(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) sent[t].push_back(timed_send(*driver, 0x100 + t, frame_data(t, 0, i)));
    });
  }
  for (auto& sender : senders) sender.join();
  const auto log = read_log(logs);
  const auto messages = logs.messages(kLogger);
  const bool untold_refusal =
      std::find(messages.begin(), messages.end(), "Error response that no command could be told: #2") != messages.end();
  int wrong_errors = 0;
  int unanswered = 0;  // returned without their reply in time, no stall covering that
  int excused = 0;
  std::string examples;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const Sent& s = sent[t][i];
      const std::string owed = refused(i) ? "#2" : "#";
      if (refused(i) ? s.error == failed_text("#2") : (s.error.empty() && log.succeeded.contains(s.line))) continue;
      if (!s.error.empty()) {
        ++wrong_errors;
        examples += s.line + " threw \"" + s.error + "\"; ";
        continue;
      }
      if (s.line == lost) continue;  // its acknowledgement never came
      const auto late = log.late.find(s.line);
      const bool logged =
          (late != log.late.end() && std::find(late->second.begin(), late->second.end(), owed) != late->second.end()) ||
          (refused(i) && untold_refusal);
      if (logged && stall_covers(meter, s.start, s.end, kTimeout - kIdleReply)) {
        ++excused;
      } else {
        ++unanswered;
        if (unanswered <= 5) {
          examples += fmt::format("{} returned after {:.3f} s without its reply {} ({}; {}); ", s.line,
                                  seconds_of(s.end - s.start), owed, logged ? "logged late" : "not logged",
                                  adapter_timing(*sim, meter, s.line, s.start, s.end));
        }
      }
    }
  }
  std::printf("%d of %d frames without their reply in time excused by a stall, %d not\n", excused,
              kThreads * kPerThread, unanswered);
  EXPECT_EQ(wrong_errors, 0) << "frames that threw what the adapter did not answer them: " << examples;
  EXPECT_EQ(unanswered, 0) << "frames without their reply in time, no stall measured over their sends: " << examples;
  EXPECT_LE(excused, kThreads * kPerThread / 10) << "frames checked without an excuse: fewer than nine in ten";
}

// One sender; the acknowledgement of frame 1 is lost, then the adapter holds each of its next
// two version replies, and everything behind them, for 0.35 s (time-out 0.1 s). Frames 2, 3
// and 4, which the adapter refuses with three different codes, throw their own errors or
// nothing; no other frame throws, and each late reply is logged for its own frame. A reply
// handled past its late limit (1 s) may be taken for a later command's: only a run in which the
// stall measured covers what the adapter's 0.35 s leave to that limit may meet one, and such a
// run only checks that every error and late reply is one the adapter gave in it. Runs go on
// until three were checked strictly (at most eight runs); fewer fail the test.
TEST_F(SlcanExchange, AStallThatReleasesRepliesLatePutsNoErrorOnALaterFrame) {
  constexpr int kStrictRuns = 3;
  constexpr int kMaxRuns = 8;
  static constexpr auto kHeld = 350ms;
  constexpr auto kLateLimit = 1s;
  StallMeter meter;
  int strict_runs = 0;
  int runs = 0;
  for (; runs < kMaxRuns && strict_runs < kStrictRuns; ++runs) {
    const int run = runs;
    SCOPED_TRACE(run);
    auto driver = connected(0.1);
    const std::map<int, std::string> refusals{{2, "#2"}, {3, "#6"}, {4, "#5"}};
    for (const auto& [frame, code] : refusals) {
      sim->set_line_reply(frame_line(0x100 + frame, Bytes{static_cast<std::uint8_t>(frame)}), code);
    }
    const std::string lost = frame_line(0x101, Bytes{1});
    int versions = 0;
    sim->set_reply_fault([lost, &versions](const std::string& line, const std::string& reply) {
      if (line == lost) return ReplyFaultAction{ReplyFault::Lose};
      if (reply.starts_with('+') && ++versions <= 2) return ReplyFaultAction{ReplyFault::Delay, kHeld};
      return ReplyFaultAction{};
    });
    std::vector<std::string> errors;
    auto longest = Clock::duration::zero();
    const auto from = Clock::now();
    for (int i = 1; i <= 8; ++i) {
      const auto start = Clock::now();
      errors.push_back(send(*driver, 0x100 + i, Bytes{static_cast<std::uint8_t>(i)}));
      longest = std::max(longest, Clock::now() - start);
    }
    const auto to = Clock::now();
    const bool beyond_late_limit = stall_covers(meter, from, to, kLateLimit - kHeld);
    std::printf("run %d: the longest send took %.2f s, %.3f s stalled%s\n", run, seconds_of(longest),
                seconds_of(meter.stalled(from, to)), beyond_late_limit ? ": replies may come past the late limit" : "");
    if (!beyond_late_limit) ++strict_runs;
    std::set<std::string> refusal_texts;
    std::set<std::string> refusal_codes;
    for (const auto& [frame, code] : refusals) {
      refusal_texts.insert(failed_text(code));
      refusal_codes.insert(code);
    }
    for (int frame = 1; frame <= 8; ++frame) {
      const std::string& error = errors[static_cast<std::size_t>(frame - 1)];
      const auto refused = refusals.find(frame);
      if (beyond_late_limit) {
        EXPECT_TRUE(error.empty() || refusal_texts.contains(error)) << "frame " << frame << ": " << error;
      } else if (refused == refusals.end()) {
        EXPECT_EQ(error, "") << "frame " << frame;
      } else {
        EXPECT_TRUE(error.empty() || error == failed_text(refused->second)) << "frame " << frame << ": " << error;
      }
    }
    driver->disconnect();
    // A late reply is consumed for the command the adapter gave it to.
    const auto answers = answers_by_line(*sim);
    for (const auto& [line, replies] : read_log(logs).late) {
      for (const auto& reply : replies) {
        const auto found = answers.find(line);
        if (beyond_late_limit) {
          EXPECT_TRUE(reply == "#" || refusal_codes.contains(reply))
              << "late reply " << reply << " logged for " << line;
        } else {
          EXPECT_TRUE(found != answers.end() && found->second.copies > 0 && found->second.reply == reply)
              << "late reply " << reply << " logged for " << line;
        }
      }
    }
    sim->set_reply_fault({});
  }
  std::printf("%d of %d runs checked strictly\n", strict_runs, runs);
  EXPECT_GE(strict_runs, kStrictRuns) << "runs checked strictly, of " << runs;
}

// One thread sends frames (every 20th refused), another asks "V" every 10 ms; the replies to
// two version queries are lost. Sending stays fast: every refusal is thrown by its own frame,
// every other frame is acknowledged within its time-out (but for a few the lost lines leave in
// doubt), and the later version queries get their version lines within theirs. A reply that
// came after its time-out is excused only where the stall measured over its command covers that.
TEST_F(SlcanExchange, LostRepliesToVersionQueriesKeepNoSenderSlow) {
  auto driver = connected(0.2);
  constexpr auto kTimeout = 200ms;
  sim->set_number_version_replies(true);
  constexpr int kFrames = 1000;
  const auto refused = [](int seq) { return seq % 20 == 19; };
  for (int i = 0; i < kFrames; ++i) {
    if (refused(i)) sim->set_line_reply(frame_line(0x100, frame_data(0, 0, i)), "#2");
  }
  int versions = 0;
  sim->set_reply_fault([&versions](const std::string&, const std::string& reply) {
    if (reply.starts_with('+') && (++versions == 2 || versions == 3)) return ReplyFaultAction{ReplyFault::Lose};
    return ReplyFaultAction{};
  });
  StallMeter meter;
  std::atomic<bool> done{false};
  std::vector<Sent> frames_sent;
  std::thread frames([&] {
    const auto give_up = Clock::now() + 20s;
    for (int i = 0; i < kFrames && Clock::now() < give_up; ++i) {
      frames_sent.push_back(timed_send(*driver, 0x100, frame_data(0, 0, i)));
    }
    done = true;
  });
  int queries = 0;
  int late_half = 0;
  int unanswered_late_half = 0;  // later queries without their version line in time, no stall covering that
  int excused = 0;
  std::string version_error;
  while (!done) {
    const auto start = Clock::now();
    std::optional<std::string> reply;
    try {
      reply = driver->_send_command("V");
    } catch (const std::exception& e) {
      version_error = e.what();
    }
    if (queries >= 10) {
      ++late_half;
      if (!(reply && reply->starts_with("+Slcan:100"))) {
        ++(stall_covers(meter, start, Clock::now(), kTimeout - kIdleReply) ? excused : unanswered_late_half);
      }
    }
    ++queries;
    std::this_thread::sleep_for(10ms);
  }
  frames.join();
  const auto log = read_log(logs);
  const auto messages = logs.messages(kLogger);
  const bool untold_refusal =
      std::find(messages.begin(), messages.end(), "Error response that no command could be told: #2") != messages.end();
  int wrong_errors = 0;
  int refusals_missed = 0;  // refused frames that returned normally, no stall covering that
  int unanswered = 0;       // accepted frames without their acknowledgement in time, no stall covering that
  for (std::size_t i = 0; i < frames_sent.size(); ++i) {
    const Sent& s = frames_sent[i];
    const bool refusal = refused(static_cast<int>(i));
    if (refusal ? s.error == failed_text("#2") : (s.error.empty() && log.succeeded.contains(s.line))) continue;
    if (!s.error.empty()) {
      ++wrong_errors;
      continue;
    }
    // A refusal that came late is logged for its frame, or as one no command could be told.
    const bool logged = !refusal || log.late.contains(s.line) || untold_refusal;
    if (logged && stall_covers(meter, s.start, s.end, kTimeout - kIdleReply)) {
      ++excused;
    } else {
      ++(refusal ? refusals_missed : unanswered);
    }
  }
  std::printf(
      "%zu frames, %d version queries: %d refusals missed, %d frames and %d later queries without their "
      "reply in time; %d excused by a stall\n",
      frames_sent.size(), queries, refusals_missed, unanswered, unanswered_late_half, excused);
  EXPECT_EQ(frames_sent.size(), static_cast<std::size_t>(kFrames)) << "frames sent within 20 s";
  EXPECT_EQ(refusals_missed, 0) << "refused frames that returned normally";
  EXPECT_EQ(wrong_errors, 0);
  // The lost version lines may leave the replies of a few frames in doubt.
  EXPECT_LE(unanswered, 4) << "frames without their acknowledgement in time, of " << kFrames;
  EXPECT_EQ(version_error, "");
  EXPECT_LE(unanswered_late_half, 2) << "later version queries without their version line in time, of " << late_half;
  EXPECT_LE(excused, (kFrames + late_half) / 10) << "commands checked without an excuse: fewer than nine in ten";
}

// What one run of senders met. A frame that missed its reply in time (none, or logged late), a
// refusal that returned normally, a write that timed out or an accepted frame that threw a
// refusal counts as excused only where the stall measured over its send covers that (for a reply
// taken for another's, over the late limit before it too); the counts of those are of the
// frames that no stall excused.
struct SendRun {
  int frames = 0;
  int refused = 0;       // frames the adapter refuses
  int acknowledged = 0;  // accepted frames acknowledged in time
  int refusals_thrown = 0;
  int refusals_missed = 0;  // refused frames that returned normally
  int wrong_refusals = 0;   // refused frames that threw another refusal
  int refused_wrongly = 0;  // accepted frames that threw a refusal
  int write_failures = 0;   // frames whose write failed (a time-out: the adapter did not read meanwhile)
  int silent = 0;           // accepted frames without their acknowledgement in time
  int late = 0;             // accepted frames whose acknowledgement was logged late (excused or not)
  int excused = 0;          // frames whose miss a stall covers
  double seconds = 0;
  double slow_send = 0;     // seconds: the send that three quarters of the sends took at most (the pace met)
  double longest_send = 0;  // seconds
  double stalled = 0;       // seconds the meter measured over the run
  std::string examples;     // the first few frames counted above, for a message
  [[nodiscard]] double rate() const { return seconds > 0 ? frames / seconds : 0; }
};

// `threads` threads send `frames` frames between them (identifier 0x100 + thread), with reply
// time-out `timeout`; the adapter refuses every 20th frame with "#2". Each call is checked
// against the driver's log.
SendRun send_frames(SLCAN& driver, SlcanAdapter& sim, hand::testing::LogCapture& logs, const StallMeter& meter,
                    Clock::duration timeout, int threads, int frames, int round) {
  const auto refused = [](int seq) { return seq % 20 == 19; };
  const auto late_limit = std::max<Clock::duration>(1s, 5 * timeout);
  const int per_thread = frames / threads;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      if (refused(i)) sim.set_line_reply(frame_line(0x100 + t, frame_data(t, round, i)), "#2");
    }
  }
  std::vector<std::vector<Sent>> sent(static_cast<std::size_t>(threads));
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        sent[static_cast<std::size_t>(t)].push_back(timed_send(driver, 0x100 + t, frame_data(t, round, i)));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  SendRun run;
  const auto end = Clock::now();
  run.frames = threads * per_thread;
  for (int i = 0; i < per_thread; ++i) run.refused += refused(i) ? threads : 0;
  run.seconds = seconds_of(end - start);
  run.stalled = seconds_of(meter.stalled(start, end));
  std::vector<double> durations;
  for (const auto& thread : sent) {
    for (const auto& s : thread) durations.push_back(seconds_of(s.end - s.start));
  }
  if (!durations.empty()) {
    const auto at = durations.begin() + static_cast<std::ptrdiff_t>(3 * durations.size() / 4);
    std::nth_element(durations.begin(), at, durations.end());
    run.slow_send = *at;
    run.longest_send = *std::max_element(durations.begin(), durations.end());
  }
  // Replies that came after their frame's time-out are logged once the receive thread has handled
  // them: a version query that gets its version line was answered after every frame, and its line
  // was handled after theirs (on a loaded machine it may take a few).
  for (int query = 0; query < 10; ++query) {
    try {
      const auto version = driver._send_command("V");
      if (version && version->starts_with("+")) break;
    } catch (const std::exception&) {
    }
  }
  const auto log = read_log(logs);
  const auto stalled_over = [&](const Sent& s) { return stall_covers(meter, s.start, s.end, timeout - kIdleReply); };
  int noted = 0;
  const auto note = [&](const Sent& s, int& count) {
    ++count;
    if (++noted > 4) return;
    run.examples +=
        fmt::format("{} returned after {:.3f} s{}{} ({}); ", s.line, seconds_of(s.end - s.start),
                    s.error.empty() ? "" : " throwing ", s.error, adapter_timing(sim, meter, s.line, s.start, s.end));
  };
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) {
      const Sent& s = sent[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
      const bool refusal_thrown = s.error.starts_with("Command failed: ");
      if (!refusal_thrown && !s.error.empty()) {
        if (stalled_over(s)) {
          ++run.excused;
        } else {
          note(s, run.write_failures);
        }
      } else if (refused(i)) {
        if (s.error == failed_text("#2")) {
          ++run.refusals_thrown;
        } else if (refusal_thrown) {
          ++run.wrong_refusals;
        } else {
          if (stalled_over(s)) {
            ++run.excused;
          } else {
            note(s, run.refusals_missed);
          }
        }
      } else if (refusal_thrown) {
        // Another command's refusal, handled past its late limit: a stall before this send too.
        const bool covered = stall_covers(meter, s.start - late_limit - timeout, s.end, late_limit - kIdleReply);
        if (covered) {
          ++run.excused;
        } else {
          note(s, run.refused_wrongly);
        }
      } else if (log.succeeded.contains(s.line)) {
        ++run.acknowledged;
      } else {
        if (log.late.contains(s.line)) ++run.late;
        if (stalled_over(s)) {
          ++run.excused;
        } else {
          note(s, run.silent);
        }
      }
    }
  }
  return run;
}

// The adapter sends bursts of `size` frames every 20 ms (identifier 0x300) until stopped. With
// `handled` (how many of them the host has handled), a burst waits until the host has handled all
// but the last burst: a host slowed down by a loaded machine is not flooded beyond its pace.
class FrameBursts {
 public:
  explicit FrameBursts(SlcanAdapter& sim, int size = 20, std::function<int()> handled = {})
      : thread_([this, &sim, size, handled = std::move(handled)] {
          std::unique_lock lock(mx_);
          for (int burst = 0; !cv_.wait_for(lock, 20ms, [this] { return stop_; }); ++burst) {
            if (handled && handled() < (burst - 1) * size) {
              --burst;
              continue;
            }
            for (int i = 0; i < size; ++i) {
              sim.send_frame(
                  {.can_id = 0x300, .data = {static_cast<std::uint8_t>(burst), static_cast<std::uint8_t>(i)}});
            }
          }
        }) {}
  ~FrameBursts() {
    {
      std::lock_guard lock(mx_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mx_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Feedback mode, time-out 0.3 s (the receive thread handles the bursts and the callback's frames
// ahead of a sender's reply: on a loaded machine it gets a share of a processor that the stall
// meter, which sleeps, does not see it lose). The adapter sends frames in bursts, and the frame callback
// answers each with a frame of its own (identifier 0x700, not waited for); 1 or 4 threads send
// 500 frames between them, every 20th refused, first on a line without faults, then while the
// adapter loses two version lines. No accepted frame throws a refusal; every refusal is thrown by
// its frame, the other frames are acknowledged within their time-outs (but for the frames whose
// version line was lost, each with at most one frame before it: the equal lines read together
// behind a reply may be copies of one another, and without the version line which of them is
// whose cannot be told), and the lost lines cost at most the late limit (1.5 s) and a time-out each.
// A frame that missed its reply counts as excused only where the stall measured over its send
// covers that (see SendRun); three in four frames of a round at least are checked without an
// excuse. The second round may take twice the stall measured over it longer, and go at the slower
// pace its own sends met where the load rose after the first (before: 2-39 of 475 acknowledged,
// 0-2 of 25 refusals thrown, 23-49 frames per second for as long as the callback kept sending).
class SlcanExchangeSendingCallback : public SlcanExchange, public ::testing::WithParamInterface<int> {};

TEST_P(SlcanExchangeSendingCallback, LostVersionLinesStarveNoSender) {
  const int threads = GetParam();
  auto driver = connected(0.3);
  std::atomic<int> answered{0};
  driver->set_on_frame_received([&driver, &answered](const hand::can_utils::slcan::slcan::RecvCanFrame& frame) {
    const int n = answered++;
    driver->send_frame(0x700, Bytes{frame.data.empty() ? std::uint8_t{0} : frame.data[0],
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  });
  std::atomic<bool> lose{false};
  int versions = 0;
  sim->set_reply_fault([&versions, &lose](const std::string&, const std::string& reply) {
    if (lose && reply.starts_with('+') && (++versions == 2 || versions == 3)) return ReplyFaultAction{ReplyFault::Lose};
    return ReplyFaultAction{};
  });
  SendRun runs[2];
  {
    StallMeter meter;
    FrameBursts bursts(*sim, 20, [&answered] { return answered.load(); });
    for (int round = 0; round < 2; ++round) {
      lose = round == 1;
      runs[round] = send_frames(*driver, *sim, logs, meter, 300ms, threads, 500, round);
    }
  }
  driver->set_on_frame_received({});
  driver->disconnect();
  sim->set_reply_fault({});
  EXPECT_GT(answered.load(), 0);
  for (int round = 0; round < 2; ++round) {
    const SendRun& run = runs[round];
    SCOPED_TRACE(round == 0 ? "no faults" : "2 version lines lost");
    std::printf(
        "%d sender(s), sending callback (%d frames answered so far), %s: %d of %d acknowledged in time (%d late), "
        "%d of %d refusals thrown, %d writes timed out, %d frames excused by a stall, %.0f frames/s (longest send "
        "%.2f s); %.2f s stalled\n",
        threads, answered.load(), round == 0 ? "no faults" : "2 version lines lost", run.acknowledged,
        run.frames - run.refused, run.late, run.refusals_thrown, run.refused, run.write_failures, run.excused,
        run.rate(), run.longest_send, run.stalled);
    EXPECT_EQ(run.refused_wrongly, 0) << "accepted frames that threw a refusal";
    EXPECT_EQ(run.wrong_refusals, 0) << "refused frames that threw another refusal";
    EXPECT_LE(run.silent + run.refusals_missed + run.write_failures, round == 0 ? 0 : 2 * 2)
        << "frames without their reply in time (" << run.silent << " accepted, " << run.refusals_missed
        << " refused) or write: " << run.examples;
    EXPECT_LE(run.excused, run.frames / 4) << "frames checked without an excuse: fewer than three in four";
  }
  // Beyond what the two lost lines cost, the second round goes at the pace of the first, or at the
  // pace it met itself (the send that three quarters of its sends took at most, once per frame of a
  // sender) where the machine's load rose meanwhile.
  const double pace = std::max(runs[0].seconds, (500.0 / threads) * runs[1].slow_send);
  EXPECT_LT(runs[1].seconds, 2 * pace + 2 * (1.5 + 0.3) + 0.5 + 2 * runs[1].stalled)
      << "first round " << runs[0].seconds << " s; three quarters of the sends took at most " << runs[1].slow_send
      << " s";
}

INSTANTIATE_TEST_SUITE_P(Senders, SlcanExchangeSendingCallback, ::testing::Values(1, 4),
                         [](const auto& info) { return fmt::format("Threads{}", info.param); });

// How often the host paused `at_least` or longer between two lines it wrote to the adapter within
// [from, to], as the adapter saw them come, where the stall measured over the pause does not
// cover it.
int host_pauses(const SlcanAdapter& sim, const StallMeter& meter, Clock::time_point from, Clock::time_point to,
                Clock::duration at_least) {
  std::optional<Clock::time_point> previous;
  int pauses = 0;
  for (const auto& entry : sim.log()) {
    if (entry.direction != hand::sim::SimLogEntry::Direction::FromHost || entry.time < from || entry.time > to)
      continue;
    if (previous && entry.time - *previous >= at_least &&
        !stall_covers(meter, *previous, entry.time, at_least - kIdleReply)) {
      ++pauses;
    }
    previous = entry.time;
  }
  return pauses;
}

// Feedback mode, time-out 0.3 s; the adapter loses 2 % of its acknowledgements and refuses every
// 20th frame with "#2" (never lost). One sender and four send 800 frames each, by turns in four
// parts of 200 (so that both meet the same load of the machine): each lost acknowledgement costs
// its own frame, every other frame is acknowledged within its time-out, every refusal is thrown,
// and a lost acknowledgement holds up four senders no longer than one: for its own time-out
// (counted as pauses of the host's lines on the wire, since four senders' speed also tells how
// much of the processor a loaded machine left them). A frame that missed its reply, or a pause,
// counts as excused only where the stall measured over it covers that (see SendRun); three in
// four frames of a part at least are checked without an excuse (before: with four, 25 frames
// without a reply for 15 acknowledgements lost).
TEST_F(SlcanExchange, ALostAcknowledgementCostsOnlyItsOwnFrame) {
  auto driver = connected(0.3);
  std::atomic<int> lost{0};
  sim->set_reply_fault([&lost, rng = std::mt19937(37)](const std::string&, const std::string& reply) mutable {
    if (reply == "#" && std::uniform_int_distribution<int>(0, 99)(rng) < 2) {
      ++lost;
      return ReplyFaultAction{ReplyFault::Lose};
    }
    return ReplyFaultAction{};
  });
  StallMeter meter;
  // Per number of senders: the pauses of the host's lines beyond one per lost acknowledgement.
  std::map<int, int> extra_pauses;
  for (int part = 0; part < 4; ++part) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(fmt::format("part {}, {} sender(s)", part, threads));
      const int lost_before = lost.load();
      const auto from = Clock::now();
      const SendRun run = send_frames(*driver, *sim, logs, meter, 300ms, threads, 200, 10 * threads + part);
      const auto to = Clock::now();
      const int lost_here = lost.load() - lost_before;
      const int pauses = host_pauses(*sim, meter, from, to, 270ms);
      extra_pauses[threads] += std::max(0, pauses - lost_here);
      std::printf(
          "part %d, %d sender(s), 2 %% of acknowledgements lost: %d lost, %d frames without their reply in time "
          "(%d logged late), %d excused by a stall, %d of %d refusals thrown, %.0f frames/s (longest send %.2f s), "
          "%d pauses of the host's lines; %.2f s stalled\n",
          part, threads, lost_here, run.silent, run.late, run.excused, run.refusals_thrown, run.refused, run.rate(),
          run.longest_send, pauses, run.stalled);
      EXPECT_EQ(run.refusals_missed, 0) << "refused frames that returned normally: " << run.examples;
      EXPECT_EQ(run.refused_wrongly, 0) << "accepted frames that threw a refusal: " << run.examples;
      EXPECT_EQ(run.wrong_refusals, 0) << "refused frames that threw another refusal";
      EXPECT_LE(run.silent + run.write_failures, lost_here + 2)
          << "frames without their reply in time, or write: " << run.examples;
      EXPECT_LE(run.excused, run.frames / 4) << "frames checked without an excuse: fewer than three in four";
    }
  }
  sim->set_reply_fault({});
  // A lost acknowledgement holds the host's next line back for its time-out, once: the other
  // senders wait their turn meanwhile, and then go on at once (a collapse, each of them waiting a
  // time-out of its own behind it, would pause the lines again for each). Pauses beyond that come
  // from a loaded machine: as many as one sender met, twice over (four senders need more of the
  // processor), and a few more.
  EXPECT_LE(extra_pauses[4], 4 + 2 * extra_pauses[1])
      << extra_pauses[1] << " pauses beyond the lost acknowledgements with one sender";
}

// Several threads send right after a "C" the adapter left unanswered: version queries between
// the frames that await their replies at once keep the order plain. Every frame gets its own
// reply: the adapter refuses the sixth frame of each thread, and exactly those throw.
TEST_F(SlcanExchange, ConcurrentSendersAfterAnUnansweredCloseGetTheirOwnReplies) {
  auto driver = connected(1.0);
  sim->set_reply("C", std::nullopt);
  driver->close_adapter();
  driver->open_adapter();
  sim->clear_log();
  logs.clear();
  constexpr int kThreads = 4;
  constexpr int kFrames = 10;
  constexpr int kRefused = 5;
  const auto id_of = [](int thread, int i) { return static_cast<std::uint32_t>(0x100 * (thread + 1) + i); };
  for (int t = 0; t < kThreads; ++t) sim->set_reply(fmt::format("t{:03X}", id_of(t, kRefused)), "#2");
  std::vector<std::vector<std::string>> lines(kThreads);
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const Bytes data{static_cast<std::uint8_t>(i)};
        const std::string line = SLCAN::_encode_frame(id_of(t, i), data, false, false, false, false, {});
        const std::string error = send(*driver, id_of(t, i), data);
        if (i == kRefused) {
          EXPECT_EQ(error, "Command failed: 命令的某个参数无效") << line;
        } else {
          EXPECT_EQ(error, "") << line;
          EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + line + "' succeeded")) << line;
        }
        lines[t].push_back(line);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // Each send ended on its reply, not on the 1 s reply wait.
  EXPECT_LT(Clock::now() - start, 5s);
  // Every frame on the wire, in the order its thread sent it (with version queries between
  // frames that were awaiting their replies at once).
  auto received = sim->commands();
  std::erase(received, "V");
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kThreads * kFrames));
  for (int t = 0; t < kThreads; ++t) {
    auto from = received.begin();
    for (const auto& line : lines[t]) {
      from = std::find(from, received.end(), line);
      EXPECT_NE(from, received.end()) << line;
    }
  }
  EXPECT_FALSE(logs.contains_message(kLogger, "Late response"));
}

// Holds the adapter's reply to chosen host lines until the test lets it go: the simulator
// thread waits in its reply hook meanwhile (and answers nothing else). However the test ends,
// the gate opens when it goes out of scope, so that the simulator thread does not wait forever.
class ReplyGate {
 public:
  ReplyGate() = default;
  ReplyGate(const ReplyGate&) = delete;
  ReplyGate& operator=(const ReplyGate&) = delete;
  ~ReplyGate() { open_all(); }
  void hold(const std::string& line) {
    std::lock_guard lock(state_->mx);
    state_->held.insert(line);
  }
  void open(const std::string& line) {
    {
      std::lock_guard lock(state_->mx);
      state_->held.erase(line);
    }
    state_->cv.notify_all();
  }
  void open_all() {
    {
      std::lock_guard lock(state_->mx);
      state_->held.clear();
    }
    state_->cv.notify_all();
  }
  SlcanAdapter::ReplyFaultHook hook() const {
    return [state = state_](const std::string& line, const std::string&) {
      std::unique_lock lock(state->mx);
      state->cv.wait(lock, [&] { return !state->held.contains(line); });
      return ReplyFaultAction{};
    };
  }

 private:
  struct State {
    std::mutex mx;
    std::condition_variable cv;
    std::set<std::string> held;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Four senders while the adapter holds its replies: A's frame awaits its reply, B, C and D wait
// for their turns. When A's reply comes, the next of them (the frame the adapter gets next) gets
// its turn, writes and awaits its own reply, and so on: the last one is not woken meanwhile (a
// wake-up that finds another sender's turn is CPU for nothing). Its count of sleeps is read once
// it has settled in its wait (asleep, the count unchanged for 20 ms), and may grow by one at most
// until its turn, which leaves room for one sleep of any other cause; two turns go by, and a
// sender woken for every turn sleeps again twice at least. Every frame is acknowledged.
TEST_F(SlcanExchange, ASenderWaitingForItsTurnIsWokenOnlyWhenItComes) {
  auto driver = connected(30.0);
  constexpr std::size_t kSenders = 4;
  const Bytes data{1, 2, 3};
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kSenders; ++i) lines.push_back(frame_line(0x100 + static_cast<std::uint32_t>(i), data));
  ReplyGate gate;
  for (const auto& line : lines) gate.hold(line);
  sim->set_reply_fault(gate.hook());
  const auto received = [&](std::size_t count) {
    return sim->wait_for_commands(count, 10s) ? sim->commands() : std::vector<std::string>{};
  };
  std::vector<std::string> errors(kSenders, "not returned");
  std::vector<std::atomic<pid_t>> tids(kSenders);
  std::vector<std::thread> senders;
  // However the test ends, the replies go out and the senders return.
  struct Release {
    ReplyGate& gate;
    std::vector<std::thread>& senders;
    ~Release() {
      gate.open_all();
      for (auto& sender : senders) sender.join();
    }
  } release{gate, senders};
  const auto start_sender = [&](std::size_t i) {
    senders.emplace_back([&, i] {
      tids[i].store(::gettid());
      errors[i] = send(*driver, 0x100 + static_cast<std::uint32_t>(i), data);
    });
    while (tids[i].load() == 0) std::this_thread::yield();
    return ThreadView(tids[i].load());
  };
  start_sender(0);
  ASSERT_EQ(received(1), std::vector<std::string>{lines[0]});
  // One after the other, so that none is asleep for another's sake.
  std::vector<ThreadView> waiting;
  for (std::size_t i = 1; i < kSenders; ++i) {
    waiting.push_back(start_sender(i));
    ASSERT_TRUE(waiting.back().await_asleep());
  }
  std::vector<long> waits_before;
  for (const auto& view : waiting) {
    waits_before.push_back(view.settled());
    ASSERT_GE(waits_before.back(), 0);
  }
  // The turns of the next two go by: each writes its frame once the reply before it came.
  std::vector<std::size_t> left{1, 2, 3};
  for (std::size_t turn = 1; turn + 1 < kSenders; ++turn) {
    gate.open(received(turn).back());
    const auto wire = received(turn + 1);
    ASSERT_EQ(wire.size(), turn + 1);
    const auto next = std::find_if(left.begin(), left.end(), [&](std::size_t i) { return lines[i] == wire.back(); });
    ASSERT_NE(next, left.end()) << wire.back();
    ASSERT_TRUE(waiting[*next - 1].await_asleep());
    left.erase(next);
  }
  ASSERT_EQ(left.size(), 1U);
  const ThreadView& last = waiting[left.front() - 1];
  ASSERT_TRUE(last.await_asleep());
  const long extra = last.waits() - waits_before[left.front() - 1];
  std::printf("the last sender slept %ld more time(s) before its turn, as two turns went by\n", extra);
  EXPECT_LE(extra, 1) << "wake-ups of the last sender before its turn";
  gate.open_all();
  for (auto& sender : senders) sender.join();
  senders.clear();
  sim->set_reply_fault({});
  for (std::size_t i = 0; i < kSenders; ++i) EXPECT_EQ(errors[i], "") << lines[i];
  const auto answers = answers_by_line(*sim);
  for (const auto& line : lines) {
    const auto found = answers.find(line);
    ASSERT_NE(found, answers.end()) << line;
    EXPECT_EQ(found->second.reply, "#") << line;
    EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + line + "' succeeded")) << line;
  }
  EXPECT_EQ(sim->commands().size(), kSenders);
}

// While connecting, the adapter's acknowledgement of the first "C" comes only after the driver
// has discarded its input (100 ms, where the driver waits 50 ms): it is not taken for the reply
// to the version query that follows.
TEST_F(SlcanExchange, ALateAcknowledgementOfCloseIsNotTakenForTheVersionReply) {
  sim = std::make_unique<SlcanAdapter>();
  sim->set_reply_fault([](const std::string& line, const std::string&) {
    return line == "C" ? ReplyFaultAction{ReplyFault::Delay, 100ms} : ReplyFaultAction{};
  });
  DriverOptions options;
  options.port = sim->device_path();
  SLCAN driver(options);
  driver.connect();
  EXPECT_EQ(driver.slcan_version(), 100);
  EXPECT_FALSE(logs.contains_message(kLogger, "Failed to get version info"));
}

// The adapter reads nothing for a while (its thread waits in the reply to a frame), so the host's
// output buffer fills up and a write times out (time-out 0.1 s, which is also the write time-out)
// after part of its line went out. The adapter joins that part with the next line and refuses
// the result; the frames sent next, which it accepts, are acknowledged: none throws, and a version
// query still gets a version line. (Before: the first frame threw the refusal of the cut line,
// "Command failed: 命令的某个参数无效", since the probe's "V" was part of the refused line.)
TEST_F(SlcanExchange, ALineCutShortByAWriteTimeOutPutsItsRefusalOnNoOtherFrame) {
  auto driver = connected(0.1);
  ReplyGate gate;
  const std::string held = frame_line(0x200, Bytes{1});
  gate.hold(held);
  sim->set_reply_fault(gate.hook());
  driver->_send_command(held, false);  // not awaited: written at once
  ASSERT_TRUE(sim->wait_for_commands(1, 10s));
  // CAN FD frame lines of 64 bytes (134 bytes with the CR), not awaited, until one write times out.
  const auto fill_line = [](int i) {
    const Bytes data(64, static_cast<std::uint8_t>(i));
    return SLCAN::_encode_frame(0x400, data, false, false, true, false, {});
  };
  std::string error;
  int written = 0;
  const auto fill_start = Clock::now();
  for (; written < 100'000 && error.empty(); ++written) {
    try {
      driver->_send_command(fill_line(written), false);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  ASSERT_EQ(error, "Write timeout") << written << " lines written";
  gate.open_all();
  // The adapter answers the lines that went out whole: the line cut short is the only one it has
  // not answered when the next frame goes out.
  ASSERT_TRUE(sim->wait_until(
      [&](const std::vector<std::string>& lines) { return lines.size() >= std::size_t(written); }, 20s));
  std::vector<std::string> errors;
  const auto first_sent = Clock::now();
  for (int i = 0; i < 5; ++i) errors.push_back(send(*driver, 0x300 + i, Bytes{static_cast<std::uint8_t>(i)}));
  std::optional<std::string> version;
  try {
    version = driver->_send_command("V");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "V threw " << e.what();
  }
  driver->disconnect();
  sim->set_reply_fault({});
  // The adapter got the part of the line that went out joined with what followed (or nothing,
  // when none of it went out): a line it refused, which none of the lines sent was.
  const auto wire = sim->commands();
  const auto cut = std::find_if(wire.begin(), wire.end(), [&](const std::string& line) {
    return line != held && line != "V" && !line.empty() && !line.starts_with("t30") && line.size() != 133;
  });
  std::printf("%d lines written before the write time-out; the adapter got %s\n", written - 1,
              cut == wire.end() ? "no cut line" : ("the cut line " + cut->substr(0, 12) + "...").c_str());
  // On a loaded machine the adapter may answer the backlog (held while the lines were written),
  // or the lines written with the first frame, only after their late limit (1 s) has passed: those
  // replies then count as lost, and the refusal of the cut line may be taken for the first frame's.
  // The adapter's own record tells: when it wrote its replies to the backlog and to the first frame.
  const auto log = sim->log();
  const std::string first = frame_line(0x300, Bytes{0});
  auto reply = std::find_if(log.begin(), log.end(), [&](const hand::sim::SimLogEntry& entry) {
    return entry.direction == hand::sim::SimLogEntry::Direction::FromHost && entry.text == first;
  });
  reply = std::find_if(reply, log.end(), [](const hand::sim::SimLogEntry& entry) {
    return entry.direction == hand::sim::SimLogEntry::Direction::ToHost;
  });
  const auto backlog_answered = std::find_if(std::make_reverse_iterator(reply), log.rend(), [](const auto& entry) {
    return entry.direction == hand::sim::SimLogEntry::Direction::ToHost;
  });
  const bool past_late_limit = (reply != log.end() && reply->time - first_sent > 1s) ||
                               (backlog_answered != log.rend() && backlog_answered->time - fill_start > 1s);
  if (past_late_limit) std::printf("the adapter answered the first frame past its late limit\n");
  for (int i = past_late_limit ? 1 : 0; i < 5; ++i) {
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], "") << "frame " << i;
    // Acknowledged for it (or, on a loaded machine, logged as its late reply).
    const auto line = frame_line(0x300 + i, Bytes{static_cast<std::uint8_t>(i)});
    const auto late = read_log(logs).late;
    EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + line + "' succeeded") ||
                (late.contains(line) && late.at(line) == std::vector<std::string>{"#"}))
        << line;
  }
  EXPECT_TRUE(version && version->starts_with("+Slcan:100")) << (version ? *version : std::string("no reply"));
  const auto answers = answers_by_line(*sim);
  for (int i = 0; i < 5; ++i) {
    const auto line = frame_line(0x300 + i, Bytes{static_cast<std::uint8_t>(i)});
    const auto found = answers.find(line);
    ASSERT_NE(found, answers.end()) << line;
    EXPECT_EQ(found->second.reply, "#") << line;
  }
}

// A frame that waits goes out behind the probe "V" (the reply to a frame before it is still owed),
// and its write times out after a chosen number of its bytes went out: none, the "V" alone, the
// "V" with its CR, part of the frame's line, all of it but its CR. The adapter joins that part
// with the CR that starts the next write, and answers it (a version line for the "V" alone, a
// refusal for part of a frame line, an acknowledgement for the whole line). The next frame that
// waits gets its own acknowledgement, never that answer, and a version query after it gets its
// version line. (Before: with the cut after the "V", the old "V"'s version line was taken for the
// probe of the next frame, and the refusal of the part for that frame's reply: it threw "Command
// failed" though the adapter acknowledged it.)
TEST_F(SlcanExchange, TheFrameAfterAWriteCutAtAnyByteGetsItsOwnReply) {
  constexpr double kTimeout = 0.5;  // also the write time-out
  constexpr auto kTimeoutSpan = 500ms;
  const std::string owed = frame_line(0x300, Bytes{0});
  const std::string cut = frame_line(0x301, Bytes{1});
  const std::string next = frame_line(0x302, Bytes{2});
  const std::string write = "V\r" + cut + "\r";  // what the cut write was to write
  struct Case {
    std::size_t keep;                // bytes of the write that went out
    std::vector<std::string> lines;  // the lines the adapter gets from the cut write on
  };
  const std::vector<Case> cases{
      {0, {next, "V"}},                                // (a probe "V" may go in front of the next frame)
      {1, {"V", "V", next, "V"}},                      // "V" and the next write's CR; the probe
      {2, {"V", next, "V"}},                           // the probe went out whole
      {5, {"V", cut.substr(0, 3), "V", next, "V"}},    // the part refused
      {write.size() - 1, {"V", cut, "V", next, "V"}},  // the whole line, ended by the next write's CR
  };
  StallMeter meter;
  int strict = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("the write cut after " + std::to_string(c.keep) + " bytes");
    auto driver = connected(kTimeout);
    // The reply to a frame that did not wait is held back: still owed when the next frame waits.
    sim->hold_output();
    driver->_send_command(owed, false);
    ASSERT_TRUE(sim->wait_for_commands(1, 10s));
    sim->cut_next_write(c.keep);
    EXPECT_EQ(send(*driver, 0x301, Bytes{1}), "Write timeout");
    sim->resume_input();
    sim->release_output();
    const auto start = Clock::now();
    const std::string error = send(*driver, 0x302, Bytes{2});
    const auto end = Clock::now();
    std::optional<std::string> version;
    try {
      version = driver->_send_command("V");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "V threw " << e.what();
    }
    auto lines = sim->commands();
    driver->disconnect();
    EXPECT_EQ(error, "");
    // Acknowledged for it within its time-out, counted from its call, or (on a loaded machine,
    // where a measured stall covers it) later.
    if (logs.contains_message(kLogger, "Command '" + next + "' succeeded") && end - start < kTimeoutSpan) {
      ++strict;
    } else {
      EXPECT_TRUE(stall_covers(meter, start, end, kTimeoutSpan - kIdleReply))
          << "no acknowledgement within " << kTimeout << " s (" << seconds_of(end - start)
          << " s): " << adapter_timing(*sim, meter, next, start, end);
    }
    EXPECT_TRUE(version && version->starts_with("+Slcan:100")) << (version ? *version : std::string("no reply"));
    // The adapter got what went out of the cut write, and the next frame's line whole.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), owed);
    lines.erase(lines.begin());
    if (c.keep == 0 && lines.size() == c.lines.size() + 1 && lines.front() == "V") lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
    const auto answers = answers_by_line(*sim);
    ASSERT_TRUE(answers.contains(next));
    EXPECT_EQ(answers.at(next).reply, "#");
    if (c.keep == 5) {
      ASSERT_TRUE(answers.contains(cut.substr(0, 3)));
      EXPECT_EQ(answers.at(cut.substr(0, 3)).reply, "#2");
    }
  }
  EXPECT_GE(strict, 3) << "frames acknowledged in time";
}

// A frame that waits, with nothing else owed, and whose write times out after none or part of its
// line went out: what it registered is withdrawn. The frames sent next from the same thread get
// their own replies at once: the first, which the adapter refuses, throws its refusal, and each of
// the others, acknowledged, returns well inside its time-out with its success logged for its own
// line. (A failed write that leaves its entries in place makes the refused frame return normally
// after its time-out, and the next one wait that long for its acknowledgement.)
TEST_F(SlcanExchange, AFrameWhoseWriteTimedOutLeavesNoReplyOwedToIt) {
  constexpr double kTimeout = 0.5;  // also the write time-out
  constexpr auto kWellInside = 250ms;
  const std::string refused = frame_line(0x311, Bytes{1});
  StallMeter meter;
  int strict = 0;
  for (const std::size_t keep : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE("the write cut after " + std::to_string(keep) + " bytes");
    auto driver = connected(kTimeout);
    sim->set_line_reply(refused, "#2");
    sim->cut_next_write(keep);
    EXPECT_EQ(send(*driver, 0x310, Bytes{0}), "Write timeout");
    sim->resume_input();
    std::vector<Sent> sent{timed_send(*driver, 0x311, Bytes{1})};
    for (std::uint8_t i = 0; i < 5; ++i) sent.push_back(timed_send(*driver, 0x320 + i, Bytes{i}));
    driver->disconnect();
    EXPECT_EQ(sent.front().error, failed_text("#2"));
    for (std::size_t i = 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].error, "") << sent[i].line;
      EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + sent[i].line + "' succeeded")) << sent[i].line;
    }
    for (const auto& one : sent) {
      if (one.end - one.start < kWellInside) {
        ++strict;
      } else {
        EXPECT_TRUE(stall_covers(meter, one.start, one.end, kWellInside - kIdleReply))
            << one.line << " took " << seconds_of(one.end - one.start)
            << " s: " << adapter_timing(*sim, meter, one.line, one.start, one.end);
      }
    }
    const auto answers = answers_by_line(*sim);
    for (const auto& one : sent) EXPECT_TRUE(answers.contains(one.line)) << one.line;
  }
  EXPECT_GE(strict, 8) << "frames answered well inside their time-out";
}

// A write cut inside its frame's line, then the next write (the CR that ends that part, the probe,
// a frame) cut before any of it went out: the part is still on the wire, so the write after them
// starts with the CR again. The adapter refuses the part alone, and the third frame gets its own
// acknowledgement; the second frame's line never reached the adapter.
TEST_F(SlcanExchange, ALineCutTwiceInARowIsEndedByTheWriteAfterBoth) {
  constexpr double kTimeout = 0.5;  // also the write time-out
  constexpr auto kTimeoutSpan = 500ms;
  auto driver = connected(kTimeout);
  const std::string first = frame_line(0x330, Bytes{0});
  const std::string third = frame_line(0x332, Bytes{2});
  sim->cut_next_write(3);
  EXPECT_EQ(send(*driver, 0x330, Bytes{0}), "Write timeout");
  sim->resume_input();
  sim->cut_next_write(0);
  EXPECT_EQ(send(*driver, 0x331, Bytes{1}), "Write timeout");
  sim->resume_input();
  StallMeter meter;
  const Sent sent = timed_send(*driver, 0x332, Bytes{2});
  const auto lines = sim->commands();
  driver->disconnect();
  EXPECT_EQ(sent.error, "");
  if (!logs.contains_message(kLogger, "Command '" + third + "' succeeded") || sent.end - sent.start >= kTimeoutSpan) {
    EXPECT_TRUE(stall_covers(meter, sent.start, sent.end, kTimeoutSpan - kIdleReply))
        << "no acknowledgement within " << kTimeout
        << " s: " << adapter_timing(*sim, meter, third, sent.start, sent.end);
  }
  const std::vector<std::string> expected{first.substr(0, 3), "V", third};
  EXPECT_EQ(lines, expected);
  const auto answers = answers_by_line(*sim);
  ASSERT_TRUE(answers.contains(first.substr(0, 3)));
  EXPECT_EQ(answers.at(first.substr(0, 3)).reply, "#2");
}

// A refused frame whose "#2" comes after its time-out, together with the acknowledgements of two
// lines sent meanwhile without waiting: position tells which reply is whose, and the refusal is
// logged as the late response of its frame. (Before: the second "#", read together with the
// first, was taken for the adapter's copy of it, the refusal stayed undecided, and it was logged
// "Unhandled response: #2" once the next frame's version query settled the order.)
TEST_F(SlcanExchange, ALateRefusalReadWithTheRepliesOfLinesSentMeanwhileIsLoggedForItsFrame) {
  auto driver = connected(0.5);  // late limit 2.5 s
  const std::string refused = frame_line(0x200, Bytes{2});
  sim->set_line_reply(refused, "#2");
  ReplyGate gate;
  gate.hold(refused);
  sim->set_reply_fault(gate.hook());
  EXPECT_EQ(send(*driver, 0x200, Bytes{2}), "");  // its time-out passes
  for (int i = 0; i < 2; ++i) driver->_send_command(frame_line(0x210 + i, Bytes{1}), false);
  ASSERT_TRUE(sim->wait_for_commands(1, 10s));
  // The three replies reach the host in one write.
  sim->hold_output();
  gate.open_all();
  const auto answered = [&](std::size_t n) {
    const auto until = Clock::now() + 10s;
    while (sim->answers().size() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return sim->answers().size() >= n;
  };
  ASSERT_TRUE(answered(3));
  sim->release_output();
  const std::string late = "Late response to command '" + refused + "': #2";
  EXPECT_TRUE(logs.wait_for(std::string(kLogger) + " - WARNING - " + late, 5s)) << late;
  EXPECT_EQ(send(*driver, 0x300, Bytes{3}), "");
  EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + frame_line(0x300, Bytes{3}) + "' succeeded"));
  driver->disconnect();
  EXPECT_FALSE(logs.contains_message(kLogger, "Unhandled response: #2"));
  EXPECT_FALSE(logs.contains_message(kLogger, "Error response that no command could be told: #2"));
}

// A frame whose reply comes after its time-out, followed by the replies of a hundred lines sent
// meanwhile without waiting (as a callback's frames are, all at once when a wait ends): the late
// reply is logged for its frame, an acknowledgement and a refusal alike, and told to no other line.
// (Before: once 64 reply lines were undecided, the oldest, the late reply, was dispatched as a line
// that nobody owed: "Unhandled response: #", or "Error response that no command could be told: #2".)
TEST_F(SlcanExchange, ALateReplyFollowedByAHundredUnawaitedRepliesIsLoggedForItsFrame) {
  for (const std::string reply : {"#", "#2"}) {
    SCOPED_TRACE(reply);
    auto driver = connected(1.0);  // late limit 5 s
    const std::string late_line = frame_line(0x200, Bytes{2});
    sim->set_line_reply(late_line, reply);
    ReplyGate gate;
    gate.hold(late_line);
    sim->set_reply_fault(gate.hook());
    EXPECT_EQ(send(*driver, 0x200, Bytes{2}), "");  // its time-out passes
    constexpr int kUnawaited = 100;
    for (int i = 0; i < kUnawaited; ++i) {
      driver->_send_command(frame_line(0x300, Bytes{static_cast<std::uint8_t>(i)}), false);
    }
    gate.open_all();
    const std::string level = reply == "#" ? " - DEBUG - " : " - WARNING - ";
    const std::string late = "Late response to command '" + late_line + "': " + reply;
    EXPECT_TRUE(logs.wait_for(std::string(kLogger) + level + late, 10s)) << late;
    EXPECT_EQ(sim->answers().size(), static_cast<std::size_t>(kUnawaited + 1));
    driver->disconnect();
    sim->set_reply_fault({});
    EXPECT_FALSE(logs.contains_message(kLogger, "no command could be told"));
    const auto late_logged = read_log(logs).late;
    EXPECT_EQ(late_logged.size(), 1U) << "late replies logged for other lines";
  }
}

// A refused frame whose "#2" comes after its time-out, when the acknowledgement of a line sent
// meanwhile without waiting is lost: the "#2" may be the reply of either, so it goes to neither
// (the next frame is acknowledged all the same), and a warning says that a refusal came that no
// command could be told. (Before: only "Unhandled response: #2", at debug level.)
TEST_F(SlcanExchange, ARefusalThatPositionCannotTellToACommandIsLoggedAsAWarning) {
  auto driver = connected(0.5);  // late limit 2.5 s
  const std::string refused = frame_line(0x200, Bytes{2});
  const std::string unanswered = frame_line(0x210, Bytes{1});
  sim->set_line_reply(refused, "#2");
  ReplyGate gate;
  gate.hold(refused);
  sim->set_reply_fault([hook = gate.hook(), unanswered](const std::string& line, const std::string& reply) {
    if (line == unanswered) return ReplyFaultAction{ReplyFault::Lose};
    return hook(line, reply);
  });
  EXPECT_EQ(send(*driver, 0x200, Bytes{2}), "");  // its time-out passes
  driver->_send_command(unanswered, false);
  ASSERT_TRUE(sim->wait_for_commands(1, 10s));
  gate.open_all();
  ASSERT_TRUE(sim->wait_for_commands(2, 10s));
  EXPECT_EQ(send(*driver, 0x300, Bytes{3}), "");
  EXPECT_TRUE(
      logs.wait_for(std::string(kLogger) + " - WARNING - Error response that no command could be told: #2", 5s));
  driver->disconnect();
  sim->set_reply_fault({});
  // Acknowledged (or, on a loaded machine, its acknowledgement logged as its late reply).
  const std::string next = frame_line(0x300, Bytes{3});
  const auto late = read_log(logs).late;
  EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + next + "' succeeded") ||
              (late.contains(next) && late.at(next) == std::vector<std::string>{"#"}))
      << next;
  // Told to neither command it may belong to.
  for (const auto& [line, replies] : late) {
    for (const auto& reply : replies) EXPECT_NE(reply, "#2") << "logged for " << line;
  }
}

// A frame whose acknowledgement is lost, then three lines sent without waiting, then a frame whose
// version query loses its version line: the acknowledgements of the three lines and of the last
// frame reach the host in one write, each equal to the one before it and read with more behind it
// (each may be the adapter's copy of the one before). Four lines for five commands that may own
// them: none of them is the lost acknowledgement's, which is logged for no frame. (Before: the
// lines that may be copies were not counted as possible replies of the waiting frame, so the
// count came out even, and the first was logged as the late response of the first frame.)
TEST_F(SlcanExchange, RepliesThatMayBeCopiesAreNotCountedOutOfTheWaitingFramesReach) {
  auto driver = connected(0.5);  // late limit 2.5 s
  const std::string lost = frame_line(0x200, Bytes{2});
  sim->set_reply_fault([lost](const std::string& line, const std::string& reply) {
    if (line == lost || reply.starts_with('+')) return ReplyFaultAction{ReplyFault::Lose};
    return ReplyFaultAction{};
  });
  EXPECT_EQ(send(*driver, 0x200, Bytes{2}), "");  // its time-out passes
  sim->hold_output();
  for (int i = 0; i < 3; ++i) driver->_send_command(frame_line(0x210 + i, Bytes{1}), false);
  std::string last_result = "not returned";
  std::thread last([&] { last_result = send(*driver, 0x300, Bytes{3}); });
  // The three lines, the version query and the last frame answered (the version line lost).
  const auto until = Clock::now() + 10s;
  while (sim->answers().size() < 6 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sim->answers().size(), 6U);
  sim->release_output();
  last.join();
  EXPECT_EQ(last_result, "");
  driver->disconnect();
  sim->set_reply_fault({});
  const auto late = read_log(logs).late;
  EXPECT_FALSE(late.contains(lost)) << "a late response logged for the frame whose acknowledgement was lost";
}

// The adapter's copy of a reply, written with the reply or in a write of its own right after it
// (then read in a read of its own: it waits in the port while the reply is handled), is given to
// no command either way. The adapter answers a frame with a frame line of its own and the frame's
// acknowledgement; the frame callback sends a frame that the adapter refuses (queued while the
// first frame awaits its reply, written when that wait ends) and, in the second case, writes the
// copy and waits until it has reached the port. The first frame is acknowledged; the refusal
// is the callback's frame's (no warning of a refusal that no command could be told); the next
// frame, sent once the first returned, gets its own acknowledgement. (A receive thread that judged
// input behind a reply only from what its current read held ended the first frame's wait, and
// wrote the callback's frame, before it read the copy, which was then taken for the callback's
// frame's reply, and the refusal for the next frame's or for nobody's.)
TEST_F(SlcanExchange, AReplysCopyInAWriteOfItsOwnIsGivenToNoCommand) {
  struct Case {
    const char* name;
    bool apart;  // the copy in a write of its own
  };
  for (const Case c : {Case{"copy in the reply's write", false}, Case{"copy in a write of its own", true}}) {
    SCOPED_TRACE(c.name);
    auto driver = connected(5.0);  // replies come at once: a long time-out costs nothing
    const hand::testing::UnreadTtyInput unread(sim->device_path());
    ASSERT_GE(unread.count(), 0) << "the count of unread bytes of " << sim->device_path();
    const std::string first = frame_line(0x100, Bytes{1});
    const std::string queued = frame_line(0x7EE, Bytes{7});
    const std::string next = frame_line(0x101, Bytes{2});
    sim->set_line_reply(first, std::nullopt);  // the test writes its reply
    sim->set_line_reply(queued, "#2");
    std::string queued_result = "not sent";
    bool copy_in_port = false;
    driver->set_on_frame_received([&](const hand::can_utils::slcan::slcan::RecvCanFrame& frame) {
      if (frame.can_id != 0x200) return;
      queued_result = send(*driver, 0x7EE, Bytes{7});
      if (!c.apart) return;
      sim->send_raw("#\r");
      copy_in_port = unread.wait_until([](int n) { return n > 0; }, 10s);
    });
    std::string first_result = "not returned";
    std::thread sender([&] { first_result = send(*driver, 0x100, Bytes{1}); });
    EXPECT_TRUE(sim->wait_for_commands(1, 10s));
    const std::string adapter_frame = hand::sim::encode_frame_line({.can_id = 0x200, .data = {0xAA}});
    sim->send_raw(adapter_frame + (c.apart ? "\r#\r" : "\r#\r#\r"));
    sender.join();
    EXPECT_EQ(first_result, "");
    EXPECT_EQ(queued_result, "");  // a callback's send does not wait
    if (c.apart) {
      EXPECT_TRUE(copy_in_port) << "the copy did not reach the port while the reply waited";
    }
    EXPECT_EQ(send(*driver, 0x101, Bytes{2}), "");
    driver->set_on_frame_received({});
    driver->disconnect();
    const auto log = read_log(logs);
    EXPECT_TRUE(log.succeeded.contains(first)) << first;
    EXPECT_TRUE(log.succeeded.contains(next)) << next;
    EXPECT_TRUE(log.late.empty());
    EXPECT_FALSE(logs.contains_message(kLogger, "no command could be told"));
    // The callback's frame was written when the first frame's wait ended (after the copy was
    // written), and refused.
    const auto answers = answers_by_line(*sim);
    EXPECT_TRUE(answers.contains(queued) && answers.at(queued).reply == "#2");
    const auto record = sim->log();
    const auto copy_written = std::find_if(record.begin(), record.end(), [&](const hand::sim::SimLogEntry& e) {
      return e.direction == hand::sim::SimLogEntry::Direction::ToHost && e.text.starts_with(adapter_frame);
    });
    const auto queued_got = std::find_if(record.begin(), record.end(), [&](const hand::sim::SimLogEntry& e) {
      return e.direction == hand::sim::SimLogEntry::Direction::FromHost && e.text == queued;
    });
    EXPECT_LT(copy_written - record.begin(), queued_got - record.begin());
    if (c.apart) {
      EXPECT_TRUE(std::any_of(copy_written, queued_got, [](const hand::sim::SimLogEntry& e) {
        return e.direction == hand::sim::SimLogEntry::Direction::ToHost && e.text == "#\r";
      })) << "the copy was written before the callback's frame reached the adapter";
    }
  }
}

// A frame whose acknowledgement is lost, then a frame whose version query loses its version
// line: the next frame waits for that query's late limit (the order is in doubt until then),
// and its own version query, written after that limit, settles the order. That frame is
// acknowledged, and the frame after it waits for nothing. (Before: the version line that came
// while the receive thread waited for input counted as possibly come when the thread began to
// wait, before the lost query's late limit; it could be either query's, stayed undecided, and the
// two frames waited out another late limit, the first of them without its acknowledgement.)
TEST_F(SlcanExchange, AVersionLineThatCameAfterTheLostOnesLateLimitSettlesTheOrder) {
  auto driver = connected(0.1);  // late limit 1 s
  const std::string lost = frame_line(0x200, Bytes{0});
  int versions = 0;
  sim->set_reply_fault([lost, versions](const std::string& line, const std::string& reply) mutable {
    if (line == lost || (reply.starts_with('+') && ++versions == 1)) return ReplyFaultAction{ReplyFault::Lose};
    return ReplyFaultAction{};
  });
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(send(*driver, 0x200, Bytes{i}), "") << int{i};
    std::printf("frame %d: %.3f s\n", int{i}, std::chrono::duration<double>(Clock::now() - start).count());
  }
  driver->disconnect();
  sim->set_reply_fault({});
  const auto log = read_log(logs);
  for (std::uint8_t i = 2; i < 4; ++i) {
    // Acknowledged (or, on a loaded machine, its acknowledgement logged as its late reply).
    const std::string line = frame_line(0x200, Bytes{i});
    EXPECT_TRUE(log.succeeded.contains(line) ||
                (log.late.contains(line) && log.late.at(line) == std::vector<std::string>{"#"}))
        << "frame " << int{i} << " not acknowledged";
  }
}

// The receive thread is held up in a frame callback while a refused frame's "#2" comes in time,
// until past that frame's late limit (1 s), and the next frame is written meanwhile: the "#2"
// came before the limit, and is still the refused frame's late reply, not the next frame's.
// (Before: the next frame's registration counted the refused frame's reply as lost, and the
// "#2" read after it was taken for the next frame's: an accepted frame reported refused.)
TEST_F(SlcanExchange, AReplyReadLateByAHeldUpReceiveThreadIsNotTakenForTheNextFrame) {
  auto driver = connected(0.1);  // late limit 1 s
  const std::string refused = frame_line(0x200, Bytes{2});
  const std::string next = frame_line(0x201, Bytes{1});
  sim->set_line_reply(refused, "#2");
  std::mutex mx;
  std::condition_variable cv;
  bool in_callback = false;
  bool release = false;
  driver->set_on_frame_received([&](const hand::can_utils::slcan::slcan::RecvCanFrame&) {
    std::unique_lock lock(mx);
    in_callback = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  const auto let_go = [&] {
    {
      std::lock_guard lock(mx);
      release = true;
    }
    cv.notify_all();
  };
  std::thread releaser;
  struct Join {
    std::function<void()> let_go;
    std::thread& thread;
    ~Join() {
      let_go();
      if (thread.joinable()) thread.join();
    }
  } join{let_go, releaser};
  sim->send_frame({.can_id = 0x300, .data = {1}});
  {
    std::unique_lock lock(mx);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_callback; }));
  }
  EXPECT_EQ(send(*driver, 0x200, Bytes{2}), "");  // its "#2" waits unread: no reply in its time-out
  ASSERT_TRUE(sim->wait_for_commands(1, 10s));
  std::this_thread::sleep_for(1200ms);  // past its late limit
  // The receive thread goes on once the next frame is written, while that frame waits.
  releaser = std::thread([&] {
    sim->wait_until(
        [&](const std::vector<std::string>& lines) {
          return std::find(lines.begin(), lines.end(), next) != lines.end();
        },
        10s);
    let_go();
  });
  EXPECT_EQ(send(*driver, 0x201, Bytes{1}), "");
  const std::string late = "Late response to command '" + refused + "': #2";
  EXPECT_TRUE(logs.wait_for(std::string(kLogger) + " - WARNING - " + late, 10s)) << late;
  driver->set_on_frame_received({});
  driver->disconnect();
  const auto log = read_log(logs);
  EXPECT_TRUE(logs.contains_message(kLogger, "Command '" + next + "' succeeded") ||
              (log.late.contains(next) && log.late.at(next) == std::vector<std::string>{"#"}))
      << next;
}

// A refused frame whose "#2" comes after its time-out, but inside its late limit (five time-outs,
// at least one second, from its write): the refusal is consumed for its frame and logged as its
// late response. The adapter lets the "#2" go halfway between the limit and a wrong one (four
// time-outs; five without the floor of one second), so a wrong limit has passed by then, and the
// refusal is told to no command instead. A round whose refusal is not logged for its frame is
// excused only where the stall measured over it covers the half-way margin; each case needs a
// round without excuse.
TEST_F(SlcanExchange, ARefusalInsideItsLateLimitIsLoggedForItsFrame) {
  struct Case {
    double timeout;
    std::chrono::milliseconds limit;  // of the frame's reply
    std::chrono::milliseconds wrong;  // a limit that misses the factor or the floor
  };
  const Case cases[] = {{0.1, 1000ms, 500ms}, {0.5, 2500ms, 2000ms}};
  const std::string refused = frame_line(0x200, Bytes{2});
  const std::string late = "Late response to command '" + refused + "': #2";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("time-out {} s", c.timeout));
    const auto let_go_after = (c.limit + c.wrong) / 2;
    constexpr int kRounds = 3;
    int round = 1;
    for (;; ++round) {
      auto driver = connected(c.timeout);
      sim->set_line_reply(refused, "#2");
      ReplyGate gate;
      gate.hold(refused);
      sim->set_reply_fault(gate.hook());
      const StallMeter meter;
      const auto start = Clock::now();
      EXPECT_EQ(send(*driver, 0x200, Bytes{2}), "");  // its time-out passes
      ASSERT_TRUE(sim->wait_for_commands(1, 10s));
      std::this_thread::sleep_until(start + let_go_after);
      gate.open_all();
      const bool logged = logs.wait_for(std::string(kLogger) + " - WARNING - " + late, c.limit);
      const auto end = Clock::now();
      driver->disconnect();
      sim->set_reply_fault({});
      // The refusal went out once the wrong limit had passed.
      const auto log = sim->log();
      const auto wrote = std::find_if(log.begin(), log.end(), [](const hand::sim::SimLogEntry& entry) {
        return entry.direction == hand::sim::SimLogEntry::Direction::ToHost && entry.text == "#2";
      });
      ASSERT_NE(wrote, log.end()) << "the adapter did not refuse the frame";
      EXPECT_GE(wrote->time - start, c.wrong);
      if (logged) {
        EXPECT_FALSE(logs.contains_message(kLogger, "Error response that no command could be told: #2"));
        break;
      }
      const bool excused = stall_covers(meter, start, end, c.limit - let_go_after);
      std::printf("round %d: the refusal was not logged for its frame; %s\n", round,
                  adapter_timing(*sim, meter, refused, start, end).c_str());
      ASSERT_TRUE(excused) << late << " not logged, written after " << seconds_of(wrote->time - start) << " s";
      ASSERT_LT(round, kRounds) << "every round excused";
      logs.clear();
    }
  }
}

// ---------------------------------------------------------------------------
// The randomized test

// One sender's link to the adapter through one backend.
class Link {
 public:
  virtual ~Link() = default;
  virtual void send(std::uint32_t id, const Bytes& data) = 0;
  virtual std::optional<std::string> version() { return std::nullopt; }
  virtual bool has_version() const { return false; }
  /// Answers every frame received with a frame of its own from the frame callback, not waited
  /// for; false where the backend has no frame callback.
  virtual bool answer_frames() { return false; }
  /// Frames the frame callback has had.
  virtual int answered() const { return 0; }
  virtual void disconnect() = 0;
};

class ProtocolLink : public Link {
 public:
  ProtocolLink(const std::string& port, double timeout) : driver_(options(port, timeout)) { driver_.connect(); }
  void send(std::uint32_t id, const Bytes& data) override { driver_.send_frame(id, data); }
  std::optional<std::string> version() override { return driver_._send_command("V"); }
  bool has_version() const override { return true; }
  bool answer_frames() override {
    driver_.set_on_frame_received([this](const hand::can_utils::slcan::slcan::RecvCanFrame& frame) {
      const int n = answered_++;
      driver_.send_frame(0x700, Bytes{frame.data.empty() ? std::uint8_t{0} : frame.data[0],
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    });
    return true;
  }
  int answered() const override { return answered_.load(); }
  void disconnect() override {
    driver_.set_on_frame_received({});
    driver_.disconnect();
  }
  static DriverOptions options(const std::string& port, double timeout) {
    DriverOptions o;
    o.port = port;
    o.timeout = timeout;
    return o;
  }

 private:
  SLCAN driver_;
  std::atomic<int> answered_{0};
};

class NativeLink : public Link {
 public:
  NativeLink(const std::string& port, double timeout) : driver_(ProtocolLink::options(port, timeout)) {
    driver_.connect();
  }
  void send(std::uint32_t id, const Bytes& data) override { driver_.send_frame(id, data); }
  void disconnect() override { driver_.disconnect(); }

 private:
  hand::can_utils::slcan::ressik::SLCANCore driver_;
};

class ControllerLink : public Link {
 public:
  ControllerLink(const std::string& port, double timeout, const std::string& backend)
      : controller_(options(port, backend), seams(timeout)) {
    controller_.connect();
  }
  static tavisk::CANControllerOptions options(const std::string& port, const std::string& backend) {
    tavisk::CANControllerOptions o;
    o.box_type = tavisk::CAN_BOX_TYPE::SLCAN;
    o.channel = port;
    o.canfd_mode = 0;
    o.slcan_backend = backend;
    o.enable_feedback = true;
    return o;
  }
  static tavisk::CANControllerSeams seams(double timeout) {
    tavisk::CANControllerSeams s;
    s.slcan_driver = [timeout](tavisk::SLCANBackend kind, const DriverOptions& given) {
      DriverOptions o = given;
      o.timeout = timeout;
      return tavisk::detail::slcan_class_for_backend(kind)(o);
    };
    return s;
  }
  void send(std::uint32_t id, const Bytes& data) override { controller_.send({data}, 1, 0, {id}); }
  void disconnect() override { controller_.close(); }

 private:
  tavisk::CANController controller_;
};

struct Call {
  int thread = 0;
  std::string line;                   // the frame line; empty for a version query
  std::string error;                  // the text of what it threw; empty: returned
  std::optional<std::string> reply;   // a version query's reply
  std::uint64_t versions_before = 0;  // version replies the adapter had numbered before it
  bool after_stop = false;            // started after the link was disconnected
  Clock::time_point start{};          // when it started
  Clock::time_point end{};            // when it returned
};

std::uint64_t version_number(const std::string& reply) {
  const auto at = reply.rfind("\tN:");
  if (at == std::string::npos) return 0;
  return std::strtoull(reply.c_str() + at + 3, nullptr, 10);
}

std::uint64_t numbered_versions(const SlcanAdapter& sim) {
  std::uint64_t count = 0;
  for (const auto& answer : sim.answers()) {
    if (answer.reply && answer.reply->starts_with('+')) ++count;
  }
  return count;
}

struct Tally {
  int rounds_answering = 0;  // rounds with a frame callback that sends
  int calls = 0;
  int acknowledged = 0;
  int refused = 0;
  int silent = 0;   // commands without their reply in time, no stall covering that
  int excused = 0;  // commands without their reply in time, a stall over their calls covering that
  int versions = 0;
  int faults = 0;
  double budget = 0;      // commands without a reply that the faults may cost
  int slow_rounds = 0;    // rounds that took longer than their faults may make them
  int rounds_beyond = 0;  // rounds that may have met a reply handled past its late limit (a stall measured)
};

class SlcanExchangeProperty : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { hand::testing::init_slcan_test_logging(); }

  std::unique_ptr<Link> make_link(const std::string& port, double timeout) {
    const std::string& kind = GetParam();
    if (kind == "protocol") return std::make_unique<ProtocolLink>(port, timeout);
    if (kind == "native") return std::make_unique<NativeLink>(port, timeout);
    if (kind == "controller_protocol") return std::make_unique<ControllerLink>(port, timeout, "protocol");
    return std::make_unique<ControllerLink>(port, timeout, "native");
  }

  // One round: a fresh adapter and link, 1-4 threads, random faults; checks every call.
  void round(std::uint64_t seed, int round_no, Tally& tally) {
    std::mt19937_64 rng(seed);
    const int threads = std::uniform_int_distribution<int>(1, 4)(rng);
    const int per_thread = std::uniform_int_distribution<int>(30, 120)(rng);
    const bool stop_early = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
    const bool answering = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    SCOPED_TRACE(fmt::format("round {} seed {}: {} threads x {} calls{}{}", round_no, seed, threads, per_thread,
                             stop_early ? ", disconnect under way" : "", answering ? ", frame callback sending" : ""));
    constexpr double kTimeout = 0.1;  // 100 ms
    // On a loaded machine a reply to the connection's commands may come after their time-out, and
    // the link then drives the adapter without feedback mode: it is made again (at most ten times).
    std::unique_ptr<SlcanAdapter> adapter;
    std::unique_ptr<Link> link;
    for (int attempt = 0; attempt < 10; ++attempt) {
      link.reset();
      logs.clear();
      adapter = std::make_unique<SlcanAdapter>();
      link = make_link(adapter->device_path(), kTimeout);
      ASSERT_TRUE(adapter->wait_until(
          [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().starts_with("O"); }, 5s));
      const bool protocol = GetParam().ends_with("protocol");
      if (adapter->feedback_mode() && (!protocol || logs.contains_message(kLogger, "Command 'MF' succeeded"))) break;
    }
    SlcanAdapter& sim = *adapter;
    ASSERT_TRUE(sim.feedback_mode()) << "feedback mode in ten connections";
    sim.set_number_version_replies(true);
    sim.clear_log();
    logs.clear();
    std::atomic<int> faults{0};
    std::atomic<int> kinds[5] = {};
    std::atomic<int> versions_lost{0};
    // What the faults may cost, in commands without a reply (whichever thread sent them, and
    // also when a callback sends): a lost or duplicated reply its own command; a delayed or
    // stalled one, the time-outs it spans and one more.
    std::atomic<double> budget{0};
    // And in time: a lost reply a time-out, a delayed or stalled one its delay and a time-out,
    // a lost version line (which can leave the order in doubt until its late limit) the late
    // limit (1 s) and a time-out.
    std::atomic<double> time_budget{0};
    sim.set_reply_fault([fault_rng = std::mt19937_64(seed ^ 0x9E3779B97F4A7C15ULL), &faults, &kinds, &budget,
                         &time_budget, &versions_lost](const std::string& line, const std::string& reply) mutable {
      const int roll = std::uniform_int_distribution<int>(0, 999)(fault_rng);
      const auto micros = [&](int lo, int hi) {
        return std::chrono::microseconds(std::uniform_int_distribution<int>(lo, hi)(fault_rng));
      };
      ReplyFaultAction action;
      if (reply.starts_with('+')) {
        // Version lines (the replies to "V" and to the probe): up to two lost in a round.
        if (roll < 50 && versions_lost < 2) {
          action = {ReplyFault::Lose};
          ++versions_lost;
          time_budget = time_budget + 1.0 + kTimeout;
          budget = budget + 1;
        }
      } else if (!line.starts_with("t700")) {
        // (The replies to the frames a callback sends come as sent: what their faults would
        // cost grows with the callback's traffic, and so with the time the round takes.)
        if (roll < 30) {
          action = {ReplyFault::Lose};
        } else if (roll < 45) {
          action = {ReplyFault::Duplicate};
        } else if (roll < 60) {
          action = {ReplyFault::Delay, micros(1'000, 150'000)};
        } else if (roll < 68) {
          action = {ReplyFault::Stall, micros(20'000, 300'000)};
        }
        const double spanned = std::chrono::duration<double>(action.time).count();
        if (action.fault != ReplyFault::None) budget = budget + (spanned > 0 ? 1 + spanned / kTimeout : 1);
        if (action.fault != ReplyFault::None && action.fault != ReplyFault::Duplicate) {
          time_budget = time_budget + spanned + kTimeout;
        }
      }
      if (action.fault != ReplyFault::None) ++faults;
      ++kinds[static_cast<int>(action.fault)];
      return action;
    });

    StallMeter meter;
    std::atomic<bool> stopped{false};
    std::mutex calls_mx;
    std::vector<Call> calls;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&, t, thread_seed = rng()] {
        std::mt19937_64 my(thread_seed);
        for (int i = 0; i < per_thread; ++i) {
          Call call;
          call.thread = t;
          call.after_stop = stopped.load();
          const bool version = link->has_version() && std::uniform_int_distribution<int>(0, 9)(my) == 0;
          const auto id = static_cast<std::uint32_t>(0x100 + t);
          const Bytes data = frame_data(t, round_no, i);
          call.start = Clock::now();
          try {
            if (version) {
              call.versions_before = numbered_versions(sim);
              call.reply = link->version();
            } else {
              call.line = frame_line(id, data);
              const int refusal = std::uniform_int_distribution<int>(0, 9)(my);
              if (refusal == 0) sim.set_line_reply(call.line, "#2");
              if (refusal == 1) sim.set_line_reply(call.line, "#6");
              link->send(id, data);
            }
          } catch (const std::exception& e) {
            call.error = e.what();
          }
          call.end = Clock::now();
          const bool ended = call.after_stop && !call.error.empty();
          {
            std::lock_guard lock(calls_mx);
            calls.push_back(std::move(call));
          }
          if (ended) break;
        }
      });
    }
    std::optional<FrameBursts> bursts;
    if (answering && link->answer_frames()) {
      ++tally.rounds_answering;
      bursts.emplace(sim, 5, [&link] { return link->answered(); });
    }
    const auto started = Clock::now();
    std::thread stopper;
    if (stop_early) {
      const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng));
      stopper = std::thread([&, after] {
        std::this_thread::sleep_for(after);
        stopped = true;
        link->disconnect();
      });
    }
    for (auto& sender : senders) sender.join();
    const auto ended = Clock::now();
    const double took = seconds_of(ended - started);
    const double stalled = seconds_of(meter.stalled(started, ended));
    bursts.reset();
    if (stopper.joinable()) stopper.join();
    link->disconnect();
    sim.set_reply_fault({});

    // A reply handled past its late limit (1 s after its line was written) may be taken for a later
    // command's: only a round in which the stall measured over the late limit after a call's start
    // covers what the longest fault (0.3 s) leaves to that limit may meet one. There every error
    // and reply is still one the adapter gave in the round, but not necessarily to that command.
    constexpr auto kLateLimit = 1s;
    constexpr auto kLongestFault = 300ms;
    std::vector<double> durations;
    bool beyond = false;
    for (const auto& call : calls) {
      durations.push_back(seconds_of(call.end - call.start));
      beyond = beyond || stall_covers(meter, call.start, std::min(ended, call.start + kLateLimit + 100ms),
                                      kLateLimit - kLongestFault - kIdleReply);
    }
    std::sort(durations.begin(), durations.end());
    const double longest = durations.empty() ? 0 : durations.back();
    if (beyond) {
      ++tally.rounds_beyond;
      std::printf(
          "round %d: %.2f s stalled (the longest call took %.2f s, faults may cost %.2f s): replies may "
          "come past the late limit\n",
          round_no, stalled, longest, time_budget.load());
    }
    const auto answers = answers_by_line(sim);
    std::set<std::string> replies_given;
    for (const auto& [line, answer] : answers) {
      if (answer.copies > 0 && answer.reply) replies_given.insert(*answer.reply);
    }
    // Every call against what the adapter answered to that very command.
    const auto log = read_log(logs);
    std::set<std::uint64_t> versions_given;
    for (const auto& call : calls) {
      ++tally.calls;
      // Without its reply in time: excused where the stall measured over the call covers that.
      const auto unanswered = [&] {
        ++(stall_covers(meter, call.start, call.end, 100ms - kIdleReply) ? tally.excused : tally.silent);
      };
      if (call.line.empty()) {
        if (!stop_early) {
          EXPECT_EQ(call.error, "") << "version query of thread " << call.thread;
          if (!call.reply) unanswered();
        }
        if (!call.reply) continue;
        ++tally.versions;
        const auto number = version_number(*call.reply);
        EXPECT_TRUE(call.reply->starts_with("+Slcan:100")) << *call.reply;
        if (beyond) continue;
        EXPECT_GT(number, call.versions_before) << "a version line sent before the query: " << *call.reply;
        EXPECT_TRUE(versions_given.insert(number).second) << "two queries got version line " << number;
        continue;
      }
      const auto found = answers.find(call.line);
      const bool written = found != answers.end();
      const SimAnswer answer = written ? found->second : SimAnswer{};
      const bool delivered = answer.copies > 0 && answer.reply.has_value();
      if (!call.error.empty()) {
        if (call.error.starts_with("Command failed: ") && beyond) {
          ++tally.refused;
          EXPECT_TRUE(call.error == failed_text("#2") || call.error == failed_text("#6")) << call.error;
        } else if (call.error.starts_with("Command failed: ")) {
          ++tally.refused;
          EXPECT_TRUE(delivered && answer.reply->starts_with('#') && answer.reply->size() > 1 &&
                      call.error == failed_text(*answer.reply))
              << call.line << " threw \"" << call.error << "\"; the adapter answered it "
              << (delivered ? *answer.reply : std::string("nothing"));
        } else {
          EXPECT_TRUE(call.after_stop || stop_early) << call.line << " threw \"" << call.error << "\"";
        }
        continue;
      }
      if (log.succeeded.contains(call.line)) {
        ++tally.acknowledged;
        EXPECT_TRUE((beyond && written) || (delivered && *answer.reply == "#"))
            << call.line << " was acknowledged; the adapter answered it "
            << (delivered ? *answer.reply : std::string("nothing"));
      } else if (written && !stop_early) {
        unanswered();
      }
    }
    // A late reply consumed for a command is the reply the adapter gave to that command.
    for (const auto& [line, replies] : log.late) {
      if (line == "V") continue;  // version queries are not told apart by their lines
      const auto found = answers.find(line);
      for (const auto& reply : replies) {
        EXPECT_TRUE((beyond && replies_given.contains(reply)) ||
                    (found != answers.end() && found->second.copies > 0 && found->second.reply == reply))
            << "late reply " << reply << " logged for " << line << "; the adapter answered it "
            << (found != answers.end() && found->second.reply ? *found->second.reply : std::string("nothing"));
      }
    }
    tally.faults += faults.load();
    // A reply past the late limit (a stall measured) may leave any of the commands in flight
    // without theirs.
    tally.budget += budget.load() + (beyond ? 20 : 0);
    // Liveness in time: the calls need a few milliseconds each (under the sanitizers; on a loaded
    // machine, the pace three quarters of them kept, by the thread), and the faults cost no more
    // than `time_budget`, whatever a callback sends; a process kept from running (as measured) may
    // take twice as long as it was kept.
    const double pace = durations.empty() ? 0 : durations[3 * durations.size() / 4];
    const double per_call = std::max(0.004, 2 * pace / threads);
    const double allowed = 1.0 + per_call * static_cast<double>(calls.size()) + time_budget.load() + 2 * stalled;
    if (!stop_early && took > allowed) {
      ++tally.slow_rounds;
      ADD_FAILURE() << fmt::format(
          "the round took {:.2f} s, at most {:.2f} s expected ({} version lines lost, {:.2f} s stalled)", took, allowed,
          versions_lost.load(), stalled);
    }
    if (std::getenv("HAND_SLCAN_EXCHANGE_VERBOSE") != nullptr) {
      std::printf("round %d: %d threads, %zu calls, lost %d dup %d delay %d stall %d, silent so far %d\n", round_no,
                  threads, calls.size(), kinds[1].load(), kinds[2].load(), kinds[3].load(), kinds[4].load(),
                  tally.silent);
    }
  }

  hand::testing::LogCapture logs;
};

// Rounds go on for the time asked, and beyond it (at most 30 s more) until two rounds were
// checked strictly, without a stall that may have pushed a reply past its late limit; fewer
// fail the test. Nine in ten commands at least are checked without an excuse.
TEST_P(SlcanExchangeProperty, EveryCommandGetsTheReplyTheAdapterGaveItOrNone) {
  constexpr int kStrictRounds = 2;
  std::uint64_t seed = std::random_device{}();
  if (const char* text = std::getenv("HAND_SLCAN_EXCHANGE_SEED")) seed = std::strtoull(text, nullptr, 10);
  double seconds = 1.5;
  if (const char* text = std::getenv("HAND_SLCAN_EXCHANGE_SECONDS")) seconds = std::strtod(text, nullptr);
  SCOPED_TRACE(fmt::format("HAND_SLCAN_EXCHANGE_SEED={}", seed));
  std::mt19937_64 seeds(seed);
  Tally tally;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto give_up = end + 30s;
  int rounds = 0;
  const auto strict = [&] { return rounds - tally.rounds_beyond; };
  while ((rounds == 0 || Clock::now() < end || strict() < kStrictRounds) && Clock::now() < give_up) {
    round(seeds(), rounds, tally);
    ++rounds;
    if (HasFailure()) break;
  }
  std::printf(
      "seed %llu: %d rounds (%d with a sending callback, %d checked strictly), %d calls: %d acknowledged, %d "
      "refused, %d version lines, %d without their reply in time (at most %.0f), %d more excused by a stall; %d "
      "replies faulted; %d rounds too slow\n",
      static_cast<unsigned long long>(seed), rounds, tally.rounds_answering, strict(), tally.calls, tally.acknowledged,
      tally.refused, tally.versions, tally.silent, tally.budget + 4, tally.excused, tally.faults, tally.slow_rounds);
  // The faults cost no more commands without a reply than they may (see `budget`).
  EXPECT_LE(tally.silent, tally.budget + 4);
  if (!HasFailure()) {
    EXPECT_GE(strict(), kStrictRounds) << "rounds checked strictly, of " << rounds;
  }
  EXPECT_LE(tally.excused, tally.calls / 10) << "commands checked without an excuse: fewer than nine in ten";
}

INSTANTIATE_TEST_SUITE_P(Backends, SlcanExchangeProperty,
                         ::testing::Values("protocol", "native", "controller_protocol", "controller_native"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace slcan_exchange_test
