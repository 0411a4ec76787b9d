// VeltraHand against the simulated motor bus on a pseudo-terminal: connection state, zero
// reset, gestures, interpolation, moving a finger to a planar position, and destroying a hand
// whose response callback uses it. Part of the test program test_wembric.

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>

#include "tests/veltrahand/wembric_test_util.hpp"
#include "tests/support/stall_meter.hpp"

namespace {

using namespace wembric_test;

// =============================================================================================
// Connection state, zero reset, gestures and interpolation on the simulated bus
// =============================================================================================

TEST_F(SimHand, ConnectionStateFollowsTheSerialPort) {
  start();
  EXPECT_TRUE(hand_->is_connected());
  hand_->disconnect();
  EXPECT_FALSE(hand_->is_connected());
  EXPECT_FALSE(hand_->connected());
  EXPECT_EQ(error_of<std::runtime_error>([&] { hand_->hand_reset_zero(); }), "未连接到手部硬件");
  ASSERT_TRUE(hand_->connect());
  EXPECT_TRUE(hand_->is_connected());
}

TEST_F(SimHand, ZeroResetOfTheWholeHandOrOneJoint) {
  start();
  hand::testing::LogCapture logs;
  auto zero_frames = [&] {
    std::vector<int> devices;
    for (const auto& f : frames_until_sentinel()) {
      if (is_standard(f) && can_id(f) == 0xA0 && f[9] == 3) devices.push_back(f[8]);
    }
    return devices;
  };
  auto wembric_lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.logger == kLogger) out.push_back(r.level + " - " + r.message);
    }
    logs.clear();
    return out;
  };
  EXPECT_TRUE(hand_->hand_reset_zero());
  EXPECT_THAT(zero_frames(), ElementsAre(255));
  EXPECT_THAT(wembric_lines(), ElementsAre("INFO - 开始重置所有关节零点 - 手型: VeltraHand, 侧边: right",
                                           "INFO - 所有关节零点重置完成"));

  set_motor(1, 12.5);
  EXPECT_TRUE(hand_->hand_reset_zero(FingerType::THUMB, JointType::JOINT_1));
  EXPECT_THAT(zero_frames(), ElementsAre(1));
  EXPECT_THAT(wembric_lines(),
              ElementsAre("INFO - 重置指定关节零点 - 手指: thumb, 关节: MCP_1", "DEBUG - 关节 thumb.MCP_1 -> 电机ID: 1",
                          "INFO - 关节 thumb.MCP_1 零点重置完成"));
  EXPECT_EQ(bus_->motor(1).angle_deg, 0.0);  // the simulated motor took its angle as zero

  EXPECT_FALSE(hand_->hand_reset_zero(FingerType::INDEX, JointType::JOINT_4));
  EXPECT_THAT(wembric_lines(), ElementsAre("INFO - 重置指定关节零点 - 手指: index, 关节: DIP",
                                           "ERROR - 无效的关节组合: index.DIP - 无效的手指和关节组合: index, DIP"));
  // Only one of finger and joint: refused, nothing reset.
  EXPECT_FALSE(hand_->hand_reset_zero(FingerType::THUMB));
  EXPECT_FALSE(hand_->hand_reset_zero(std::nullopt, JointType::JOINT_2));
  EXPECT_THAT(wembric_lines(), ElementsAre("ERROR - 重置关节零点需要同时指定手指和关节 - 手指: thumb, 关节: None",
                                           "ERROR - 重置关节零点需要同时指定手指和关节 - 手指: None, 关节: MCP_2"));
  EXPECT_TRUE(zero_frames().empty());

  // On a 16-joint left hand the side shows as "left" and (THUMB, JOINT_1) is motor 16.
  start(HandType::VELTRA_16, HandSide::LEFT);
  EXPECT_TRUE(hand_->hand_reset_zero(FingerType::THUMB, JointType::JOINT_1));
  EXPECT_TRUE(hand_->hand_reset_zero());
  EXPECT_THAT(zero_frames(), ElementsAre(16, 255));
  EXPECT_TRUE(logs.contains("hand.veltrahand.wembric - INFO - 开始重置所有关节零点 - 手型: VeltraHand16, 侧边: left"));
}

/// A hand that believes it is connected and whose zero-point command fails: the failure paths
/// of the zero reset, reached through the object.
class FailingZeroHand : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  bool is_connected() const override { return true; }
  std::string config_update_fin_zero(std::optional<std::int64_t> device_id,
                                     hand::veltrahand::motor::ResponseCallback) override {
    throw std::runtime_error(fmt::format("boom {}", device_id.value_or(-1)));
  }
};

