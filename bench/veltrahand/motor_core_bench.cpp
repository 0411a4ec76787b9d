// Benchmarks of the motor driver's core through a pseudo-terminal and the simulated motor bus:
// the receive path's throughput, the receive thread's processor time at 1,000 frames/s, the
// time from a command call to its frame leaving the port, and the time from an emergency stop
// to its disable frame while a paced sweep runs, and the time `disconnect()` takes.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "hand/core/blocking_queue.hpp"
#include "hand/lurvo.hpp"
#include "hand/veltrahand/motor.hpp"
#include "sim/motor_bus.hpp"

namespace {

using namespace std::chrono_literals;
using hand::core::Bytes;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorProtocol;
using Clock = std::chrono::steady_clock;

void quiet_logging() {
  static const bool once = [] {
    hand::lurvo::lurvo().set_script_level("hand.veltrahand.motor", "ERROR");
    return true;
  }();
  (void)once;
}

Bytes reply_frame(int motor) {
  return MotorProtocol::_build_frame((1u << 16) | (static_cast<std::uint32_t>(motor) << 8),
                                     MotorBus::info_data(1, SimMotorState{}));
}

// Processor time [ns] that the thread named `name` of this process has used (schedstat).
std::uint64_t thread_cpu_ns(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  std::uint64_t total = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream sched("/proc/self/task/" + tid + "/schedstat");
    std::uint64_t on_cpu = 0;
    sched >> on_cpu;
    total += on_cpu;
  }
  ::closedir(dir);
  return total;
}

void drain(Motor& motor, std::size_t count) {
  std::size_t got = 0;
  const auto deadline = Clock::now() + 10s;
  while (got < count && Clock::now() < deadline) {
    if (motor.get_response(0.05)) ++got;
  }
}

// Frames written in batches of 100 as fast as the pseudo-terminal takes them.
void BM_ReceivePathThroughPty(benchmark::State& state) {
  quiet_logging();
  MotorBus bus;
  Motor motor({.port = bus.device_path(), .send_interval = 0.0});
  if (!motor.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  constexpr int kBatch = 100;
  Bytes batch;
  for (int i = 0; i < kBatch; ++i) {
    const Bytes frame = reply_frame(i % 15 + 1);
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    bus.send_raw(batch);
    drain(motor, kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));
}
BENCHMARK(BM_ReceivePathThroughPty)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kFramesAt1k = 2000;

// Sends `frame` once every millisecond, kFramesAt1k times, then calls `until_read` (which
// returns once the reader has taken every frame): the share of one core that the thread named
// `thread_name` used meanwhile.
template <typename UntilRead>
double share_while_sending_at_1k(MotorBus& bus, const Bytes& frame, const std::string& thread_name,
                                 UntilRead until_read) {
  const std::uint64_t before = thread_cpu_ns(thread_name);
  const auto start = Clock::now();
  auto next = start;
  for (std::size_t i = 0; i < kFramesAt1k; ++i) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    bus.send_raw(frame);
  }
  until_read();
  const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return static_cast<double>(thread_cpu_ns(thread_name) - before) / wall_ns;
}

