// The tactile pad reader over a real pseudo-terminal: the simulated pad writes on the
// master side, the reader opens the slave side like /dev/ttyUSB0.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hand/platform/internal/pty.hpp"
#include "hand/sensor/pemmet.hpp"
#include "tests/support/stall_meter.hpp"

namespace pm = hand::sensor::pemmet;
using namespace std::chrono_literals;

namespace {

/// Collects what the reader hands on, from its worker thread.
struct Sink {
  // Every field below is guarded by this mutex, because the reader's callbacks write them on its
  // worker thread while the test thread waits on or reads them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<pm::Packet> packets;
  std::vector<std::string> errors;
  // Records the thread of the last packet callback, so a test can show that packets are handed on
  // from a thread other than its own.
  std::thread::id caller_thread;

  // Both callbacks capture this, so the Sink must outlive the reader it builds. Each callback
  // notifies while holding the lock, which wakes the waiters below.
  pm::PadReader make_reader() {
    return pm::PadReader(
        [this](const pm::Packet& p) {
          std::lock_guard lock(m);
          packets.push_back(p);
          caller_thread = std::this_thread::get_id();
          cv.notify_all();
        },
        [this](const std::string& e) {
          std::lock_guard lock(m);
          errors.push_back(e);
          cv.notify_all();
        });
  }
  // Waits up to 10 s for at least n packets in total, including earlier ones. It returns false on
  // timeout, so an ASSERT fails instead of hanging.
  bool wait_packets(std::size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return packets.size() >= n; });
  }
  bool wait_error() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return !errors.empty(); });
  }
};