TEST(WembricZeroReset, FailuresAreLoggedAndGiveFalse) {
  hand::testing::LogCapture logs;
  FailingZeroHand hand(HandType::VELTRA, HandSide::LEFT);
  EXPECT_FALSE(hand.hand_reset_zero(FingerType::RING, JointType::JOINT_2));
  EXPECT_FALSE(hand.hand_reset_zero());
  EXPECT_THAT(logs.messages(kLogger),
              ElementsAre("重置指定关节零点 - 手指: ring, 关节: MCP_2", "关节 ring.MCP_2 -> 电机ID: 11",
                          "重置关节 ring.MCP_2 失败: boom 11", "开始重置所有关节零点 - 手型: VeltraHand, 侧边: left",
                          "手部回零失败: boom 255"));
}

TEST_F(SimHand, GestureOnlyWaits) {
  start();
  const hand::testing::StallMeter meter;
  const auto begin = Clock::now();
  hand_->perform_gesture(GestureType::OPEN_HAND, 0.5, 0.2);
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, meter.limit(5s, begin));
  EXPECT_THAT(hand_->pauses, ElementsAre(0.2));
  EXPECT_TRUE(frames_until_sentinel().empty());
  // Pauses the clock cannot take are refused before any pause (an infinite or huge duration
  // cannot be converted to the clock's ticks).
  hand_->pauses.clear();
  for (const double duration : {-1.0, static_cast<double>(NAN), static_cast<double>(INFINITY), 1e300, 1e10}) {
    EXPECT_THROW(hand_->perform_gesture(GestureType::POINT, 0.5, duration), std::invalid_argument) << duration;
  }
  EXPECT_TRUE(hand_->pauses.empty());
}

TEST_F(SimHand, InterpolationFromScriptedStartAngles) {
  start();
  const Key thumb{FingerType::THUMB, JointType::JOINT_1};  // motor 1, opposite sign
  const Key index{FingerType::INDEX, JointType::JOINT_1};  // motor 4, same sign
  hand_->readings = std::map<Key, std::optional<double>>{{thumb, 0.1}, {index, -0.2}};
  // steps 3: start, middle, target; joints in the map's order; default speed 0.85.
  hand_->interpolate_to_position({{thumb, 0.5}, {index, 0.4}}, 3, 0.0);
  EXPECT_THAT(angle_commands(),
              ElementsAre(AngleCommand{1, raw_of(0.1, false), 27852}, AngleCommand{4, raw_of(-0.2, true), 27852},
                          AngleCommand{1, raw_of(0.1 + (0.5 - 0.1) * 0.5, false), 27852},
                          AngleCommand{4, raw_of(-0.2 + (0.4 + 0.2) * 0.5, true), 27852},
                          AngleCommand{1, raw_of(0.5, false), 27852}, AngleCommand{4, raw_of(0.4, true), 27852}));
  EXPECT_THAT(hand_->pauses, ElementsAre(0.0, 0.0, 0.0));
  EXPECT_THAT(hand_->reads, ElementsAre(thumb, index));

  struct Case {
    int steps;
    std::vector<AngleCommand> commands;
    std::size_t pauses;
  };
  const std::vector<Case> table{
      {2, {{1, raw_of(0.1, false), 27852}, {1, raw_of(0.5, false), 27852}}, 2},
      {1, {{1, raw_of(0.5, false), 27852}}, 1},  // one step: straight to the target
      {0, {}, 0},                                // reads only
      {-3, {}, 0},
  };
  for (const auto& c : table) {
    hand_->reads.clear();
    hand_->pauses.clear();
    hand_->interpolate_to_position({{thumb, 0.5}}, c.steps, 0.001);
    EXPECT_EQ(angle_commands(), c.commands) << "steps " << c.steps;
    EXPECT_EQ(hand_->pauses.size(), c.pauses) << "steps " << c.steps;
    EXPECT_THAT(hand_->reads, ElementsAre(thumb)) << "steps " << c.steps;
  }

  // A start angle that could not be read: every angle is read, then nothing moves.
  hand_->reads.clear();
  hand_->pauses.clear();
  const Key ring{FingerType::RING, JointType::JOINT_3};
  EXPECT_EQ(error_of<hand::core::TypeError>([&] {
              hand_->interpolate_to_position({{thumb, 0.5}, {ring, 0.2}, {index, 0.1}}, 5, 0.0);
            }),
            "无法读取关节 ring.PIP 的当前角度");
  EXPECT_THAT(hand_->reads, ElementsAre(thumb, ring, index));
  EXPECT_TRUE(angle_commands().empty());
  EXPECT_TRUE(hand_->pauses.empty());
  // With steps <= 0 the call only reads the start angles: one that could not be read is no
  // failure then.
  for (const int steps : {0, -3}) {
    hand_->reads.clear();
    EXPECT_NO_THROW(hand_->interpolate_to_position({{thumb, 0.5}, {ring, 0.2}}, steps, 0.0)) << "steps " << steps;
    EXPECT_THAT(hand_->reads, ElementsAre(thumb, ring)) << "steps " << steps;
    EXPECT_TRUE(angle_commands().empty()) << "steps " << steps;
    EXPECT_TRUE(hand_->pauses.empty()) << "steps " << steps;
  }

  // An empty target map reads and commands nothing but still paces its steps.
  hand_->reads.clear();
  hand_->interpolate_to_position({}, 50, 0.0);
  EXPECT_EQ(hand_->pauses.size(), 50u);
  EXPECT_TRUE(hand_->reads.empty());
  EXPECT_TRUE(frames_until_sentinel().empty());

  // A pause the clock cannot take is refused before anything is read.
  hand_->reads.clear();
  hand_->pauses.clear();
  for (const double delay : {-0.01, static_cast<double>(INFINITY), 1e300}) {
    EXPECT_THROW(hand_->interpolate_to_position({{thumb, 0.5}}, 3, delay), std::invalid_argument) << delay;
  }
  EXPECT_TRUE(hand_->reads.empty());
  EXPECT_TRUE(hand_->pauses.empty());
  // A joint the hand lacks.
  EXPECT_THROW(hand_->interpolate_to_position({{{FingerType::THUMB, JointType::JOINT_4}, 0.5}}, 3, 0.0),
               std::invalid_argument);
  EXPECT_TRUE(angle_commands().empty());
}

