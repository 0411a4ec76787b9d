// Tests of KorvathHand's joint admittance demonstration, in the test process and as the
// demonstration program run in a child process.

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.hpp"
#include "tests/support/stall_meter.hpp"

namespace korvath_brellum_test {
namespace {

// ------------------------------------------------------------------------------------------
// Demonstration

TEST_F(KorvathHandBrellum, DemoRefusedWhenDisabled) {
  SimulatedKorvathHand hand;
  logs.clear();
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01");
  EXPECT_EQ(lines(), std::vector<std::string>{line("ERROR", "手部未使能，请先调用 enable_hand()")});
}

TEST_F(KorvathHandBrellum, DemoBoundaries) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  logs.clear();
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 0.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{line("INFO", "开始关节导纳控制演示 - 手指: index, 传感器: Touch01"),
                                               line("INFO", "持续时间: 0.0秒, 控制频率: 50.0Hz"),
                                               line("INFO", "关节导纳控制演示结束，共执行 0 步")}));
  try {
    hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 1.0, 0.0);
    ADD_FAILURE();
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "float division");
  }
  EXPECT_THROW(hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 1.0, -50.0), std::invalid_argument);
  logs.clear();
  hand.sim->simulate_joint_reading(1, 0, std::nullopt);
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 5.0);
  EXPECT_TRUE(logs.contains(line("ERROR", "演示过程中发生错误: must be real number, not NoneType")));
  EXPECT_TRUE(logs.contains(line("INFO", "关节导纳控制演示结束，共执行 0 步")));
}

TEST_F(KorvathHandBrellum, DemoRunsStepsAndStopsOnInterrupt) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  logs.clear();
  std::thread stopper([&] {
    logs.wait_for(line("INFO", "步骤 10:"));
    hand.interrupt_demo();
  });
  const auto start = std::chrono::steady_clock::now();
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 60.0, 200.0);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(logs.contains(line("INFO", "用户中断演示")));
  EXPECT_TRUE(logs.contains(line("INFO", "  检测外力: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]")));
  const auto messages = logs.messages(kLogger);
  ASSERT_FALSE(messages.empty());
  int steps = -1;
  ASSERT_EQ(std::sscanf(messages.back().c_str(), "关节导纳控制演示结束，共执行 %d 步", &steps), 1);
  EXPECT_GE(steps, 10);
  EXPECT_EQ(hand.admittance_last_t().count(1), 1u);
}

// A control rate whose period no clock can count (1e-300 Hz: 1e300 s): after its first step the
// demonstration waits out the period, here until the interrupt, instead of running the next
// steps at once.
TEST_F(KorvathHandBrellum, DemoWaitsOutAPeriodBeyondTheClock) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  logs.clear();
  const int before = commands_sent(hand);
  std::thread stopper([&] {
    // Waits for the first step's commands (each count takes one command id itself).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int last = before; std::chrono::steady_clock::now() < deadline;) {
      const int count = commands_sent(hand);
      if (count > last + 1) break;
      last = count;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A demonstration that does not wait runs ten steps well within this time.
    (void)logs.wait_for(line("INFO", "步骤 10:"), std::chrono::milliseconds(300));
    hand.interrupt_demo();
  });
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 3600.0, 1e-300);
  stopper.join();
  EXPECT_TRUE(logs.contains(line("INFO", "用户中断演示")));
  const auto messages = logs.messages(kLogger);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "关节导纳控制演示结束，共执行 1 步");
}

TEST_F(KorvathHandBrellum, DemoDurationBoundsTheLoop) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  const auto start = std::chrono::steady_clock::now();
  hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 0.3, 20.0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10));
  const auto messages = logs.messages(kLogger);
  int steps = -1;
  ASSERT_EQ(std::sscanf(messages.back().c_str(), "关节导纳控制演示结束，共执行 %d 步", &steps), 1);
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 7);  // at most one step per 50 ms period
}

