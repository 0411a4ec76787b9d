// The SLCAN protocol driver against the simulated adapter: reports and frames reaching
// callbacks on the receive thread, exceptions thrown there, and callbacks that are replaced,
// send, receive or disconnect while other threads send, reconnect or disconnect. Connecting,
// frame lines, faults and unplugging are in slcan_sim_test.cpp; the shared fixture is in
// slcan_sim_fixture.hpp.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/can_utils/slcan_sim_fixture.hpp"

namespace slcan_sim_test {
namespace {

using hand::can_utils::slcan::slcan::ErrorReport;
using hand::can_utils::slcan::slcan::RecvCanFrame;

TEST_F(SlcanSim, ReportsReachCallbacks) {
  auto driver = connected();
  std::mutex mx;
  std::vector<std::string> seen;
  auto add = [&](std::string s) {
    std::lock_guard lock(mx);
    seen.push_back(std::move(s));
  };
  driver->set_on_error_received([&](const ErrorReport& r) {
    add(fmt::format("E {} {} {} {}", name(r.bus_status), r.firmware_flags, r.tx_errors, r.rx_errors));
  });
  driver->set_on_bus_load([&](long long v) { add(fmt::format("L {}", v)); });
  driver->set_on_tx_echo([&](int v) { add(fmt::format("M {}", v)); });
  driver->set_on_debug_message([&](const std::string& t) { add("> " + t); });
  driver->set_on_frame_received([&](const RecvCanFrame& f) { add(fmt::format("F {:X}", f.can_id)); });
  sim->send_error_report('3', '6', 0x01, 0xA0, 0xFF);
  sim->send_bus_load(42);
  sim->send_echo_marker(0xA5);
  sim->send_debug("boot ok");
  sim->send_debug("");
  sim->send_frame(sim_frame(0x7F1, payload(20), true, true));
  sim->send_line("E70000000");  // dropped with a warning
  sim->send_bus_load(7);
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mx);
      if (seen.size() >= 7) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mx);
  EXPECT_THAT(seen, ElementsAre("E BUS_OFF 1 160 255", "L 42", "M 165", "> boot ok", "> ", "F 7F1", "L 7"));
  EXPECT_TRUE(logs.contains(
      line_of("WARNING", "Failed to parse error report: E70000000, error: '7' is not a valid SLCANStatus")));
}

TEST_F(SlcanSim, CallbackExceptionIsLoggedAndReceptionContinues) {
  // Declared before the driver, so that it outlives the receive thread: a frame is queued before
  // its callback runs, so the last callback may still be running when the test ends.
  std::atomic<int> calls{0};
  auto driver = connected();
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    ++calls;
    if (f.can_id == 0x66) throw std::runtime_error("boom");
  });
  sim->send_frame(sim_frame(0x66, {1}));
  sim->send_frame(sim_frame(0x67, {2}));
  ASSERT_TRUE(logs.wait_for(line_of("ERROR", "Error in receive thread: boom"), 30s));
  const auto a = driver->receive_frame(5.0);
  const auto b = driver->receive_frame(5.0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->can_id, 0x66u);  // queued before its callback threw
  EXPECT_EQ(b->can_id, 0x67u);
  EXPECT_TRUE(driver->receive_running());

  // Something that is no std::exception must not end the process either.
  driver->set_on_debug_message([](const std::string&) { throw 42; });
  sim->send_debug("x");
  sim->send_frame(sim_frame(0x68, {3}));
  ASSERT_TRUE(logs.wait_for(line_of("ERROR", "Error in receive thread: unknown error"), 30s));
  const auto c = driver->receive_frame(5.0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->can_id, 0x68u);
  EXPECT_TRUE(driver->receive_running());
}