TEST_F(SimHand, InterpolationFromTheAnglesReadOnTheBus) {
  for (const auto& [type, side] :
       {std::pair{HandType::VELTRA, HandSide::LEFT}, std::pair{HandType::VELTRA_16, HandSide::RIGHT}}) {
    start(type, side);  // the start angles are read by the hand itself, on the bus
    const bool v16 = type == HandType::VELTRA_16;
    const Key thumb{FingerType::THUMB, JointType::JOINT_1};
    const Key middle{FingerType::MIDDLE, JointType::JOINT_2};  // motor 8, opposite sign on both
    const int thumb_motor = v16 ? 16 : 1;
    const bool thumb_same = false;  // left 15: base table false; right 16: false
    set_motor(thumb_motor, 10.0);
    set_motor(8, -30.0);
    hand_->interpolate_to_position({{thumb, 0.3}, {middle, 0.6}}, 4, 0.0);
    const double thumb_start = (thumb_same ? 10.0 : -10.0) * (kPi / 180.0);
    const double middle_start = 30.0 * (kPi / 180.0);
    std::vector<AngleCommand> expected;
    for (int k = 0; k < 4; ++k) {
      const double t = k / 3.0;
      expected.push_back({thumb_motor, raw_of(thumb_start + (0.3 - thumb_start) * t, thumb_same), 27852});
      expected.push_back({8, raw_of(middle_start + (0.6 - middle_start) * t, false), 27852});
    }
    EXPECT_EQ(angle_commands(), expected);
    // The motors stand at the targets, and read back as the targets.
    const auto thumb_now = hand_->get_joint_angle(thumb.first, thumb.second, true, 2.0);
    ASSERT_TRUE(thumb_now.has_value());
    EXPECT_NEAR(*thumb_now, 0.3, kPi / 180 / 128);
    // A silent motor: the start angle is missing and nothing moves.
    bus_->set_silent(8, true);
    EXPECT_THROW(hand_->interpolate_to_position({{thumb, 0.0}, {middle, 0.0}}, 4, 0.0), hand::core::TypeError);
    EXPECT_TRUE(angle_commands().empty());
  }
}

