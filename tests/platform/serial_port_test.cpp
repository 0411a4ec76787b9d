#include "hand/platform/serial_port.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/platform/internal/pty.hpp"

namespace hand::platform {
namespace testing {
std::uint32_t termios2_output_rate(int fd);  // termios2_probe.cpp
}
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using core::Bytes;

// Linux's speed code for "rate in c_ospeed" (BOTHER, not exposed by glibc's <termios.h>).
constexpr speed_t kBother = 0010000;

// A call that should return at once or after a short time-out is given this long before the test
// calls it hung: far beyond any stall of a loaded machine, far below what a call that waits for
// ever (or takes a time-out in the wrong unit) would take.
constexpr auto kHung = 30s;

/// Voluntary context switches of the calling thread so far: the times it blocked.
long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// A serial port opened on the slave side of a fresh pseudo-terminal; the test plays the
/// device on the master side.
class SerialOverPty : public ::testing::Test {
 protected:
  /// Opens the port anew (the one opened before is closed first: it holds the device).
  void open(Timeout timeout, std::uint32_t baudrate = 115200) {
    port_.reset();
    port_ = open_serial_port(pty_.slave_name(), SerialConfig{baudrate, timeout, 5.0});
  }

  /// Waits (bounded) until the driver side sees `count` bytes, since the pty moves bytes
  /// across asynchronously.
  void await_in_waiting(std::size_t count) {
    const auto give_up = Clock::now() + kHung;
    while (port_->in_waiting() < count && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(port_->in_waiting(), count);
  }

  PtyPair pty_;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialOverPty, ReadWithTimeOutReturnsWhatArrivedWhenTheTimeOutExpires) {
  open(0.2);
  pty_.write_master(bytes("abc"));
  const auto start = Clock::now();
  EXPECT_EQ(port_->read(10), bytes("abc"));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, kHung);

  // Enough bytes end the read before the time-out (a long one, which no stall reaches).
  port_->set_timeout(60.0);
  pty_.write_master(bytes("0123456789"));
  const auto start2 = Clock::now();
  EXPECT_EQ(port_->read(4), bytes("0123"));
  EXPECT_EQ(port_->read(6), bytes("456789"));
  EXPECT_LT(Clock::now() - start2, kHung);
}

TEST_F(SerialOverPty, ZeroTimeOutReadsOnlyWhatIsThere) {
  open(0.0);
  const auto start = Clock::now();
  EXPECT_TRUE(port_->read(5).empty());
  EXPECT_LT(Clock::now() - start, kHung);
  pty_.write_master(bytes("xy"));
  await_in_waiting(2);
  EXPECT_EQ(port_->read(5), bytes("xy"));
}

TEST_F(SerialOverPty, ReadAvailableTakesWhatIsThereOrWaitsForTheFirstArrival) {
  open(0.2);
  // Nothing comes: empty after the read time-out.
  const auto start = Clock::now();
  EXPECT_TRUE(port_->read_available(64).empty());
  EXPECT_GE(Clock::now() - start, 190ms);
  // What is waiting, at most the limit, without waiting for more (the time-out now a long one,
  // which no stall reaches).
  port_->set_timeout(60.0);
  pty_.write_master(bytes("0123456789"));
  await_in_waiting(10);
  const auto start2 = Clock::now();
  EXPECT_EQ(port_->read_available(4), bytes("0123"));
  EXPECT_EQ(port_->read_available(64), bytes("456789"));
  EXPECT_LT(Clock::now() - start2, kHung);
  // A blocked call returns with the first arrival.
  std::thread device([&] {
    std::this_thread::sleep_for(20ms);
    pty_.write_master(bytes("abc"));
  });
  Bytes got = port_->read_available(64);
  device.join();
  while (got.size() < 3) {
    const Bytes more = port_->read_available(64);
    ASSERT_FALSE(more.empty());
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_EQ(got, bytes("abc"));
  // A cancel ends the wait with nothing.
  port_->cancel_read();
  EXPECT_TRUE(port_->read_available(64).empty());
}

// The wait for input reads nothing: the bytes that ended it are all still counted and read
// afterwards, also those already taken from the device by an earlier read.
TEST_F(SerialOverPty, WaitReadableWaitsForInputWithoutReadingIt) {
  open(0.2);
  // Nothing comes: false after the read time-out.
  const auto start = Clock::now();
  EXPECT_FALSE(port_->wait_readable());
  EXPECT_GE(Clock::now() - start, 190ms);
  port_->set_timeout(60.0);
  // A blocked wait ends with the first arrival, which is still there to read.
  std::thread device([&] {
    std::this_thread::sleep_for(20ms);
    pty_.write_master(bytes("ab\rcd"));
  });
  EXPECT_TRUE(port_->wait_readable());
  device.join();
  await_in_waiting(5);
  EXPECT_EQ(port_->read_until('\r', 64), bytes("ab\r"));
  // What a read took from the device and left unread counts as input.
  const auto start2 = Clock::now();
  EXPECT_TRUE(port_->wait_readable());
  EXPECT_LT(Clock::now() - start2, kHung);
  EXPECT_EQ(port_->in_waiting(), 2u);
  EXPECT_EQ(port_->read(2), bytes("cd"));
  // A cancel, also one made before the wait, ends it with nothing, once.
  port_->cancel_read();
  EXPECT_FALSE(port_->wait_readable());
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    port_->cancel_read();
  });
  EXPECT_FALSE(port_->wait_readable());
  later.join();
}