// The bytes go to the master side unchanged and no terminator is added, so callers supply their
// own "\n" or "\r\n".
void send(hand::platform::PtyPair& pty, const std::string& text) {
  pty.write_master(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The expected packet first, first+1, …, first+11; for example, seq(2) holds 2 through 13.
pm::Packet seq(double first) {
  pm::Packet p;
  for (std::size_t i = 0; i < 12; ++i) p[i] = first + static_cast<double>(i);
  return p;
}

TEST(PemmetReader, LinesAcrossReadsCrlfAndGarbage) {
  hand::platform::PtyPair pty;
  Sink sink;
  auto reader = sink.make_reader();
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  EXPECT_TRUE(reader.is_open());
  EXPECT_TRUE(reader.reading());

  send(pty, "1,2,3,4,5,");
  // The first line is split over two writes, so the reader must join it across reads into seq(1).
  std::this_thread::sleep_for(20ms);  // let the first half arrive in a read of its own
  send(pty, "6,7,8,9,10,11,12\n");
  send(pty, "1,2,3,4,5,6,7,8,9,10,11,12\r\n");
  // Four lines are dropped here: the control bytes with "garbage", "1,2,3" with too few fields,
  // the line starting with 0xff, and the empty line. Only the two lines of the next send and the
  // two earlier ones remain, four packets in all.
  send(pty, "\x01\x02garbage,\xff\xfe\n1,2,3\n\xff,2,3,4,5,6,7,8,9,10,11,12\n\n");
  send(pty, "2,3,4,5,6,7,8,9,10,11,12,13\n3,4,5,6,7,8,9,10,11,12,13,14\n");
  ASSERT_TRUE(sink.wait_packets(4));
  reader.disconnect();
  std::lock_guard lock(sink.m);
  ASSERT_EQ(sink.packets.size(), 4u);
  EXPECT_EQ(sink.packets[0], seq(1));
  EXPECT_EQ(sink.packets[1], seq(1));
  EXPECT_EQ(sink.packets[2], seq(2));
  EXPECT_EQ(sink.packets[3], seq(3));
  EXPECT_NE(sink.caller_thread, std::this_thread::get_id());  // handed on from the worker
  EXPECT_TRUE(sink.errors.empty());
}

TEST(PemmetReader, DisconnectStopsPromptlyAndClosesThePort) {
  hand::platform::PtyPair pty;
  Sink sink;
  auto reader = sink.make_reader();
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  send(pty, "1,2,3,4,5,6,7,8,9,10,11,12\n");
  ASSERT_TRUE(sink.wait_packets(1));
  const hand::testing::StallMeter meter;
  // The disconnect, which stops the worker, must return within the limit the meter gives for a 500
  // ms budget.
  const auto t0 = std::chrono::steady_clock::now();
  reader.disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, meter.limit(500ms, t0));
  EXPECT_FALSE(reader.is_open());
  EXPECT_FALSE(reader.reading());
  // Lines written after the stop are not handed on; a second disconnect is harmless.
  send(pty, "2,3,4,5,6,7,8,9,10,11,12,13\n");
  // The pause gives a reader that wrongly kept running time to hand the line on, so the count
  // below would show it.
  std::this_thread::sleep_for(20ms);
  reader.disconnect();
  std::lock_guard lock(sink.m);
  EXPECT_EQ(sink.packets.size(), 1u);
}

TEST(PemmetReader, VanishedDeviceEndsReadingButKeepsThePortUntilDisconnect) {
  hand::platform::PtyPair pty;
  Sink sink;
  auto reader = sink.make_reader();
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  send(pty, "1,2,3,4,5,6,7,8,9,10,11,12\n");
  ASSERT_TRUE(sink.wait_packets(1));
  // Closing the master ends the slave's input. The reader must report an error and stop reading,
  // but keep its port open until disconnect.
  pty.close_master();
  ASSERT_TRUE(sink.wait_error());
  EXPECT_FALSE(reader.reading());
  EXPECT_TRUE(reader.is_open());
  reader.disconnect();
  EXPECT_FALSE(reader.is_open());
}

TEST(PemmetReader, FailedConnectChangesNothing) {
  Sink sink;
  auto reader = sink.make_reader();
  // The path does not exist, so opening fails and the reader stays idle.
  EXPECT_FALSE(reader.connect("/nonexistent/ttyUSB9"));
  EXPECT_FALSE(reader.is_open());
  EXPECT_FALSE(reader.reading());
  reader.disconnect();  // idle: nothing to do
  reader.disconnect();

  // A reader that is connected refuses a second connection and keeps the first.
  hand::platform::PtyPair pty;
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  hand::platform::PtyPair other;
  EXPECT_FALSE(reader.connect(other.slave_name()));
  // A packet arriving on the first pair proves that the refused connect left the first connection
  // working.
  send(pty, "1,2,3,4,5,6,7,8,9,10,11,12\n");
  EXPECT_TRUE(sink.wait_packets(1));
}

TEST(PemmetReader, ReconnectAfterDisconnect) {
  hand::platform::PtyPair pty;
  Sink sink;
  auto reader = sink.make_reader();
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  reader.disconnect();
  // Reopening the same slave checks that disconnect leaves the reader ready for reuse.
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  send(pty, "1,2,3,4,5,6,7,8,9,10,11,12\n");
  EXPECT_TRUE(sink.wait_packets(1));
}

TEST(PemmetReader, ThrowingReceiverCostsOnlyItsPacket) {
  hand::platform::PtyPair pty;
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  // This reader gets only a packet callback. Its first call throws after counting, and the wait
  // below needs a second call to show the worker survived.
  pm::PadReader reader([&](const pm::Packet&) {
    std::lock_guard lock(m);
    ++calls;
    cv.notify_all();
    if (calls == 1) throw std::runtime_error("receiver failed");
  });
  ASSERT_TRUE(reader.connect(pty.slave_name()));
  send(pty, "1,2,3,4,5,6,7,8,9,10,11,12\n2,3,4,5,6,7,8,9,10,11,12,13\n");
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return calls >= 2; }));
  EXPECT_TRUE(reader.reading());
}

TEST(PemmetReader, DestructorStopsTheWorker) {
  hand::platform::PtyPair pty;
  Sink sink;
  {
    auto reader = sink.make_reader();
    // The reader is destroyed while still connected. The test passes if leaving the scope neither
    // hangs nor crashes.
    ASSERT_TRUE(reader.connect(pty.slave_name()));
  }
  SUCCEED();
}

TEST(PemmetReader, PortListingNeverFails) {
  // The machine decides what is listed; each name is a device path.
  for (const auto& name : pm::PadReader::ports()) EXPECT_FALSE(name.empty());
}

}  // namespace