TEST_F(SimHand, InterpolationStartsWhereTheJointStandsNotFromAnEarlierReply) {
  start();
  const Key index{FingerType::INDEX, JointType::JOINT_1};  // motor 4, same sign
  // A queued read that gave up before its reply came (budget 0): the reply of the motor at
  // 0 degrees stays on the response queue, where nothing tells it apart from a fresh one.
  EXPECT_FALSE(hand_->get_joint_angle(index.first, index.second, false, 0.0).has_value());
  const auto deadline = Clock::now() + 10s;
  while (hand_->get_queue_status().at("response_queue_size").get<int>() < 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(hand_->get_queue_status().at("response_queue_size").get<int>(), 1);
  // The joint moves on to 40 degrees.
  hand_->set_joint_angle(index.first, index.second, rad(40.0));
  (void)frames_until_sentinel();
  const double standing = bus_->motor(4).angle_deg;
  ASSERT_NEAR(standing, 40.0, 1.0 / 128);

  hand_->interpolate_to_position({{index, rad(20.0)}}, 3, 0.0);
  const double from = rad(standing);
  const double to = rad(20.0);
  EXPECT_THAT(angle_commands(), ElementsAre(AngleCommand{4, raw_of(from, true), 27852},
                                            AngleCommand{4, raw_of(from + (to - from) * 0.5, true), 27852},
                                            AngleCommand{4, raw_of(to, true), 27852}));
}

TEST_F(SimHand, InterpolationStartsWhereTheLastCommandLeftTheJointBehindQueuedReads) {
  // Enable, queued reads of the finger, a move to 40 degrees, then an interpolation to 20
  // degrees, one call after another: the replies to the queued reads come while the start
  // angle is being read, and the start angle must be the one read after the move.
  start();
  const Key index{FingerType::INDEX, JointType::JOINT_1};  // motor 4, same sign
  for (const double interval : {0.1, 0.25}) {
    SCOPED_TRACE(interval);
    hand_.reset();
    set_motor(4, 0.0);
    hand_ = std::make_unique<ScriptedHand>(HandType::VELTRA, HandSide::RIGHT, bus_->device_path(), 230400, interval);
    ASSERT_TRUE(hand_->connect());
    hand_->enable_all_motors();
    (void)frames_until_sentinel();
    hand_->enable_all_motors();  // the reads queue behind it
    (void)hand_->get_current_angles(FingerType::INDEX);
    hand_->set_joint_angle(index.first, index.second, rad(40.0));
    hand_->interpolate_to_position({{index, rad(20.0)}}, 3, 0.0);
    const int moved = raw_of(rad(40.0), true);
    const double from = rad(moved / 128.0);  // where the move left the motor
    const double to = rad(20.0);
    EXPECT_THAT(angle_commands(), ElementsAre(AngleCommand{4, moved, 27852}, AngleCommand{4, raw_of(from, true), 27852},
                                              AngleCommand{4, raw_of(from + (to - from) * 0.5, true), 27852},
                                              AngleCommand{4, raw_of(to, true), 27852}));
  }
}

TEST_F(SimHand, InterpolationReadsItsStartAnglesBehindASlowQueue) {
  start();
  // A send interval longer than a reply's round trip: each start-angle request waits for the
  // frames queued before it, and for the pause after each of them.
  constexpr double kInterval = 0.25;
  hand_.reset();
  hand_ = std::make_unique<ScriptedHand>(HandType::VELTRA, HandSide::RIGHT, bus_->device_path(), 230400, kInterval);
  ASSERT_TRUE(hand_->connect());
  const Key thumb{FingerType::THUMB, JointType::JOINT_1};  // motor 1, opposite sign
  const Key index{FingerType::INDEX, JointType::JOINT_1};  // motor 4, same sign
  set_motor(1, 10.0);
  set_motor(4, -20.0);
  // A start-angle read's budget is the 0.2 s round trip counted from the moment its request
  // goes out. The first request goes out after both jog frames and the pause after each:
  // not before 2 x 0.25 s after the first jog was queued, so a read that comes back empty
  // has waited at least until 0.7 s after that. (A budget counted from the call gives up
  // before the request is even written.) A reply later than 0.2 s, which a loaded machine
  // may cause, leaves the motion unmoved; the attempt is counted and made again, and at least
  // one of them must read both angles.
  const auto earliest_give_up =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2 * kInterval + 0.2 - 0.005));
  constexpr int kAttempts = 5;
  int empty = 0;
  std::vector<AngleCommand> moved;
  for (int attempt = 0; attempt < kAttempts && moved.empty(); ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    hand_->live_reads.clear();
    const auto queued = Clock::now();
    hand_->jog_joint(FingerType::LITTLE, JointType::JOINT_2, 0);  // two frames queued ahead
    hand_->jog_joint(FingerType::LITTLE, JointType::JOINT_2, 0);
    const std::string error = error_of<hand::core::TypeError>([&] {
      hand_->interpolate_to_position({{thumb, 0.0}, {index, 0.0}}, 2, 0.0);
    });
    const std::vector<AngleCommand> commands = angle_commands();
    ASSERT_EQ(hand_->live_reads.size(), 2u);
    if (error.empty()) {
      moved = commands;
      continue;
    }
    ++empty;
    EXPECT_THAT(error, ::testing::AnyOf("无法读取关节 thumb.MCP_1 的当前角度", "无法读取关节 index.MCP_1 的当前角度"));
    EXPECT_THAT(commands, ElementsAre()) << "a start angle was missing, yet joints moved";
    for (const auto& read : hand_->live_reads) {
      if (!read.answered) {
        EXPECT_GE(read.returned - queued, earliest_give_up) << "a read gave up before its request could go out";
      }
    }
  }
  EXPECT_THAT(moved, ElementsAre(AngleCommand{1, raw_of(rad(-10.0), false), 27852},
                                 AngleCommand{4, raw_of(rad(-20.0), true), 27852},
                                 AngleCommand{1, raw_of(0.0, false), 27852}, AngleCommand{4, raw_of(0.0, true), 27852}))
      << empty << " of " << kAttempts << " attempts read no start angle";
}