// Replacing a callback returns only once its call under way on the receive thread has
// ended, so whatever that callback uses may go afterwards. From within the callback itself the
// replacement does not wait (it would never end): the call finishes and the new callback takes
// the next line.
TEST_F(SlcanSim, ReplacingACallbackWaitsOutItsCallUnderWay) {
  auto driver = connected();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_ended{false};
  driver->set_on_frame_received([&entered, released, &first_ended](const RecvCanFrame&) {
    entered.set_value();  // called for one frame only
    released.wait();
    first_ended = true;
  });
  sim->send_frame(sim_frame(0x10, {1}));
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  std::mutex seen_mx;
  std::vector<std::string> seen;
  const auto note = [&](std::string what) {
    std::lock_guard lock(seen_mx);
    seen.push_back(std::move(what));
  };
  std::promise<void> third_called;
  const auto third = [&](const RecvCanFrame& f) {
    note(fmt::format("third {:X}", f.can_id));
    if (f.can_id == 0x12) third_called.set_value();
  };
  const auto second = [&](const RecvCanFrame& f) {
    note(fmt::format("second {:X}", f.can_id));
    driver->set_on_frame_received(third);  // from within: must not wait for itself
    note("replaced from within");
  };
  std::atomic<bool> ended_when_replaced{false};
  auto replacer = std::async(std::launch::async, [&] {
    driver->set_on_frame_received(second);
    ended_when_replaced = first_ended.load();
  });
  // While the first callback is held, its replacement has not returned.
  EXPECT_EQ(replacer.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(replacer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(ended_when_replaced) << "the replacement returned while the old callback still ran";

  sim->send_frame(sim_frame(0x11, {2}));
  sim->send_frame(sim_frame(0x12, {3}));
  ASSERT_EQ(third_called.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard lock(seen_mx);
  EXPECT_THAT(seen, ElementsAre("second 11", "replaced from within", "third 12"));
}

// A callback that sends while the driver is connected again from another thread: the
// reconnect waits for the callback, and the callback's send must not wait for the
// reconnect (which holds the driver until it is done).
TEST_F(SlcanSim, ReconnectWhileACallbackSends) {
  auto driver = connected();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  driver->set_on_frame_received([&](const RecvCanFrame&) {
    if (!first.exchange(false)) return;
    entered.set_value();
    std::this_thread::sleep_for(300ms);  // lets the reconnect begin meanwhile
    try {
      driver->send_frame(0x7F0, Bytes{1});
    } catch (const SLCANError&) {
    }
  });
  sim->send_frame(sim_frame(0x1, {1}));
  entered.get_future().wait();
  std::promise<void> done;
  std::thread reconnect([&] {
    try {
      driver->connect();
    } catch (const SLCANError& e) {
      ADD_FAILURE() << e.what();
    }
    done.set_value();
  });
  if (done.get_future().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "connect() did not finish: deadlocked with the callback";
    std::_Exit(1);  // the threads cannot be joined
  }
  reconnect.join();
  EXPECT_TRUE(driver->is_connected());
  EXPECT_TRUE(driver->receive_running());
}

// A command sent from a callback runs on the receive thread, which therefore cannot hand it
// its acknowledgement: it returns once written, and its acknowledgement is dropped when it
// arrives instead of being taken by the next command that waits.
TEST_F(SlcanSim, CommandFromACallbackDoesNotWaitForItsFeedback) {
  auto driver = connected(options_with(3.0));
  std::promise<Clock::duration> took;
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    if (f.can_id != 0x10) return;
    const auto start = Clock::now();
    driver->send_frame(0x7F1, Bytes{1, 2});
    took.set_value(Clock::now() - start);
  });
  sim->send_frame(sim_frame(0x10, {1}));
  auto elapsed = took.get_future();
  ASSERT_EQ(elapsed.wait_for(10s), std::future_status::ready);
  EXPECT_LT(elapsed.get(), 1500ms);
  ASSERT_TRUE(sim->wait_for_commands(1, 30s));
  // The next command from the caller's thread gets its own feedback (an error code), not
  // the acknowledgement owed to the callback's command.
  sim->set_reply("t7F2", "#8");
  EXPECT_THROW(driver->send_frame(0x7F2, Bytes{3}), SLCANError);
}

TEST_F(SlcanSim, DisconnectFromACallback) {
  auto driver = connected();
  std::atomic<bool> called{false};
  driver->set_on_frame_received([&](const RecvCanFrame&) {
    driver->disconnect();
    called = true;
  });
  sim->send_frame(sim_frame(0x1, {1}));
  const auto deadline = Clock::now() + 5s;
  while (!called && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(called);
  EXPECT_FALSE(driver->is_connected());
  // The driver connects again afterwards, and its destructor collects every thread.
  driver->set_on_frame_received(nullptr);
  driver->connect();
  EXPECT_TRUE(driver->receive_running());
  sim->send_frame(sim_frame(0x2, {2}));
  auto got = driver->receive_frame(5.0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->can_id, 0x1u);  // queued before its callback ran
}

// Threads of this process.
std::size_t thread_count() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// The frame callback may destroy its driver: the destructor disconnects, and the receive
// thread ends when the callback returns, without touching the destroyed driver (the second
// frame line, read in the same pass, is left undispatched).
TEST_F(SlcanSim, DestroyedFromItsOwnFrameCallback) {
  start_sim();
  const std::size_t threads_before = thread_count();
  SLCAN* driver = connected().release();
  auto destroyed = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  driver->set_on_frame_received([driver, destroyed, calls](const RecvCanFrame&) {
    if (calls->fetch_add(1) != 0) return;
    delete driver;
    destroyed->set_value();
  });
  sim->hold_output();
  sim->send_frame(sim_frame(0x1, {1}));
  sim->send_frame(sim_frame(0x2, {2}));
  sim->release_output();
  ASSERT_EQ(destroyed->get_future().wait_for(10s), std::future_status::ready);
  const auto deadline = Clock::now() + 10s;
  while (thread_count() != threads_before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(sim->wait_until(
      [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back() == "C"; }, 30s));
}

// A callback disconnects while the caller's thread disconnects too (for example an error
// callback and a shutdown at the same moment): both return, nothing hangs.
TEST_F(SlcanSim, DisconnectFromACallbackWhileTheCallerDisconnects) {
  auto driver = connected();
  std::promise<void> entered;
  driver->set_on_frame_received([&](const RecvCanFrame&) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);  // lets the caller's disconnect begin meanwhile
    driver->disconnect();
  });
  sim->send_frame(sim_frame(0x1, {1}));
  entered.get_future().wait();
  std::promise<void> done;
  std::thread closer([&] {
    driver->disconnect();
    done.set_value();
  });
  if (done.get_future().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "disconnect() did not finish: deadlocked with the callback's disconnect";
    std::_Exit(1);  // the threads cannot be joined
  }
  closer.join();
  EXPECT_FALSE(driver->is_connected());
  EXPECT_FALSE(driver->receive_running());
  // Usable again afterwards.
  driver->set_on_frame_received(nullptr);
  driver->connect();
  EXPECT_TRUE(driver->receive_running());
}

// Frames reach the queue on the receive thread only, so a receive made from a callback (on
// that thread) finds no more frames than are queued: it takes one or returns at once
// instead of blocking reception for good.
TEST_F(SlcanSim, ReceiveFromACallbackDoesNotBlockReception) {
  auto driver = connected();
  std::promise<std::pair<bool, Clock::duration>> result;
  driver->set_on_debug_message([&](const std::string&) {
    const auto start = Clock::now();
    const bool got = driver->receive_frame().has_value();  // empty queue, no time-out
    result.set_value({got, Clock::now() - start});
  });
  sim->send_debug("take");
  auto future = result.get_future();
  if (future.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "receive_frame() in a callback blocked the receive thread";
    std::_Exit(1);
  }
  const auto [got, took] = future.get();
  EXPECT_FALSE(got);
  EXPECT_LT(took, 2s);
  sim->send_frame(sim_frame(0x5, {5}));
  const auto frame = driver->receive_frame(5.0);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->can_id, 0x5u);
}