TEST_F(SerialOverPty, ReadWithoutTimeOutBlocksUntilEveryByteCame) {
  open(std::nullopt);
  pty_.write_master(bytes("abc"));
  std::thread device([&] { pty_.write_master(bytes("defg")); });
  EXPECT_EQ(port_->read(6), bytes("abcdef"));
  device.join();
  EXPECT_EQ(port_->read(1), bytes("g"));
}

TEST_F(SerialOverPty, ReadUntilStopsAtTheTerminatorTheLimitOrTheTimeOut) {
  open(0.2);
  pty_.write_master(bytes("O\rt1231AB\rpartial"));
  EXPECT_EQ(port_->read_until('\r', 100), bytes("O\r"));
  EXPECT_EQ(port_->read_until('\r', 100), bytes("t1231AB\r"));
  EXPECT_EQ(port_->read_until('\r', 4), bytes("part"));  // the limit ends the read
  EXPECT_EQ(port_->in_waiting(), 3u);                    // bytes read ahead still count
  const auto start = Clock::now();
  EXPECT_EQ(port_->read_until('\r', 100), bytes("ial"));  // time-out: returns what it has
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, kHung);

  // A terminator that arrives later, in pieces, still ends the read at once.
  open(std::nullopt);
  std::thread device([&] {
    pty_.write_master(bytes("Z"));
    pty_.write_master(bytes("1\rnext"));
  });
  EXPECT_EQ(port_->read_until('\r', 100), bytes("Z1\r"));
  device.join();
  EXPECT_EQ(port_->read(4), bytes("next"));
}

TEST_F(SerialOverPty, InWaitingAndResetInputBufferDiscardEverythingUnread) {
  open(0.0);
  EXPECT_EQ(port_->in_waiting(), 0u);
  pty_.write_master(bytes("line one\rline two\r"));
  await_in_waiting(18);
  EXPECT_EQ(port_->read_until('\r', 100), bytes("line one\r"));  // reads ahead internally
  port_->reset_input_buffer();
  EXPECT_EQ(port_->in_waiting(), 0u);
  EXPECT_TRUE(port_->read(100).empty());
  pty_.write_master(bytes("fresh"));
  await_in_waiting(5);
  EXPECT_EQ(port_->read(100), bytes("fresh"));
}

TEST_F(SerialOverPty, WrittenBytesReachTheDeviceInOrder) {
  open(0.5);
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Bytes received;
  std::thread device([&] {
    const auto give_up = Clock::now() + kHung;
    while (received.size() < data.size() && Clock::now() < give_up) {
      auto chunk = pty_.read_master(100ms);
      received.insert(received.end(), chunk.begin(), chunk.end());
    }
  });
  EXPECT_EQ(port_->write(data), data.size());
  port_->flush();
  device.join();
  EXPECT_EQ(received, data);
  port_->reset_output_buffer();  // nothing pending: harmless
}