TEST_F(SimHand, FingerToPlanarPosition) {
  start();
  hand_->move_finger_to_position(FingerType::INDEX, 60, 30);
  const auto commands = angle_commands();
  ASSERT_EQ(commands.size(), 3u);
  const std::vector<bool> same{true, false, true};
  std::vector<double> joint_angles;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(commands[i].motor, 4 + static_cast<int>(i));
    EXPECT_EQ(commands[i].raw_speed, 16384);
    const double motor_rad = commands[i].raw_angle / 128.0 * (kPi / 180);
    joint_angles.push_back(same[i] ? motor_rad : -motor_rad);
  }
  // The commanded angles (to the motors' 1/128 degree) put the fingertip at the target.
  const auto [x, y] = planar_fk({35, 30, 25}, joint_angles);
  EXPECT_NEAR(x, 60.0, 0.05);
  EXPECT_NEAR(y, 30.0, 0.05);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { hand_->move_finger_to_position(FingerType::INDEX, 200, 0); }),
            "目标位置超出可达范围");
  EXPECT_TRUE(frames_until_sentinel().empty());
  // Forward kinematics from the angles read back on the bus.
  hand_->live_timeout = 2.0;
  const auto [fx, fy] = hand_->forward_kinematics(FingerType::INDEX);
  EXPECT_NEAR(fx, 60.0, 0.05);
  EXPECT_NEAR(fy, 30.0, 0.05);
}

// =============================================================================================
// Stops end the multi-step motions running at that moment
// =============================================================================================

using Frame = std::vector<std::uint8_t>;

inline bool is_stop_broadcast(const Frame& f) { return f[0] == 0x55 && f[1] == 0xB1 && f[2] == 2; }
inline bool is_enable_all(const Frame& f, bool enable) {
  return is_standard(f) && can_id(f) == 0xB1 && f[8] == 0xFF && f[9] == (enable ? 1 : 0);
}
inline bool is_motor_disable(const Frame& f, int motor) {
  return is_standard(f) && can_id(f) == static_cast<std::uint32_t>(motor) && f[14] == 2;
}

/// The frames the bus has received so far.
inline std::vector<Frame> wire(const MotorBus& bus) {
  std::vector<Frame> out;
  for (const auto& frame : bus.frames_received()) out.push_back(frame.bytes);
  return out;
}

inline std::size_t count_angle_frames(const std::vector<Frame>& frames) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return angle_command(f).has_value(); }));
}