// The receive side is caught up only while the receive thread waits for input with nothing
// unread: not while a callback holds the thread up with a frame line behind it; again once the
// thread has queued that line and waits.
TEST_F(SlcanSim, ReceiveCaughtUpOnlyWhileTheReceiveThreadWaitsWithNothingUnread) {
  auto driver = connected();
  ASSERT_TRUE(caught_up_within(*driver, 20s));
  std::mutex mx;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    if (f.can_id != 0x66) return;
    std::unique_lock lock(mx);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  sim->send_frame(sim_frame(0x66, {1}));
  {
    std::unique_lock lock(mx);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return entered; }));
  }
  EXPECT_FALSE(driver->receive_caught_up());
  sim->send_frame(sim_frame(0x67, {2}));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(driver->receive_caught_up());
  {
    std::lock_guard lock(mx);
    released = true;
  }
  cv.notify_all();
  std::vector<std::uint32_t> ids;
  const auto end = Clock::now() + 20s;
  while (ids.size() < 2 && Clock::now() < end) {
    if (auto frame = driver->receive_frame(0.01)) ids.push_back(frame->can_id);
  }
  EXPECT_THAT(ids, ElementsAre(0x66u, 0x67u));
  EXPECT_TRUE(caught_up_within(*driver, 20s));
  driver->set_on_frame_received({});
}