// The error of a write that timed out says how many of its bytes went out: the device gets exactly
// those, also from a second write that found the pseudo-terminal full (none of it, or what room
// the kernel made meanwhile).
TEST_F(SerialOverPty, WriteTimeOutRaisesWhenTheDeviceDoesNotRead) {
  open(0.1);
  port_->set_write_timeout(0.2);
  const Bytes block(1 << 20, 0x55);  // far more than the pty buffers
  const auto start = Clock::now();
  std::size_t written = 0;
  try {
    port_->write(block);
    FAIL() << "a write that cannot finish reported success";
  } catch (const SerialWriteError& e) {
    EXPECT_THAT(e.what(), HasSubstr("Write timeout"));
    written = e.written();
  }
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, kHung);
  EXPECT_GT(written, 0U);
  EXPECT_LT(written, block.size());
  std::size_t written_again = 0;
  try {
    port_->write(Bytes(4096, 0x66));
    FAIL() << "a write to a full device reported success";
  } catch (const SerialWriteError& e) {
    written_again = e.written();
  }
  Bytes received;
  for (auto chunk = pty_.read_master(200ms); !chunk.empty(); chunk = pty_.read_master(200ms)) {
    received.insert(received.end(), chunk.begin(), chunk.end());
  }
  ASSERT_EQ(received.size(), written + written_again);
  EXPECT_EQ(std::count(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(written), 0x55),
            static_cast<std::ptrdiff_t>(written));
  EXPECT_EQ(std::count(received.begin() + static_cast<std::ptrdiff_t>(written), received.end(), 0x66),
            static_cast<std::ptrdiff_t>(written_again));
}

// The read has no time-out, so only the cancel can end it. It must be woken by the cancel itself,
// not find it on a wake-up of its own: a read that checks for a cancel now and then blocks again
// and again while it waits, where one woken by the cancel blocks once. Counting the times the
// reader blocked tells the two apart whatever the scheduling; how soon the reader ran after the
// cancel depends on the machine's load.
TEST_F(SerialOverPty, CancelReadWakesABlockedReadPromptly) {
  open(std::nullopt);
  std::atomic<bool> started{false};
  std::promise<long> returned;  // the times the read blocked
  Bytes got = bytes("unchanged");
  std::thread reader([&] {
    started = true;
    const long before = voluntary_switches();
    got = port_->read(10);
    returned.set_value(voluntary_switches() - before);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(500ms);  // let it block (a cancel that comes earlier also ends the read)
  port_->cancel_read();
  auto done = returned.get_future();
  ASSERT_EQ(done.wait_for(kHung), std::future_status::ready) << "the cancel did not end the read";
  // One block until the cancel; one more for a lock the read may have waited for.
  EXPECT_LE(done.get(), 2) << "the read woke by itself while it waited for the cancel";
  reader.join();
  EXPECT_TRUE(got.empty());

  // The port stays usable after a cancel.
  pty_.write_master(bytes("ok"));
  EXPECT_EQ(port_->read(2), bytes("ok"));
}

TEST_F(SerialOverPty, CloseWhileAnotherThreadReadsIsSafe) {
  open(std::nullopt);
  std::atomic<bool> started{false};
  std::promise<void> returned;
  std::thread reader([&] {
    started = true;
    EXPECT_TRUE(port_->read(10).empty());  // woken by close, no data
    returned.set_value();
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  port_->close();
  EXPECT_EQ(returned.get_future().wait_for(kHung), std::future_status::ready);
  reader.join();
  EXPECT_FALSE(port_->is_open());
  port_->close();  // twice: harmless
  EXPECT_THROW(port_->read(1), SerialError);
  EXPECT_THROW(port_->write(bytes("x")), SerialError);
  EXPECT_THROW(port_->in_waiting(), SerialError);
  port_->cancel_read();  // after close: harmless
}

TEST_F(SerialOverPty, CloseWhileAnotherThreadWritesWakesTheWriter) {
  open(std::nullopt);
  port_->set_write_timeout(std::nullopt);  // the writer would wait for ever
  const Bytes block(1 << 20, 0x55);        // far more than the pty buffers: the write blocks
  auto writer = std::async(std::launch::async, [&] { port_->write(block); });
  // Once the device side sees bytes, the writer is inside its write (the block cannot fit).
  pollfd readable{pty_.master_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kHung).count())), 1);
  auto closer = std::async(std::launch::async, [&] { port_->close(); });
  ASSERT_EQ(closer.wait_for(kHung), std::future_status::ready) << "close waits for a writer it did not wake";
  ASSERT_EQ(writer.wait_for(kHung), std::future_status::ready);
  try {
    writer.get();
    FAIL() << "a write cut off by close reported success";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("was closed during a write"));
  }
  EXPECT_FALSE(port_->is_open());
}