// The filed case: an interpolation of INDEX JOINT_2 (motor 5), 50 steps of 10 ms, and a stop
// while it runs, followed 150 ms later (or as soon as the motion has ended) by a plain
// re-enable. A stop of everything or of the joint's motor ends the call early with one log
// line; none of its angle frames follows the stop's frame on the wire (steps still queued are
// dropped unsent), and the re-enable moves nothing. Disabling another finger's motor does not
// end it. A disconnect ends it as well: the call returns instead of failing at its next step.
TEST_F(SimHand, AStopEndsARunningInterpolation) {
  const Key index2{FingerType::INDEX, JointType::JOINT_2};  // motor 5
  const std::string ended = "hand.veltrahand.wembric - WARNING - 插值运动因停止而中止";
  struct Case {
    const char* name;
    std::size_t steps_before;  // angle frames on the wire when the stop comes
    std::function<void(VeltraHand&)> stop;
    std::function<bool(const Frame&)> stop_frame;  // empty: the stop writes no frame
    bool ends;
  };
  const auto emergency_stop = [](VeltraHand& h) { h.emergency_stop(); };
  const std::vector<Case> cases{
      {"emergency stop after 8 steps", 8, emergency_stop, is_stop_broadcast, true},
      {"emergency stop after 18 steps", 18, emergency_stop, is_stop_broadcast, true},
      {"emergency stop after 28 steps", 28, emergency_stop, is_stop_broadcast, true},
      {"the hand disabled", 12, [](VeltraHand& h) { h.enable_all_motors(false); },
       [](const Frame& f) { return is_enable_all(f, false); }, true},
      {"the hand disabled by broadcast", 12, [](VeltraHand& h) { h.enable_all_motors_broadcast(false); },
       is_stop_broadcast, true},
      {"the joint's motor disabled", 12, [](VeltraHand& h) { h.enable_motor(5, false); },
       [](const Frame& f) { return is_motor_disable(f, 5); }, true},
      {"another finger's motor disabled", 12,
       [](VeltraHand& h) {
         h.enable_motors_broadcast({{1, false}});
       },
       [](const Frame& f) { return f[0] == 0x55 && f[1] == 0xB1 && f[2] == 2 && f[3] == 0; }, false},
      {"disconnect", 12, [](VeltraHand& h) { h.disconnect(); }, {}, true},
  };
  // The stop is meant to come while the motion runs. On a loaded machine the motion may have
  // ended before this thread got to the stop; such an attempt is counted and made again (up
  // to five times), and every case must meet a running motion at least once.
  constexpr int kAttempts = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int missed = 0;
    bool met = false;
    for (int attempt = 0; attempt < kAttempts && !met; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      start();
      // The start-angle read is not what this test is about: a late reply on a loaded
      // machine must not leave the motion unstarted.
      hand_->live_timeout = 10.0;
      set_motor(5, 0.0);
      hand::testing::LogCapture logs;
      std::string error;
      std::atomic<bool> returned{false};
      std::thread motion([&] {
        try {
          hand_->interpolate_to_position({{index2, 0.8}}, 50, 0.01);
        } catch (const std::exception& e) {
          error = e.what();
        }
        returned = true;
      });
      const auto deadline = Clock::now() + 10s;
      while (count_angle_frames(wire(*bus_)) < c.steps_before && Clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      const bool over_before = returned.load();  // the motion had ended before the stop
      c.stop(*hand_);
      // Its last pause had not begun once the stop was recorded: a later look at the stops
      // sees it.
      const bool running_after = hand_->pausing.load() < 50;
      // The re-enable comes once the motion has ended, at the latest 150 ms after the stop.
      if (c.ends) (void)logs.wait_for(ended, 150ms);
      if (!hand_->connected()) {
        ASSERT_TRUE(hand_->connect());
      }
      hand_->enable_all_motors();
      motion.join();
      const std::vector<Frame> frames = frames_until_sentinel();
      EXPECT_EQ(error, "");
      const std::vector<std::string> lines = logs.lines();
      const auto ended_lines = std::count(lines.begin(), lines.end(), ended);
      const std::size_t angles = count_angle_frames(frames);
      if (!c.ends || over_before) {
        // Nothing ended it: every step went out, and no line says otherwise.
        EXPECT_EQ(ended_lines, 0);
        EXPECT_EQ(angles, 50u);
      } else if (running_after) {
        // A stop recorded before the motion's last pause ends it (in that pause at the latest).
        EXPECT_EQ(ended_lines, 1);
        EXPECT_LE(angles, 50u);
      } else {
        // The motion ended while the stop was being given: either way is right, but the
        // line and the frames agree.
        EXPECT_LE(ended_lines, 1);
        if (ended_lines == 0) {
          EXPECT_EQ(angles, 50u);
        }
      }
      met = !c.ends || running_after;
      if (!met) ++missed;
      const auto after = [&](const std::function<bool(const Frame&)>& is_marker) {
        const auto marker = std::find_if(frames.rbegin(), frames.rend(), is_marker);
        EXPECT_NE(marker, frames.rend());
        return count_angle_frames(std::vector<Frame>(frames.rbegin(), marker));
      };
      if (ended_lines > 0) {
        if (c.stop_frame) {
          EXPECT_EQ(after(c.stop_frame), 0u) << "angle frames after the stop's frame";
        }
        EXPECT_EQ(after([](const Frame& f) { return is_enable_all(f, true); }), 0u) << "after the re-enable";
      }
      // The motor stands where the last angle frame it took left it.
      const auto last = std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) {
        const auto command = angle_command(f);
        return command && command->motor == 5;
      });
      ASSERT_NE(last, frames.rend());
      EXPECT_DOUBLE_EQ(bus_->motor(5).angle_deg, angle_command(*last)->raw_angle / 128.0);
    }
    EXPECT_TRUE(met) << "the stop came after the motion had ended in " << missed << " of " << kAttempts << " attempts";
  }
}