// A stop that concerns the demonstrated finger ends the demonstration's pause between two steps
// at once, not at the end of its period: at 0.02 Hz the demonstration pauses 50 s after its first
// step; each stop comes once that step was sent, and the demonstration returns within 2 s (plus
// what the load took meanwhile) with its stop line. A demonstration that the stop did not wake is
// interrupted, so that the test ends.
TEST_F(KorvathHandBrellum, AStopEndsADemonstrationsPauseAtOnce) {
  struct Stop {
    const char* name;
    std::function<void(KorvathHand&)> stop;
  };
  const Stop stops[] = {
      {"emergency_stop", [](KorvathHand& hand) { hand.emergency_stop(); }},
      {"enable_hand(false)", [](KorvathHand& hand) { hand.enable_hand(false); }},
      {"enable_finger(INDEX, false)", [](KorvathHand& hand) { hand.enable_finger(FingerType::INDEX, false); }},
      {"disconnect", [](KorvathHand& hand) { hand.disconnect(); }},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    SimulatedKorvathHand hand;
    connect_and_enable(hand);
    hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
    logs.clear();
    std::promise<void> returned;
    std::thread demo([&] {
      hand.joint_admittance_control_demo(FingerType::INDEX, "Touch01", 600.0, 0.02);
      returned.set_value();
    });
    // The first step's last line: its command went out, the pause follows.
    ASSERT_TRUE(logs.wait_for(line("INFO", "  外力: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0]"), std::chrono::seconds(30)));
    const hand::testing::StallMeter meter;
    const auto stopped = std::chrono::steady_clock::now();
    s.stop(hand);
    auto done = returned.get_future();
    bool woken = false;
    while (!(woken = done.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) &&
           std::chrono::steady_clock::now() - stopped < meter.limit(std::chrono::seconds(2), stopped)) {
    }
    if (!woken) hand.interrupt_demo();
    demo.join();
    EXPECT_TRUE(woken) << "the demonstration slept on after the stop";
    EXPECT_TRUE(logs.contains(line("INFO", "演示因停止而中止")));
    EXPECT_TRUE(logs.contains(line("INFO", "关节导纳控制演示结束，共执行 1 步")));
  }
}

// ------------------------------------------------------------------------------------------
// The demonstration program, run as a child process

#ifdef KORVATH_ADMITTANCE_DEMO
struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun run_program(const std::string& command) {
  ProgramRun run;
  run.status = hand::testing::run_command(command + " 2>&1", run.output);
  return run;
}