// One frame every millisecond for 2 s; reports the receive thread's share of one core.
void BM_ReceiveThreadCpuAt1kFramesPerSecond(benchmark::State& state) {
  quiet_logging();
  MotorBus bus;
  Motor motor({.port = bus.device_path(), .send_interval = 0.0});
  if (!motor.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  const Bytes frame = reply_frame(1);
  double share = 0.0;
  for (auto _ : state) {
    std::thread reader([&] { drain(motor, kFramesAt1k); });
    share = share_while_sending_at_1k(bus, frame, "motor-recv", [&] { reader.join(); });
  }
  state.counters["recv_thread_core_share_pct"] = share * 100.0;
}
BENCHMARK(BM_ReceiveThreadCpuAt1kFramesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for the case above, on the same pseudo-terminal and sender: a bare thread that
// waits in one poll (the device and a stop eventfd, as the driver's port does) and reads once
// per wake-up, nothing else. Argument 1 also hands each read to a thread waiting on a
// core::BlockingQueue, the least a driver with a response queue must do on top.
void BM_PollAndReadFloorAt1kFramesPerSecond(benchmark::State& state) {
  const bool hand_off = state.range(0) == 1;
  MotorBus bus;
  const int fd = ::open(bus.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  termios tio{};
  if (fd < 0 || stop_fd < 0 || ::tcgetattr(fd, &tio) != 0) {
    state.SkipWithError("cannot open the device");
    return;
  }
  ::cfmakeraw(&tio);
  ::tcsetattr(fd, TCSANOW, &tio);
  hand::core::BlockingQueue<Bytes> queue;
  const Bytes frame = reply_frame(1);
  double share = 0.0;
  for (auto _ : state) {
    std::thread reader([&] {
      ::pthread_setname_np(::pthread_self(), "floor-recv");
      std::uint8_t buf[4096];
      while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::ppoll(fds, 2, nullptr, nullptr) < 0 || fds[1].revents != 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0 && hand_off) queue.put(Bytes(buf, buf + n));
      }
    });
    std::thread consumer([&] {
      if (!hand_off) return;
      for (std::size_t got = 0; got < kFramesAt1k * frame.size();) {
        const auto data = queue.get(std::chrono::seconds(10));
        if (!data) return;
        got += data->size();
      }
    });
    // The thread must exist before its processor time is read.
    while (thread_cpu_ns("floor-recv") == 0) std::this_thread::yield();
    share = share_while_sending_at_1k(bus, frame, "floor-recv", [&] { consumer.join(); });
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
    reader.join();
  }
  ::close(stop_fd);
  ::close(fd);
  state.counters["recv_thread_core_share_pct"] = share * 100.0;
}
BENCHMARK(BM_PollAndReadFloorAt1kFramesPerSecond)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From the command call to the frame's arrival at the bus, with the default 3 ms pause.
void BM_CommandToWire(benchmark::State& state) {
  quiet_logging();
  MotorBus bus;
  Motor motor({.port = bus.device_path()});
  if (!motor.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  std::size_t seen = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    motor.enable_motor(1);
    ++seen;
    if (!bus.wait_for_frames(seen, 5s)) {
      state.SkipWithError("frame did not arrive");
      break;
    }
    const auto arrived = bus.frames_received().back().time;
    state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
    std::this_thread::sleep_for(4ms);  // let the pause after the frame end
  }
}
BENCHMARK(BM_CommandToWire)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Fifteen pauses of 3 ms one after the other (the pauses of a paced all-motor sweep); the
// counter "ratio" is the total over the sum of the pauses.
void BM_FifteenPauses(benchmark::State& state) {
  quiet_logging();
  struct PausingMotor : Motor {
    using Motor::_precise_sleep;
    using Motor::Motor;
  };
  MotorBus bus;
  PausingMotor motor({.port = bus.device_path()});
  double ratio = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < 15; ++i) motor._precise_sleep(0.003);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(total);
    ratio = total / 0.045;
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(BM_FifteenPauses)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// From `emergency_stop()` to the disable frame's arrival at the bus while the send thread runs
// a paced all-motor angle sweep (15 frames, each followed by the pause); argument: the pause
// [ms]. The stop is given as soon as the sweep's first frame has arrived.
void BM_EmergencyStopDuringSweep(benchmark::State& state) {
  quiet_logging();
  const double interval = static_cast<double>(state.range(0)) / 1000.0;
  MotorBus bus;
  Motor motor({.port = bus.device_path(), .send_interval = interval});
  if (!motor.connect()) {
    state.SkipWithError("connect failed");
    return;
  }
  Bytes stop_frame{0x55, 0xB1};
  for (int i = 0; i < 16; ++i) stop_frame.push_back(i < 15 ? 2 : 0);
  const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(stop_frame.data() + 2, 16));
  stop_frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  stop_frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  for (auto _ : state) {
    bus.clear_received();
    motor.get_all_motor_angle(false, 0.0);  // queues the sweep, returns at once
    if (!bus.wait_for_frames(1, 5s)) {
      state.SkipWithError("the sweep did not start");
      break;
    }
    const auto start = Clock::now();
    motor.emergency_stop();
    std::optional<Clock::time_point> arrived;
    const auto deadline = Clock::now() + 120s;
    for (std::size_t seen = 1; !arrived && Clock::now() < deadline; ++seen) {
      if (!bus.wait_for_frames(seen + 1, 120s)) break;
      const auto frame = bus.frames_received().at(seen);
      if (frame.bytes == stop_frame) arrived = frame.time;
    }
    if (!arrived) {
      state.SkipWithError("the disable frame did not arrive");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*arrived - start).count());
    // Let the pause after the disable frame end, and drop the sweep's replies.
    std::this_thread::sleep_for(std::chrono::duration<double>(interval) + 5ms);
    motor.clear_response_queue();
  }
}
BENCHMARK(BM_EmergencyStopDuringSweep)
    ->Arg(3)
    ->Arg(50)
    ->Iterations(100)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The time `disconnect()` takes when no emergency stop is pending: argument 0, with the send
// thread idle; 1, while it runs a paced all-motor sweep (its pause is cut short). Connecting
// again is not timed.
void BM_Disconnect(benchmark::State& state) {
  quiet_logging();
  const bool busy = state.range(0) != 0;
  MotorBus bus;
  Motor motor({.port = bus.device_path(), .send_interval = 0.003});
  for (auto _ : state) {
    if (!motor.connect()) {
      state.SkipWithError("connect failed");
      break;
    }
    bus.clear_received();
    if (busy) {
      motor.get_all_motor_angle(false, 0.0);
      if (!bus.wait_for_frames(1, 5s)) {
        state.SkipWithError("the sweep did not start");
        break;
      }
    }
    const auto start = Clock::now();
    motor.disconnect();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    motor.clear_response_queue();
  }
}
BENCHMARK(BM_Disconnect)->Arg(0)->Arg(1)->Iterations(200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
