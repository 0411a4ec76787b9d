// The CAN bus exerciser's scenarios and program: output, interrupts, the controller it
// builds, the two scenarios and the logging set-up (the command line is in yantle_args.cpp).

#include "hand/can_utils/yantle.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/core/worker_thread.hpp"
#include "hand/lurvo.hpp"

namespace hand::can_utils::yantle {

using tavisk::CANConnectionError;
using tavisk::CANController;
using tavisk::RecvCanFrame;

// ---------------------------------------------------------------------------------------
// Output

void print_line(std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Interrupt

void Interrupt::request(int signal_number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signal_number_ == 0) signal_number_ = signal_number;
  }
  requested_cv_.notify_all();
}

int Interrupt::signal_number() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signal_number_;
}

bool Interrupt::wait_for(std::chrono::duration<double> duration) const {
  // NaN and lengths <= 0 do not wait; longer waits than the clock can count are capped.
  const auto wait = core::seconds_to_duration(duration.count());
  std::unique_lock<std::mutex> lock(mutex_);
  return requested_cv_.wait_for(lock, wait, [this] { return signal_number_ != 0; });
}

Interrupted::Interrupted(int signal_number)
    : std::runtime_error(fmt::format("interrupted by signal {}", signal_number)), signal_number_(signal_number) {}

// ---------------------------------------------------------------------------------------
// Scenario helpers