TEST_F(SerialOverPty, CallsRacingACloseEndWithSerialErrorAndCloseReturns) {
  // Writers, a reader and a byte counter keep the port busy while it is closed, many times
  // over: close must wait for every call under way and then return, every call must end
  // (with SerialError once the port is closed), and no call may touch a closed descriptor.
  for (int round = 0; round < 40; ++round) {
    PtyPair pty;
    auto port = open_serial_port(pty.slave_name(), SerialConfig{115200, 0.0, std::nullopt});
    std::atomic<int> ended{0};
    const auto until_closed = [&](auto call) {
      try {
        for (;;) call();
      } catch (const SerialError&) {
      }
      ++ended;
    };
    std::vector<std::thread> users;
    for (int i = 0; i < 2; ++i) {
      users.emplace_back([&] { until_closed([&] { port->write(bytes("t1230\r")); }); });
    }
    users.emplace_back([&] { until_closed([&] { (void)port->read_until('\r', 64); }); });
    users.emplace_back([&] { until_closed([&] { (void)port->in_waiting(); }); });
    std::atomic<bool> drain{true};
    std::thread device([&] {
      while (drain) (void)pty.read_master(1ms);
    });
    // Let every user get going (bytes reach the device) before the close.
    pollfd readable{pty.master_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kHung).count())), 1);
    auto closer = std::async(std::launch::async, [&] { port->close(); });
    ASSERT_EQ(closer.wait_for(kHung), std::future_status::ready) << "round " << round;
    for (auto& user : users) user.join();
    EXPECT_EQ(ended.load(), 4);
    drain = false;
    device.join();
  }
}

TEST_F(SerialOverPty, OneReaderAndOneWriterWorkAtTheSameTime) {
  // A reader that held the writer up would wait out this time-out; no stall comes near it.
  open(std::chrono::duration<double>(kHung).count());
  std::atomic<bool> stop{false};
  std::thread echo([&] {  // the device echoes every byte back
    while (!stop) {
      auto chunk = pty_.read_master(20ms);
      if (!chunk.empty()) pty_.write_master(chunk);
    }
  });
  constexpr int kLines = 300;
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) port_->write(bytes("line " + std::to_string(i) + "\r"));
  });
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(port_->read_until('\r', 64), bytes("line " + std::to_string(i) + "\r"));
  }
  writer.join();
  stop = true;
  echo.join();
}

TEST_F(SerialOverPty, AVanishedDeviceRaisesSerialError) {
  open(0.5);
  pty_.close_master();
  EXPECT_THROW(port_->read(1), SerialError);
  EXPECT_THROW(port_->read_until('\r', 10), SerialError);
  EXPECT_THROW(port_->write(bytes("x")), SerialError);
  EXPECT_TRUE(port_->is_open());  // still open until the owner closes it
  port_->close();
}

TEST_F(SerialOverPty, ABlockedReadRaisesWhenTheDeviceVanishes) {
  open(std::nullopt);
  auto result = std::async(std::launch::async, [&] { return port_->read(10); });
  std::this_thread::sleep_for(50ms);
  pty_.close_master();
  ASSERT_EQ(result.wait_for(kHung), std::future_status::ready);
  EXPECT_THROW(result.get(), SerialError);
}