// A run of the demonstration program for 120 s, its standard output and error read through one
// pipe as they come. Once `trigger` has been printed, `signal_number` is sent, and again every
// 200 ms like a user would, until the program ends (or kRunLimit has passed: it is then killed).
struct InterruptedRun {
  bool signalled = false;
  bool exited = false;
  int status = 0;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

// Short of the 120 s that a demonstration which missed its stop runs; far beyond the time a loaded
// machine takes to start, stop and end the program (48 s seen for one that only prints its usage,
// under ASan with four copies beside four busy loops).
constexpr auto kRunLimit = std::chrono::seconds(110);

InterruptedRun run_and_interrupt(const std::string& trigger, int signal_number = SIGINT) {
  InterruptedRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execl(KORVATH_ADMITTANCE_DEMO, KORVATH_ADMITTANCE_DEMO, "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto start = std::chrono::steady_clock::now();
  auto next_signal = start;
  const auto drain = [&] {
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
      run.output.append(buffer, static_cast<std::size_t>(n));
  };
  while (std::chrono::steady_clock::now() - start < kRunLimit) {
    drain();
    if (waitpid(pid, &run.status, WNOHANG) == pid) {
      run.exited = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if ((run.signalled || run.output.find(trigger) != std::string::npos) && now >= next_signal) {
      kill(pid, signal_number);
      run.signalled = true;
      next_signal = now + std::chrono::milliseconds(200);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.took = std::chrono::steady_clock::now() - start;
  if (!run.exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &run.status, 0);
  }
  drain();
  close(fds[0]);
  return run;
}

// The final angles [deg] that the demonstration prints for `finger`, checked to lie within the
// ranges that the admittance steps command (printed with three decimals).
std::array<double, 3> final_angles_within_range(const ProgramRun& run, const std::string& finger) {
  const std::string prefix = "final angles of " + finger + ": [";
  std::array<double, 3> angles{};
  const auto at = run.output.find(prefix);
  EXPECT_NE(at, std::string::npos) << run.output;
  if (at == std::string::npos) return angles;
  EXPECT_EQ(std::sscanf(run.output.c_str() + at + prefix.size(), "%lf, %lf, %lf]", &angles[0], &angles[1], &angles[2]),
            3);
  const auto bounds = commanded_joint_limits_deg();
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_GE(angles[k], bounds[k].first - 1e-3) << finger << " joint " << k + 1;
    EXPECT_LE(angles[k], bounds[k].second + 1e-3) << finger << " joint " << k + 1;
  }
  return angles;
}

TEST(KorvathHandBrellumProgram, RunsForItsDuration) {
  const ProgramRun run = run_program(std::string(KORVATH_ADMITTANCE_DEMO) + " 0.4 50 middle");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  EXPECT_NE(run.output.find("开始关节导纳控制演示 - 手指: middle, 传感器: Touch01"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("持续时间: 0.4秒, 控制频率: 50.0Hz"), std::string::npos);
  // At most one step per 20 ms period of the 0.4 s, at least one; how many a loaded machine fits
  // in is its own affair, but every tenth is reported.
  const auto closing = run.output.find("关节导纳控制演示结束，共执行 ");
  ASSERT_NE(closing, std::string::npos) << run.output;
  int steps = -1;
  ASSERT_EQ(std::sscanf(run.output.c_str() + closing, "关节导纳控制演示结束，共执行 %d 步", &steps), 1);
  EXPECT_GE(steps, 1);
  EXPECT_LE(steps, 21);
  EXPECT_EQ(run.output.find("步骤 10:") != std::string::npos, steps >= 10) << steps << " steps: " << run.output;
  // The demonstration's gains ask for far more than the finger can take: its first steps are
  // clipped to the joint ranges, and the final angles lie within them.
  final_angles_within_range(run, "middle");
  EXPECT_NE(run.output.find("的导纳控制命令超出关节限位，已限制: "), std::string::npos);
}

// The index finger presses into the virtual wall until it reaches its band of contact force: it
// flexes joint 3 within its range (it ended stretched at [0, 179.9, 0] with joint 3 clipped to
// the kinematic table's range, which counts flexion negative) and only its first steps ask for
// more than the finger can take (every step did).
TEST(KorvathHandBrellumProgram, DemonstrationFlexesTheIndexFingerWithinRange) {
  const ProgramRun run = run_program(std::string(KORVATH_ADMITTANCE_DEMO) + " 1 50 index");
  ASSERT_TRUE(WIFEXITED(run.status));
  ASSERT_EQ(WEXITSTATUS(run.status), 0) << run.output;
  const std::array<double, 3> angles = final_angles_within_range(run, "index");
  const auto bounds = commanded_joint_limits_deg();
  EXPECT_GT(angles[2], 1.0) << "joint 3 does not flex";
  EXPECT_LT(angles[1], bounds[1].second - 1.0) << "joint 2 ends at its limit";
  int steps = -1;
  const auto closing = run.output.find("关节导纳控制演示结束，共执行 ");
  ASSERT_NE(closing, std::string::npos) << run.output;
  ASSERT_EQ(std::sscanf(run.output.c_str() + closing, "关节导纳控制演示结束，共执行 %d 步", &steps), 1);
  EXPECT_GE(steps, 10);
  int clipped = 0;
  const std::string clip_line = "手指 index 的导纳控制命令超出关节限位，已限制: ";
  for (auto at = run.output.find(clip_line); at != std::string::npos; at = run.output.find(clip_line, at + 1)) {
    ++clipped;
  }
  EXPECT_LE(clipped, steps / 2) << run.output;
}

// Every stop signal (Ctrl-C, SIGTERM, a closed terminal, Ctrl-\\) interrupts the demonstration,
// which disables the hand and ends with 128 + the signal's number (SIGHUP and SIGQUIT used to
// end the program by the signal, with the hand's fingers enabled).
TEST(KorvathHandBrellumProgram, AStopSignalEndsTheDemonstrationAtOnce) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    // Interrupted once the demonstration runs: its opening line has been printed.
    const InterruptedRun run = run_and_interrupt("开始关节导纳控制演示 - 手指: index", signal_number);
    ASSERT_TRUE(run.signalled) << run.output;
    ASSERT_TRUE(run.exited) << "the program ran on after the signal: " << run.output;
    ASSERT_TRUE(WIFEXITED(run.status)) << "ended by signal " << WTERMSIG(run.status) << ": " << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 128 + signal_number) << run.output;  // as a shell reports it
    const auto interrupted = run.output.find("用户中断演示");
    ASSERT_NE(interrupted, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("关节导纳控制演示结束，共执行 ", interrupted), std::string::npos);
    EXPECT_NE(run.output.find("final angles of index: ["), std::string::npos);
    EXPECT_LT(run.took, kRunLimit) << "the demonstration lasts 120 s";
  }
}

TEST(KorvathHandBrellumProgram, RefusesBadArguments) {
  const ProgramRun run = run_program(std::string(KORVATH_ADMITTANCE_DEMO) + " 1 50 pinky");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 2);
  EXPECT_NE(run.output.find("usage: "), std::string::npos);
}
#endif

#ifdef KORVATH_ADMITTANCE_DEMO
// A Ctrl-C that comes while the hand is still being set up, before the demonstration runs, must
// not be lost: the program ends soon, and does not run on for its whole duration.
TEST(KorvathHandBrellumProgram, EarlyInterruptIsNotLost) {
  // The hand is built after the program has taken over SIGINT; its set-up follows.
  const InterruptedRun run = run_and_interrupt("KorvathHand right initialized");
  ASSERT_TRUE(run.exited) << "the program ran on after SIGINT: " << run.output;
  EXPECT_TRUE(run.signalled);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 130) << run.output;
  EXPECT_LT(run.took, kRunLimit);
  // Either the signal came before the demonstration, which was then skipped, or the demonstration
  // that had begun was interrupted.
  EXPECT_TRUE(run.output.find("interrupted before the demonstration started") != std::string::npos ||
              run.output.find("用户中断演示") != std::string::npos)
      << run.output;
}
#endif

}  // namespace
}  // namespace korvath_brellum_test