// The simulator records a command (and its effect) before it acknowledges it, so a test
// that clears the record once a command returned never finds that command afterwards.
TEST_F(SlcanSim, SimulatorRecordsACommandBeforeAcknowledgingIt) {
  auto driver = connected();
  std::promise<void> release;
  auto released = release.get_future().share();
  sim->set_frame_handler([released](const SimCanFrame&) { released.wait(); });
  driver->send_frame(0x7F0, Bytes{1, 2});  // returns on its acknowledgement
  EXPECT_THAT(sim->commands(), ElementsAre("t7F020102"));
  EXPECT_EQ(sim->frames_received().size(), 1u);
  release.set_value();
}

// Callbacks that answer every received frame with a frame of their own, while two other
// threads send with feedback: no sender waits for another's acknowledgement, and every
// acknowledgement or error code reaches the command it belongs to.
TEST_F(SlcanSim, CallbackSendsDoNotStallOtherSenders) {
  // A long reply wait: a sender that waits for an acknowledgement that nobody can hand
  // over shows up as a hang, not as a slow test.
  auto driver = connected(options_with(30.0));
  sim->set_frame_handler([this](const SimCanFrame& f) {
    if (f.can_id == 0x100) sim->send_frame(sim_frame(0x200, f.data));
  });
  sim->set_reply("t7EE", "#8");  // frames to 0x7EE are refused
  std::atomic<int> answered{0};
  std::atomic<int> callback_errors{0};
  driver->set_on_frame_received([&](const RecvCanFrame& f) {
    if (f.can_id != 0x200) return;
    try {
      driver->send_frame(0x300, f.data);
      ++answered;
    } catch (const std::exception&) {
      ++callback_errors;
    }
  });

  constexpr int kFrames = 200;
  std::atomic<int> wrong{0};
  std::promise<void> done;
  std::thread main_sender([&] {
    std::thread refused_sender([&] {
      for (int i = 0; i < kFrames / 4; ++i) {
        try {
          driver->send_frame(0x7EE, Bytes{static_cast<std::uint8_t>(i)});
          ++wrong;  // took an acknowledgement meant for another command
        } catch (const SLCANError&) {
        }
      }
    });
    for (int i = 0; i < kFrames; ++i) {
      try {
        driver->send_frame(0x100, Bytes{static_cast<std::uint8_t>(i)});
      } catch (const SLCANError&) {
        ++wrong;  // took an error code meant for another command
      }
    }
    refused_sender.join();
    done.set_value();
  });
  if (done.get_future().wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the senders hang: a send waits for an acknowledgement that the busy receive thread "
                     "cannot hand over";
    std::_Exit(1);  // the threads cannot be joined
  }
  main_sender.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(sim->wait_until(
      [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("t300"); }) ==
               kFrames;
      },
      20s));
  // The last callback counts its answer once its send returned.
  const auto deadline = Clock::now() + 20s;
  while (answered.load() + callback_errors.load() < kFrames && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(answered.load(), kFrames);
  EXPECT_EQ(callback_errors.load(), 0);
  // The main sender's frames left in order.
  std::vector<std::uint32_t> order;
  for (const auto& f : sim->frames_received()) {
    if (f.can_id == 0x100) order.push_back(f.data.at(0));
  }
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i));

  // A command from the caller's thread still gets its own acknowledgement afterwards.
  sim->set_frame_handler(nullptr);
  const auto start = Clock::now();
  driver->send_frame(0x123, Bytes{1});
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace slcan_sim_test