TEST_F(SerialOverPty, AcceptsStandardAndCustomRatesAndChecksTimeOuts) {
  for (std::uint32_t rate : {9600u, 115200u, 256000u, 921600u, 2000000u, 12345u}) {
    open(0.0, rate);
    EXPECT_EQ(port_->baudrate(), rate);
    EXPECT_EQ(port_->name(), pty_.slave_name());
    EXPECT_TRUE(port_->is_open());
    // The terminal really runs at the rate, standard constant or custom alike.
    const int fd = ::open(pty_.slave_name().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    const BaudSetting setting = baud_setting_for(rate);
    EXPECT_EQ(::cfgetospeed(&tio), setting.custom ? kBother : setting.speed_flag) << rate;
    EXPECT_EQ(testing::termios2_output_rate(fd), rate);
    ::close(fd);
    port_.reset();
  }
  EXPECT_THROW(open(0.0, 0), SerialError);
  EXPECT_THROW(open(-1.0), std::invalid_argument);
  open(0.0);
  EXPECT_THROW(port_->set_timeout(std::nan("")), std::invalid_argument);
  port_->set_timeout(0.25);
  EXPECT_EQ(port_->timeout(), 0.25);
  port_->set_write_timeout(std::nullopt);
  EXPECT_EQ(port_->write_timeout(), std::nullopt);
}

// One opener at a time: a second open of a held port, here in the same process (two drivers of
// one program), is refused at once with a message that names the port, before it touches the
// holder's line (its rate, the input waiting for it); the holder reads and writes on, and once
// it closes the port opens again (a reconnect), also after the holder was destroyed unclosed.
TEST_F(SerialOverPty, ASecondOpenOfAHeldPortIsRefusedAndTheHolderRunsOn) {
  open(60.0, 12345);
  pty_.write_master(bytes("before"));
  await_in_waiting(6);
  // On a thread of its own: an open that waited for the holder fails here instead of hanging.
  auto second = std::async(std::launch::async, [&] {
    return open_serial_port(pty_.slave_name(), SerialConfig{9600, 0.0, 0.0});
  });
  if (second.wait_for(kHung) != std::future_status::ready) {
    port_->close();  // lets the waiting open go, so that the test ends
    FAIL() << "the second open waits for the holder";
  }
  try {
    second.get();
    FAIL() << "a second open of a held port succeeded";
  } catch (const PortInUseError& e) {
    EXPECT_EQ(std::string(e.what()), pty_.slave_name() + " is in use by another program");
  }
  // The holder's line as it was.
  const int fd = ::open(pty_.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(testing::termios2_output_rate(fd), 12345u) << "the refused open changed the holder's rate";
  ::close(fd);
  EXPECT_EQ(port_->in_waiting(), 6u) << "the refused open discarded the holder's input";
  EXPECT_EQ(port_->read(6), bytes("before"));
  port_->write(bytes("after"));
  Bytes written;
  const auto give_up = Clock::now() + kHung;
  while (written.size() < 5 && Clock::now() < give_up) {
    const Bytes chunk = pty_.read_master(100ms);
    written.insert(written.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(written, bytes("after"));
  pty_.write_master(bytes("more"));
  EXPECT_EQ(port_->read(4), bytes("more"));

  // Closing lets go of the port.
  port_->close();
  std::unique_ptr<SerialPort> again = open_serial_port(pty_.slave_name(), SerialConfig{115200, 0.0, 0.0});
  EXPECT_TRUE(again->is_open());
  EXPECT_THROW(open(0.0), PortInUseError);
  again.reset();  // destroyed without close()
  open(0.0);
  EXPECT_TRUE(port_->is_open());
}

// The lock holds between processes, both ways: another process that opens the held port is
// refused with the same message, and a program that holds the device with an exclusive lock of
// its own (as an exclusive open elsewhere takes it) keeps this class off it until it lets go.
TEST_F(SerialOverPty, AHeldPortIsRefusedToAnotherProcessAndAnotherProgramsLockIsHonoured) {
  open(0.0);
  const std::string path = pty_.slave_name();
  const pid_t child = ::fork();
  if (child == 0) {
    // 0: refused as it should be; 2: opened; 3: refused with another message; 4: another error.
    int code = 4;
    try {
      (void)open_serial_port(path);
      code = 2;
    } catch (const PortInUseError& e) {
      code = std::string(e.what()) == path + " is in use by another program" ? 0 : 3;
    } catch (...) {
    }
    ::_exit(code);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  const auto give_up = Clock::now() + kHung;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the other process's open waits for the holder";
  }
  ASSERT_EQ(reaped, child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: opened; 3: refused with another message; 4: another error";

  // Another program's exclusive lock.
  port_.reset();
  const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  try {
    open(0.0);
    FAIL() << "a port locked by another program was opened";
  } catch (const PortInUseError& e) {
    EXPECT_EQ(std::string(e.what()), path + " is in use by another program");
  }
  ::close(other);
  open(0.0);
  EXPECT_TRUE(port_->is_open());
}

TEST(SerialPortOpen, MissingDeviceOrNonTerminalGivesSerialError) {
  try {
    open_serial_port("/dev/hand-no-such-port");
    FAIL() << "opening a missing device succeeded";
  } catch (const SerialError& e) {
    EXPECT_THAT(e.what(), HasSubstr("/dev/hand-no-such-port"));
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory"));
  }
  EXPECT_THROW(open_serial_port("/dev/null"), SerialError);  // not a terminal
}

TEST(BaudSettingFor, StandardConstantsOrTheCustomPath) {
  struct Case {
    std::uint32_t rate;
    bool custom;
    unsigned int flag;
  };
  const Case cases[] = {
      {50, false, B50},           {9600, false, B9600},     {115200, false, B115200},   {230400, false, B230400},
      {460800, false, B460800},   {921600, false, B921600}, {1000000, false, B1000000}, {2000000, false, B2000000},
      {4000000, false, B4000000}, {256000, true, 0},        {128000, true, 0},          {12345, true, 0},
      {5000000, true, 0},
  };
  for (const auto& c : cases) {
    const BaudSetting s = baud_setting_for(c.rate);
    EXPECT_EQ(s.custom, c.custom) << c.rate;
    EXPECT_EQ(s.rate, c.rate);
    if (!c.custom) {
      EXPECT_EQ(s.speed_flag, c.flag) << c.rate;
    }
  }
  EXPECT_THROW(baud_setting_for(0), SerialError);
}

}  // namespace
}  // namespace hand::platform