namespace detail {

std::unique_ptr<CANController> make_controller(const Args& args, bool canfd, const tavisk::CANControllerSeams& seams) {
  tavisk::CANControllerOptions options;
  options.box_type = tavisk::CAN_BOX_TYPE::SLCAN;
  options.channel = args.channel;
  options.tty_baudrate = args.tty_baudrate;
  options.arbitration_bitrate = args.arbitration_bitrate;
  options.data_bitrate = args.data_bitrate;
  options.canfd_mode = canfd ? 1 : 0;
  options.enable_feedback = !args.no_feedback;
  options.slcan_backend = args.slcan_backend;
  return std::make_unique<CANController>(options, seams);
}

std::string hex_list_text(const core::Bytes& data) {
  std::vector<std::string> items;
  for (const auto byte : data) items.push_back(fmt::format("'0x{:x}'", byte));
  return core::list_text(items);
}

std::string describe_error(const std::exception& error) {
  std::string_view kind = "Error";
  if (dynamic_cast<const CANConnectionError*>(&error) != nullptr)
    kind = "CANConnectionError";
  else if (dynamic_cast<const core::FileNotFoundError*>(&error) != nullptr)
    kind = "FileNotFoundError";
  else if (dynamic_cast<const core::PermissionError*>(&error) != nullptr)
    kind = "PermissionError";
  else if (dynamic_cast<const core::OSError*>(&error) != nullptr)
    kind = "OSError";
  else if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr)
    kind = "ValueError";
  else if (dynamic_cast<const std::out_of_range*>(&error) != nullptr)
    kind = "IndexError";
  else if (dynamic_cast<const std::system_error*>(&error) != nullptr)
    kind = "OSError";
  else if (dynamic_cast<const std::runtime_error*>(&error) != nullptr)
    kind = "RuntimeError";
  return fmt::format("{}: {}", kind, error.what());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Scenarios

namespace {

constexpr std::string_view kRule = "============================================================";

/// Throws `Interrupted` once `interrupt` (if any) was requested.
void stop_if_interrupted(const Interrupt* interrupt) {
  const int signal_number = interrupt != nullptr ? interrupt->signal_number() : 0;
  if (signal_number != 0) throw Interrupted(signal_number);
}

/// Sleeps `duration`, or less when `interrupt` is requested; true when it was.
bool pause_for(const Interrupt* interrupt, std::chrono::duration<double> duration) {
  if (interrupt != nullptr) return interrupt->wait_for(duration);
  std::this_thread::sleep_for(core::seconds_to_duration(duration.count()));
  return false;
}

/// Closes the controller when it is still connected, whatever way the scenario ends.
struct CloseIfConnected {
  CANController& controller;
  ~CloseIfConnected() {
    if (controller.is_connected()) controller.close();
  }
};

}  // namespace

void run_slcan_can(const Args& args, const tavisk::CANControllerSeams& seams, const Interrupt* interrupt) {
  print_line(fmt::format("\n{}", kRule));
  print_line("SLCAN — 经典 CAN（8 字节）");
  print_line(kRule);

  const auto controller = detail::make_controller(args, false, seams);
  CloseIfConnected cleanup{*controller};
  const std::vector<core::Bytes> test_data{core::Bytes(kClassicTestData.begin(), kClassicTestData.end())};
  const std::vector<std::uint32_t> test_ids{kClassicTestId};
  try {
    print_line("\n[1] 连接 …");
    controller->connect();
    print_line("✓ 已连接");
    stop_if_interrupted(interrupt);

    print_line("\n[2] 发送标准帧 …");
    controller->send(test_data, 1, 0, test_ids);
    print_line(fmt::format("✓ 已发: ID=0x{:X}, data={}", test_ids[0], detail::hex_list_text(test_data[0])));
    stop_if_interrupted(interrupt);

    print_line("\n[3] 接收（1s 超时）…");
    const auto frames = controller->receive(1.0);
    if (!frames.empty()) {
      for (const auto& frame : frames) print_line("✓ 收到: " + frame.to_string());
    } else {
      print_line("⚠ 未收到帧（总线上无其它节点时可忽略）");
    }
    stop_if_interrupted(interrupt);

    controller->close();
    print_line("\n[4] ✓ 已关闭");
  } catch (const CANConnectionError& e) {
    print_line(fmt::format("✗ 连接失败: {}", e.what()));
    throw;
  }
}

namespace {

/// Reports the error that ended a thread on standard error, as one write:
/// "Exception in thread <name>:" and the error's text on the next line.
void report_thread_error(std::string_view name, const std::string& text) {
  const std::string report = fmt::format("Exception in thread {}:\n{}\n", name, text);
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

/// The CAN FD scenario's receive thread and the state it shares with the scenario.
///
/// The thread asks the controller for a frame with a 0.2 s time-out until `stop()` is
/// called and collects the frames under a lock. The destructor stops and joins it, so the
/// thread never outlives the controller and the controller is never closed while the
/// thread is inside `receive`.
class ReceiveWorker {
 public:
  explicit ReceiveWorker(CANController& controller) : controller_(controller) {
    worker_.start([this](core::WorkerContext& context) { run(context); });
  }
  ~ReceiveWorker() { join(); }
  ReceiveWorker(const ReceiveWorker&) = delete;
  ReceiveWorker& operator=(const ReceiveWorker&) = delete;

  /// Sets the stop event; the thread notices it before its next receive.
  void stop() noexcept { worker_.request_stop(); }

  /// Waits until the thread has ended, at most `limit`; true when it has.
  bool wait_finished(std::chrono::milliseconds limit) { return worker_.join_for(limit); }

  /// Stops the thread and waits for it without limit.
  void join() noexcept { worker_.stop(); }

  /// Calls `use(frames, error)` while holding the receive lock.
  template <class F>
  void inspect(F&& use) {
    std::lock_guard<std::mutex> lock(receive_lock_);
    use(received_frames_, receive_error_);
  }

 private:
  void run(const core::WorkerContext& context) noexcept {
    try {
      while (!context.stop_requested()) {
        auto frames = controller_.receive(0.2);
        if (!frames.empty()) {
          std::lock_guard<std::mutex> lock(receive_lock_);
          received_frames_.insert(received_frames_.end(), std::make_move_iterator(frames.begin()),
                                  std::make_move_iterator(frames.end()));
        }
      }
    } catch (...) {
      // An error caused by closing the controller is not the receive side's failure.
      if (controller_.is_connected()) {
        std::lock_guard<std::mutex> lock(receive_lock_);
        receive_error_ = core::exception_text(std::current_exception());
      }
    }
  }

  CANController& controller_;
  std::mutex receive_lock_;
  std::vector<RecvCanFrame> received_frames_;  // guarded by receive_lock_
  std::optional<std::string> receive_error_;   // guarded by receive_lock_
  core::WorkerThread worker_;                  // last: starts after the state above exists
};

}  // namespace

void run_slcan_canfd_threaded(const Args& args, const tavisk::CANControllerSeams& seams, const Interrupt* interrupt) {
  print_line(fmt::format("\n{}", kRule));
  print_line("SLCAN — CANFD（收发双线程）");
  print_line(kRule);
  if (!args.no_feedback) print_line("提示: 若出现发送超时，可重试并加参数 --no-feedback\n");

  const auto controller = detail::make_controller(args, true, seams);
  // Declared before the worker, so the worker is stopped and joined before the controller
  // is closed on every way out.
  CloseIfConnected cleanup{*controller};
  std::optional<ReceiveWorker> worker;
  try {
    print_line("\n[1] 连接 CANFD …");
    controller->connect();
    print_line("✓ 已连接");
    stop_if_interrupted(interrupt);

    print_line("\n[2] 启动接收线程 …");
    worker.emplace(*controller);
    print_line("✓ 接收线程已启动");

    std::thread send_thread([&] {
      try {
        const auto send_frame = [&](const core::Bytes& frame) {
          controller->send({frame}, 1, 0, {kCanfdTestId}, true);
          print_line(fmt::format("✓ 已发: ID=0x{:X}, len={}", kCanfdTestId, frame.size()));
        };
        print_line("\n[3] 发送线程：CANFD 数据帧 …");
        send_frame(core::Bytes(kCanfdTestData.begin(), kCanfdTestData.end()));
        // An interrupt cuts the pause short; the second frame is then not sent.
        if (pause_for(interrupt, std::chrono::seconds(1))) return;
        send_frame(core::Bytes(kCanfdTestData2.begin(), kCanfdTestData2.end()));
      } catch (const std::exception& e) {
        // A failed send ends the send thread only: it is reported on standard error, the
        // summary and the close still follow and the run ends normally.
        report_thread_error("send_thread", detail::describe_error(e));
      } catch (...) {
        report_thread_error("send_thread", core::exception_text(std::current_exception()));
      }
    });
    send_thread.join();
    stop_if_interrupted(interrupt);

    print_line(fmt::format("\n[4] 发送结束，继续接收 {}s …", core::float_repr(args.receive_after_send)));
    pause_for(interrupt, std::chrono::duration<double>(args.receive_after_send));
    // Leaving here stops and joins the receive thread (the worker's destructor) before the
    // controller is closed.
    stop_if_interrupted(interrupt);

    worker->stop();
    worker->wait_finished(std::chrono::milliseconds(1000));

    print_line("\n[5] 接收汇总:");
    worker->inspect([](const std::vector<RecvCanFrame>& frames, const std::optional<std::string>& error) {
      if (!frames.empty()) {
        for (std::size_t i = 0; i < frames.size(); ++i)
          print_line(fmt::format("✓ [{}] {}", i + 1, frames[i].to_string()));
      } else {
        print_line("⚠ 未收到帧（无对端或未接总线时可忽略）");
      }
      if (error) print_line(fmt::format("⚠ 接收线程异常: {}", *error));
    });

    // The receive call in flight ends within its 0.2 s time-out; the controller must not
    // be closed under it.
    worker->join();
    controller->close();
    print_line("\n[6] ✓ 已关闭");
  } catch (const CANConnectionError& e) {
    print_line(fmt::format("✗ 连接失败: {}", e.what()));
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Program

namespace {

/// Python's level names in the line format (spdlog's own are "warning", "error", ...).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto text = lurvo::python_level_name(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

/// The framework's root: "<time> - <name> - <LEVEL> - <message>" on standard error.
void configure_logging(bool verbose) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  sink->set_formatter(std::move(formatter));
  auto root = std::make_shared<spdlog::logger>("root", std::move(sink));
  const auto level = verbose ? spdlog::level::debug : spdlog::level::info;
  root->set_level(level);
  root->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(root));
  if (verbose) {
    tavisk::logger()->set_level(spdlog::level::debug);
    // The protocol driver's logger belongs to the logging manager, which sets its level
    // from its own settings when the driver first asks for it; a per-logger setting
    // survives that.
    lurvo::lurvo().set_script_level("hand.can_utils.slcan.slcan", lurvo::LogLevel::DEBUG);
  }
}

}  // namespace

int run_main(const std::vector<std::string>& arguments, std::string_view prog, const Interrupt* interrupt) {
  const ParseResult parsed = detail::parse_args(arguments, prog);
  if (!parsed.args) {
    std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
    std::fflush(stderr);
    return parsed.exit_status;
  }
  const Args& args = *parsed.args;
  // The usual status of a program that a signal interrupted: 128 + the signal number.
  const auto interrupted_status = [interrupt]() -> std::optional<int> {
    const int signal_number = interrupt != nullptr ? interrupt->signal_number() : 0;
    if (signal_number == 0) return std::nullopt;
    return 128 + signal_number;
  };
  try {
    configure_logging(args.verbose);
    if (args.mode == "canfd")
      run_slcan_canfd_threaded(args, {}, interrupt);
    else
      run_slcan_can(args, {}, interrupt);
  } catch (const Interrupted& e) {
    return 128 + e.signal_number();
  } catch (const std::exception& e) {
    const std::string text = detail::describe_error(e) + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return interrupted_status().value_or(1);
  }
  // Interrupted after the scenario's last check: still an interrupted run.
  if (const auto status = interrupted_status()) return *status;
  print_line("\n测试流程结束。");
  return 0;
}

}  // namespace hand::can_utils::yantle