// An emergency stop during an interpolation of every joint of the hand at the driver's default
// send interval of 3 ms, over the serial line and over CAN FD (both backends): a step's 15 angle
// frames take 45 ms to send and the pause after it is 10 ms, so the steps pile up in the
// command queue, and the stop comes while many are queued. It goes ahead of them, and they are
// dropped unsent: no frame follows the stop's frame on the wire, and the call ends with its
// line. Steps were still queued when the stop came: of the frames the hand queued, more than a
// whole step did not go out before the stop's frame (the command being written at the stop
// accounts for one frame at most). The start angles are scripted: the reads are not what this
// test is about.
TEST_F(SimHand, AnEmergencyStopOvertakesTheQueuedStepsOfAnInterpolationOfEveryJoint) {
  const std::string ended = "hand.veltrahand.wembric - WARNING - 插值运动因停止而中止";
  constexpr int kSteps = 50;
  constexpr int kStepsBeforeStop = 12;  // queued when the stop is given
  const std::vector<std::pair<const char*, HandLine>> lines{
      {"serial line", {.send_interval = 0.003}},
      {"CAN FD, protocol backend", {.slcan_backend = "protocol", .send_interval = 0.003}},
      {"CAN FD, native backend", {.slcan_backend = "native", .send_interval = 0.003}},
  };
  // On a loaded machine the send thread may have caught up with the motion before this thread
  // got to the stop; such an attempt is counted and made again, and every line must meet queued
  // steps at least once.
  constexpr int kAttempts = 3;
  for (const auto& [name, line] : lines) {
    if (line.slcan_backend != nullptr && !hand::veltrahand::motor::tavisk_available()) {
      std::cout << "no CAN controller in this build: " << name << " is left out\n";
      continue;
    }
    SCOPED_TRACE(name);
    int missed = 0;
    bool met = false;
    for (int attempt = 0; attempt < kAttempts && !met; ++attempt) {
      SCOPED_TRACE("attempt " + std::to_string(attempt));
      start(HandType::VELTRA, HandSide::RIGHT, line);
      JointValueMap targets;
      std::map<Key, std::optional<double>> readings;
      for (const auto& [key, motor] : hand_->motor_map()) {
        targets.insert_or_assign(key, 0.5);
        readings[key] = 0.0;
      }
      const std::size_t joints = targets.size();
      ASSERT_EQ(joints, 15u);
      hand_->readings = readings;
      hand::testing::LogCapture logs;
      std::string error;
      std::thread motion([&] {
        try {
          hand_->interpolate_to_position(targets, kSteps, 0.01);
        } catch (const std::exception& e) {
          error = e.what();
        }
      });
      const auto deadline = Clock::now() + 10s;
      while (hand_->pausing.load() < kStepsBeforeStop && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      hand_->emergency_stop();
      // Its last pause had not begun once the stop was recorded: a later look at the stops
      // sees it.
      const bool running_after = hand_->pausing.load() < kSteps;
      motion.join();
      const std::vector<Frame> frames = frames_until_sentinel();
      EXPECT_EQ(error, "");
      ASSERT_EQ(std::count_if(frames.begin(), frames.end(), is_stop_broadcast), 1) << "the stop's frame on the wire";
      const auto stop_at = std::find_if(frames.begin(), frames.end(), is_stop_broadcast);
      std::string after;
      for (auto f = stop_at + 1; f != frames.end() && f != stop_at + 11; ++f) {
        after += "\n  " + hand::core::hex_dump(*f);
      }
      EXPECT_EQ(frames.end() - (stop_at + 1), 0) << "frames after the stop's frame, the first of them:" << after;
      // Every frame before the stop's is an angle frame of the interpolation; each pause
      // followed a queued step.
      const std::size_t before = count_angle_frames(std::vector<Frame>(frames.begin(), stop_at));
      EXPECT_EQ(before, static_cast<std::size_t>(stop_at - frames.begin()));
      const std::size_t queued = hand_->pauses.size() * joints;
      met = running_after && queued > before + joints;
      if (!met) ++missed;
      if (running_after) {
        EXPECT_THAT(logs.lines(), ::testing::Contains(ended).Times(1));
      }
      for (int id = 1; id <= 15; ++id) EXPECT_FALSE(bus_->motor(id).enabled) << id;
    }
    EXPECT_TRUE(met) << "no step was queued when the stop came in " << missed << " of " << kAttempts << " attempts";
  }
}

// A stop while an interpolation still reads its start angles ends it too: the motion begins
// with its call. The first start-angle read of INDEX JOINT_2 (motor 5) is held open (as a slow
// round trip would hold it); meanwhile the main thread stops the hand and enables every motor
// again, then the read goes on. No angle frame follows the re-enable on the wire, and the call
// logs its line once. (The gesture reads nothing and the planar move is one command per joint:
// the interpolation is the one motion of this hand that reads the hand first.)
TEST_F(SimHand, AStopDuringTheStartAngleReadsEndsAnInterpolation) {
  const Key index2{FingerType::INDEX, JointType::JOINT_2};
  const std::string ended = "hand.veltrahand.wembric - WARNING - 插值运动因停止而中止";
  const std::vector<std::pair<const char*, std::function<void(VeltraHand&)>>> stops{
      {"emergency stop", [](VeltraHand& h) { h.emergency_stop(); }},
      {"the hand disabled", [](VeltraHand& h) { h.enable_all_motors(false); }},
      {"the hand disabled by broadcast", [](VeltraHand& h) { h.enable_all_motors_broadcast(false); }},
      {"the joint's motor disabled", [](VeltraHand& h) { h.enable_motor(5, false); }},
      {"disconnect", [](VeltraHand& h) { h.disconnect(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    start();
    set_motor(5, 0.0);
    hand::testing::LogCapture logs;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    hand_->before_read = [&] {
      std::unique_lock lock(mutex);
      if (held) return;
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    };
    std::string error;
    std::thread motion([&] {
      try {
        hand_->interpolate_to_position({{index2, 0.8}}, 50, 0.01);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    bool reading = false;
    {
      std::unique_lock lock(mutex);
      reading = changed.wait_for(lock, 10s, [&] { return held; });
    }
    if (reading) {
      stop(*hand_);
      if (!hand_->connected()) {
        EXPECT_TRUE(hand_->connect());
      }
      hand_->enable_all_motors();
    }
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
    motion.join();
    ASSERT_TRUE(reading) << "the interpolation read no start angle";
    const std::vector<Frame> frames = frames_until_sentinel();
    EXPECT_EQ(error, "");
    const auto reenable =
        std::find_if(frames.rbegin(), frames.rend(), [](const Frame& f) { return is_enable_all(f, true); });
    ASSERT_NE(reenable, frames.rend());
    EXPECT_EQ(count_angle_frames(std::vector<Frame>(frames.rbegin(), reenable)), 0u) << "after the re-enable";
    EXPECT_THAT(logs.lines(), ::testing::Contains(ended).Times(1));
  }
}

// A gesture (a pause that moves nothing) ends at once at a stop of the hand or of any of its
// motors, and at a disconnect, with one log line.
TEST_F(SimHand, AStopEndsARunningGesture) {
  const std::string ended = "hand.veltrahand.wembric - WARNING - 手势因停止而中止";
  const std::vector<std::pair<const char*, std::function<void(VeltraHand&)>>> stops{
      {"emergency stop", [](VeltraHand& h) { h.emergency_stop(); }},
      {"the hand disabled", [](VeltraHand& h) { h.enable_all_motors(false); }},
      {"one motor disabled", [](VeltraHand& h) { h.enable_motor(9, false); }},
      {"disconnect", [](VeltraHand& h) { h.disconnect(); }},
  };
  start();
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    if (!hand_->connected()) {
      ASSERT_TRUE(hand_->connect());
    }
    hand::testing::LogCapture logs;
    hand_->pausing = 0;
    const hand::testing::StallMeter meter;
    const auto begin = Clock::now();
    std::thread gesture([&] { hand_->perform_gesture(GestureType::CLOSED_FIST, 0.5, 3.0); });
    const auto deadline = Clock::now() + 10s;
    while (hand_->pausing == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    stop(*hand_);
    gesture.join();
    EXPECT_LT(Clock::now() - begin, meter.limit(2s, begin));
    EXPECT_THAT(logs.lines(), ::testing::Contains(ended).Times(1));
  }
  // A stop before the gesture began does not end it.
  const auto begin = Clock::now();
  hand_->perform_gesture(GestureType::CLOSED_FIST, 0.5, 0.05);
  EXPECT_GE(Clock::now() - begin, 50ms);
}

// =============================================================================================
// Lifetime
// =============================================================================================

// Destroying a connected hand while one of its response callbacks runs on the receive thread
// and uses the hand (its motor mapping, its commands) waits the callback out before any member
// of the hand goes: every call the callback makes, 2 to 5 ms into it and on for 20 ms, sees the
// whole hand.
TEST(WembricLifetime, DestroyedWhileItsOwnCallbackUsesTheHand) {
  init_logging();
  MotorBus bus;
  for (const auto into : {2ms, 3ms, 4ms, 5ms}) {
    SCOPED_TRACE(into.count());
    auto hand = std::make_unique<VeltraHand>(HandType::VELTRA, HandSide::RIGHT, bus.device_path(), 230400, 0.0);
    ASSERT_TRUE(hand->connect());
    std::promise<void> entered;
    std::atomic<bool> first{true};
    int calls = 0;
    int wrong = 0;
    hand->add_response_callback(ResponseType::CONFIG_INFO_01_RESPONSE, [&, h = hand.get()](const Response&) {
      if (!first.exchange(false)) return;
      entered.set_value();
      for (const auto until = Clock::now() + 20ms; Clock::now() < until; ++calls) {
        if (h->get_motor_id(FingerType::INDEX, JointType::JOINT_2) != 5) ++wrong;
        try {
          h->set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 0.1);
        } catch (const std::runtime_error& e) {
          if (std::string(e.what()) != kNotConnected) ++wrong;
        }
      }
    });
    hand->config_get_info_01(1);
    ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(into);
    hand.reset();
    // The callback has returned: the destruction waited for it.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
