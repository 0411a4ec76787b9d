// Tests of KorvathHand: gestures, joint-space interpolation, the planar finger model and the
// joint and Cartesian admittance control steps.

#include "tests/korvathhand/brellum_test_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hand/core/errors.hpp"

namespace korvath_brellum_test {
namespace {

// ------------------------------------------------------------------------------------------
// Gestures, interpolation, planar model

TEST_F(KorvathHandBrellum, GestureTable) {
  SimulatedKorvathHand hand;
  struct Case {
    GestureType gesture;
    FingerType special;
    double special_angle;
    double other_angle;
  };
  for (const Case& c : {Case{GestureType::OPEN_HAND, FingerType::THUMB, 0.0, 0.0},
                        Case{GestureType::CLOSED_FIST, FingerType::THUMB, 10.0, 10.0},
                        Case{GestureType::POINT, FingerType::INDEX, 0.0, 20.0},
                        Case{GestureType::THUMBS_UP, FingerType::THUMB, 0.0, 10.0}}) {
    const auto map = hand._get_gesture_angles(c.gesture);
    ASSERT_EQ(map.size(), 15u);
    for (std::size_t k = 0; k < map.size(); ++k) {
      EXPECT_EQ(map[k].first.finger, hand::korvathhand::sarnoth::kAllFingers[k / 3]);
      EXPECT_EQ(map[k].first.joint, hand::korvathhand::sarnoth::kAllJoints[k % 3]);
      EXPECT_EQ(map[k].second, map[k].first.finger == c.special ? c.special_angle : c.other_angle);
    }
  }
  // Value 42 is no gesture: the angle table comes back empty, so `perform_gesture` has no target
  // to move towards.
  EXPECT_TRUE(hand._get_gesture_angles(static_cast<GestureType>(42)).empty());
  hand.perform_gesture(static_cast<GestureType>(42));  // nothing read, nothing sent
}

// In these command counts each broadcast carries one command per finger the target touches. Every
// delta also carries one extra command, even where nothing was sent (see the refused
// interpolations below), so that extra command comes from the counting and not from the move.
TEST_F(KorvathHandBrellum, PerformGestureMovesTheHand) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  const int before = commands_sent(hand);
  hand.perform_gesture(GestureType::POINT, 0.1, 0.0);  // 10 steps without waits
  // Eleven broadcasts (the start plus 10 steps), each with 5 commands because POINT sets all five
  // fingers, plus the counting's 1.
  EXPECT_EQ(commands_sent(hand), before + 11 * 5 + 1);
  // POINT leaves the index at 0 and every other finger at the table's 20.
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::INDEX), (Angles{0.0, 0.0, 0.0}));
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::LITTLE), (Angles{20.0, 20.0, 20.0}));
  // NaN and infinite delays are refused; the send count is checked only for the negative delay
  // below.
  EXPECT_THROW(hand.perform_gesture(GestureType::POINT, 0.5, std::nan("")), std::invalid_argument);
  EXPECT_THROW(hand.perform_gesture(GestureType::POINT, 0.5, INFINITY), std::invalid_argument);
  const int sent = commands_sent(hand);
  // A negative delay is refused too, but only at the first wait, after one broadcast of the full
  // 5-finger target.
  EXPECT_THROW(hand.perform_gesture(GestureType::OPEN_HAND, 0.5, -1.0), std::invalid_argument);
  EXPECT_EQ(commands_sent(hand), sent + 5 + 1);  // the first broadcast, then the wait fails
}

// The target sets only the ring finger's third joint, so each broadcast here is a single command:
// 4 steps give 5 broadcasts (steps 0 to 4), plus the counting's 1.
TEST_F(KorvathHandBrellum, InterpolationSteps) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  JointAngleMap target;
  hand::korvathhand::brellum::set_angle(target, {FingerType::RING, JointType::JOINT_3}, 10.0);
  int before = commands_sent(hand);
  hand.interpolate_to_position(target, 4, 0.0);
  EXPECT_EQ(commands_sent(hand), before + 5 + 1);
  EXPECT_EQ(hand.get_finger_angles_sync(FingerType::RING), (Angles{0.0, 0.0, 10.0}));
  // Tracked positions are finger-major: ring is finger 3 and joint 3 is index 2, so the slot is 3
  // * 3 + 2 = 11.
  EXPECT_EQ(hand.tracked_positions()[11], 10.0);

  before = commands_sent(hand);
  try {
    // Zero steps fails with `domain_error` before any broadcast, while a negative count just
    // returns; the single delta checked afterwards covers both calls.
    hand.interpolate_to_position(target, 0, 0.0);
    ADD_FAILURE();
  } catch (const std::domain_error& e) {
    EXPECT_STREQ(e.what(), "division by zero");
  }
  hand.interpolate_to_position(target, -3, 0.0);
  EXPECT_EQ(commands_sent(hand), before + 1);  // neither sent anything

  const auto start = std::chrono::steady_clock::now();
  // An empty target still sleeps each step: 5 x 0.02 s = 0.1 s at least.
  hand.interpolate_to_position({}, 5, 0.02);  // still waits steps x delay
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

  // An unknown reading of ring joint 3 makes the interpolation throw before its first broadcast:
  // the delta is only the counting's 1.
  hand.sim->simulate_joint_reading(3, 2, std::nullopt);
  before = commands_sent(hand);
  EXPECT_THROW(hand.interpolate_to_position(target, 2, 0.0), hand::core::TypeError);
  EXPECT_EQ(commands_sent(hand), before + 1);
}

// A delay that no sleep can take ends the interpolation at its first wait, after the first
// broadcast, like a negative one: a sleep counts at most 9.2e9 s (its nanoseconds in 64 bits).
// 1e300 s must not turn into no wait at all. The cases run in this order because a delay the
// check lets through would be slept.
TEST_F(KorvathHandBrellum, InterpolationRefusesDelaysNoSleepCanTake) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  JointAngleMap target;
  hand::korvathhand::brellum::set_angle(target, {FingerType::RING, JointType::JOINT_3}, 10.0);
  struct Case {
    double delay;
    const char* message;
  };
  // 9.3e9 s is just past the 9.2e9 s limit, while 1e300 would wrap if converted unchecked. NaN and
  // infinity are reported with the non-negative message rather than the size one.
  for (const Case& c :
       {Case{1e300, "sleep length is too large"}, Case{9.3e9, "sleep length is too large"},
        Case{-0.5, "sleep length must be non-negative"}, Case{std::nan(""), "sleep length must be non-negative"},
        Case{INFINITY, "sleep length must be non-negative"}}) {
    SCOPED_TRACE(c.delay);
    const int before = commands_sent(hand);
    try {
      hand.interpolate_to_position(target, 1, c.delay);
      FAIL() << "no exception";  // and no further case: the next one might be slept
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // One command for the single-joint first broadcast, then the refused wait, plus the counting's
    // 1.
    EXPECT_EQ(commands_sent(hand), before + 1 + 1);  // the first broadcast, then the wait fails
  }
}

TEST_F(KorvathHandBrellum, PlanarKinematics) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  struct Case {
    std::vector<double> angles;
    double x;
    double y;
  };
  // The three cases show the link lengths. Straight at 0 deg, the tip lies at x = 105. Joint 1 at
  // 90 turns it to y = 105. Joint 2 at 90 gives (40, 65), so the first link is 40 and the other
  // two together are 65.
  for (const Case& c : {Case{{0, 0, 0}, 105.0, 0.0}, Case{{90, 0, 0}, 0.0, 105.0}, Case{{0, 90, 0}, 40.0, 65.0}}) {
    hand.set_finger_angles(2, c.angles);
    const auto [x, y] = hand.forward_kinematics(FingerType::MIDDLE);
    EXPECT_NEAR(x, c.x, 1e-9);
    EXPECT_NEAR(y, c.y, 1e-9);
  }
  struct Ik {
    double x, y, j1;
  };
  // Only joint 1 depends on the target, as the direction of (x, y) in degrees: (-10, 0) gives 180
  // and (0, -10) gives -90. The origin gives 0, and (1000, 1000) gives 45 although it is far
  // beyond the 105 reach. Joints 2 and 3 always come back as 45 and 30.
  for (const Ik& c :
       {Ik{10, 0, 0.0}, Ik{0, 10, 90.0}, Ik{-10, 0, 180.0}, Ik{0, -10, -90.0}, Ik{0, 0, 0.0}, Ik{1000, 1000, 45.0}}) {
    const auto angles = hand.inverse_kinematics(FingerType::THUMB, c.x, c.y);
    ASSERT_EQ(angles.size(), 3u);
    EXPECT_EQ(angles[0].first, JointType::JOINT_1);
    EXPECT_DOUBLE_EQ(angles[0].second, c.j1);
    EXPECT_EQ(angles[1], std::make_pair(JointType::JOINT_2, 45.0));
    EXPECT_EQ(angles[2], std::make_pair(JointType::JOINT_3, 30.0));
  }
  // An enumerator value past the five fingers is refused with `out_of_range`.
  EXPECT_THROW(hand.inverse_kinematics(static_cast<FingerType>(9), 1, 1), std::out_of_range);

  int before = commands_sent(hand);
  // A single-finger target costs one command per broadcast, so the two broadcasts plus the
  // counting's 1 make 3.
  hand.move_finger_to_position(FingerType::INDEX, 0, 10, 0.03);  // one step: two broadcasts
  EXPECT_EQ(commands_sent(hand), before + 2 + 1);
  const auto index = hand.get_finger_angles_sync(FingerType::INDEX);
  // (0, 10) points straight along y, hence joint 1 at 90; joints 2 and 3 take inverse kinematics'
  // fixed 45 and 30.
  EXPECT_NEAR(*index[0], 90.0, 1e-9);
  EXPECT_EQ(index[1], 45.0);
  EXPECT_EQ(index[2], 30.0);
  before = commands_sent(hand);
  // 0.019 s ends in the same error type as zero interpolation steps, with nothing sent, whereas
  // 0.03 s gave one step.
  EXPECT_THROW(hand.move_finger_to_position(FingerType::INDEX, 0, 10, 0.019), std::domain_error);
  EXPECT_EQ(commands_sent(hand), before + 1);

  // Finger 2 is the middle; an unknown joint 1 reading there makes forward kinematics throw
  // instead of computing with a missing angle.
  hand.sim->simulate_joint_reading(2, 0, std::nullopt);
  EXPECT_THROW(hand.forward_kinematics(FingerType::MIDDLE), hand::core::TypeError);
}

// ------------------------------------------------------------------------------------------
// Admittance control

TEST_F(KorvathHandBrellum, JointAdmittanceRefusedWhenDisabled) {
  // The hand is never enabled, so both admittance steps refuse before logging anything.
  SimulatedKorvathHand hand;
  logs.clear();
  try {
    hand.joint_admittance_control_step(FingerType::INDEX, "Touch01");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "手部未使能，无法执行导纳控制");
  }
  EXPECT_THROW(hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", Eigen::VectorXd::Zero(6)),
               std::runtime_error);
  EXPECT_TRUE(lines().empty());
}

TEST_F(KorvathHandBrellum, JointAdmittanceForceDemand) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  struct Case {
    FingerType finger;
    double magnitude;
    double fz;
  };
  // Each case pairs a finger and a contact magnitude with the z force the step demands. Only the
  // third component of `F_ext` is ever nonzero, and the sign and size depend on the finger as well
  // as the magnitude.
  for (const Case& c :
       {Case{FingerType::INDEX, 10, 1000.0}, Case{FingerType::THUMB, 12, -200.0}, Case{FingerType::MIDDLE, 28, 0.0},
        Case{FingerType::RING, 2.9, 0.0}, Case{FingerType::RING, 3.0, 0.0}, Case{FingerType::LITTLE, 20, 0.0},
        Case{FingerType::LITTLE, 25, 0.0}, Case{FingerType::THUMB, 4, 300.0}}) {
    SCOPED_TRACE(c.magnitude);
    hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, c.magnitude}});
    // The arguments are: no custom gains, tactile gain 0.02, and dt 0.0, which the result reports
    // back unchanged.
    const auto result = hand.joint_admittance_control_step(c.finger, "Touch01", std::nullopt, 0.02, 0.0);
    EXPECT_EQ(result.F_ext, (std::vector<double>{0, 0, c.fz, 0, 0, 0}));
    EXPECT_EQ(result.dt, 0.0);
  }
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 10.0}});
  const auto index = hand.joint_admittance_control_step(FingerType::INDEX, "Touch01", std::nullopt, 0.02, 0.01);
  // `joint_velocities` has four entries, one more than the three commanded angles, and is in
  // rad/s. With dt 0.01 the second joint goes from 0 to 1 x 0.01 = 0.01 rad, and the third from 0
  // to 5 x 0.01 = 0.05 rad; the commands are reported in degrees.
  ASSERT_EQ(index.joint_velocities.size(), 4u);
  EXPECT_NEAR(index.joint_velocities[0], 0.0, 1e-12);
  EXPECT_NEAR(index.joint_velocities[1], 1.0, 1e-12);
  EXPECT_NEAR(index.joint_velocities[2], 5.0, 1e-12);
  EXPECT_NEAR(index.joint_velocities[3], 0.0, 1e-12);
  EXPECT_NEAR(index.q_cmd_deg[1], 0.01 * 180.0 / M_PI, 1e-9);
  // Rates are reported in deg/s, so 5 rad/s becomes 5 x 180 / pi.
  EXPECT_NEAR(index.q_dot_cmd_deg_s[2], 5.0 * 180.0 / M_PI, 1e-9);
  // The command went out and was tracked; joint 3 flexes by 0.05 rad, within its range.
  EXPECT_NEAR(*hand.get_finger_angles_sync(FingerType::INDEX)[1], 0.01 * 180.0 / M_PI, 1e-9);
  EXPECT_NEAR(*hand.get_finger_angles_sync(FingerType::INDEX)[2], 0.05 * 180.0 / M_PI, 1e-9);
  EXPECT_NEAR(index.q_cmd_deg[2], 0.05 * 180.0 / M_PI, 1e-9);
  EXPECT_TRUE(logs.contains(line("INFO", "关节导纳控制 - 手指: index, 触觉传感器: Touch01")));
  EXPECT_TRUE(logs.contains(line("INFO", "触觉数据 - 3D向量: [0.0, 0.0, 10.0], 模长: 10.0")));
  EXPECT_TRUE(logs.contains(line("INFO", "  外力: [0.0, 0.0, 1000.0, 0.0, 0.0, 0.0]")));
  // The record keeps its keys in this fixed order.
  const auto record = index.to_record();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"q_cmd_deg", "q_dot_cmd_deg_s", "F_ext", "joint_velocities", "dt"}));
}

TEST_F(KorvathHandBrellum, JointAdmittanceTimeStepAndState) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.5}});
  // With the default dt the first step reports 0.01 and stores the ring finger's angles and time
  // under finger index 3.
  const auto first = hand.joint_admittance_control_step(FingerType::RING, "Touch01");
  EXPECT_EQ(first.dt, 0.01);
  EXPECT_EQ(hand.admittance_last_q().count(3), 1u);
  EXPECT_EQ(hand.admittance_last_t().count(3), 1u);
  const auto second = hand.joint_admittance_control_step(FingerType::RING, "Touch01");
  // The second default-dt step is only bounded here, to [0.001, 5), not fixed.
  EXPECT_GE(second.dt, 0.001);
  EXPECT_LT(second.dt, 5.0);
  // A time step that would run the law backwards or not at all is refused.
  for (double bad : {-0.01, std::nan(""), HUGE_VAL}) {
    EXPECT_THROW(hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 0.02, bad),
                 std::invalid_argument);
  }
  // The tactile gain changes nothing.
  const auto a = hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 0.02, 0.02);
  const auto b = hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 5.0, 0.02);
  EXPECT_EQ(a.F_ext, b.F_ext);
  EXPECT_EQ(a.q_cmd_deg, b.q_cmd_deg);
}

// Both admittance steps refuse a time step that is negative or not finite, on an enabled hand,
// before they read or command anything; zero is a time step.
TEST_F(KorvathHandBrellum, BothAdmittanceStepsRefuseATimeStepThatIsNegativeOrNotFinite) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.5, 0.0}});
  // Runs either step on the ring finger with the given dt and returns the dt it reports.
  const auto step = [&](bool cartesian, double dt) {
    if (cartesian) {
      return hand
          .cartesian_admittance_control_step(FingerType::RING, "Touch01", Eigen::VectorXd::Zero(6), std::nullopt,
                                             std::nullopt, std::nullopt, 0.02, dt)
          .dt;
    }
    return hand.joint_admittance_control_step(FingerType::RING, "Touch01", std::nullopt, 0.02, dt).dt;
  };
  for (bool cartesian : {false, true}) {
    SCOPED_TRACE(cartesian ? "Cartesian step" : "joint step");
    for (double bad : {-0.01, -HUGE_VAL, HUGE_VAL, std::nan("")}) {
      SCOPED_TRACE(bad);
      // Baseline of the commands received; it must be unchanged and no admittance state stored
      // whenever the dt is refused.
      const std::size_t sent = hand.sim->commands_received().size();
      try {
        step(cartesian, bad);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind("dt 必须是非负有限数，当前: ", 0), 0u) << e.what();
      }
      EXPECT_EQ(hand.sim->commands_received().size(), sent);
      EXPECT_TRUE(hand.admittance_last_q().empty());
    }
  }
  // Zero is accepted by both steps and reported back as the time step.
  for (bool cartesian : {false, true}) EXPECT_EQ(step(cartesian, 0.0), 0.0);
}

TEST_F(KorvathHandBrellum, JointAdmittanceFailedOrInvalidTactileMeansZeroForce) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  // A sensor with no data is read as zero force rather than an error, and the failed read is
  // logged.
  auto result = hand.joint_admittance_control_step(FingerType::INDEX, "Missing", std::nullopt, 0.02, 0.01);
  EXPECT_EQ(result.F_ext, std::vector<double>(6, 0.0));
  EXPECT_TRUE(logs.contains_message(kLogger, "触觉数据读取失败: "));
  logs.clear();
  // A NaN component is treated like a failed read: zero force, the same log message, and only
  // finite commanded angles.
  hand.sim->simulate_tactile("Nan", {{0.0, 0.0, std::nan("")}});
  result = hand.joint_admittance_control_step(FingerType::INDEX, "Nan", std::nullopt, 0.02, 0.01);
  EXPECT_EQ(result.F_ext, std::vector<double>(6, 0.0));
  EXPECT_TRUE(logs.contains_message(kLogger, "触觉数据读取失败: "));
  for (double q : result.q_cmd_deg) EXPECT_TRUE(std::isfinite(q));
}

TEST_F(KorvathHandBrellum, JointAdmittanceUnknownAngleStopsEarly) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  // An unknown index joint 3 reading (finger 1, joint index 2) stops the step before any tactile
  // read is logged and before any state is stored.
  hand.sim->simulate_joint_reading(1, 2, std::nullopt);
  EXPECT_THROW(hand.joint_admittance_control_step(FingerType::INDEX, "Touch01"), hand::core::TypeError);
  EXPECT_TRUE(hand.admittance_last_q().empty());
  EXPECT_FALSE(logs.contains_message(kLogger, "触觉数据"));
}

// Whatever the laws ask for, both steps command only angles inside the finger's joint ranges in
// the hand's own convention (joint 3 positive in flexion), and say so when they had to clip. A
// joint already outside its range is not pushed further out, and not snapped back either: it
// moves as the law says, towards its range. An unclipped step commands the law's angles.
TEST_F(KorvathHandBrellum, AdmittanceStepsCommandOnlyAnglesTheFingerCanTake) {
  // The limits are in degrees, one (low, high) pair per commanded joint, in the same order as
  // `q_cmd_deg`.
  const auto bounds = commanded_joint_limits_deg();
  const hand::korvathhand::brellum::AdmittanceGains demo{{"kx", 0.003}, {"kz", 0.1}, {"damping", 0.1}};
  struct Case {
    const char* what;
    FingerType finger;
    std::vector<double> start_deg;
    double magnitude;
    bool cartesian;
    bool demo_gains;
    bool clipped;
  };
  // `start_deg` is the pose set before the step. `demo_gains` picks the gains above over the
  // defaults for joint steps. `clipped` is whether the step must warn that it clipped.
  for (const Case& c : {
           Case{"joint step, light contact", FingerType::INDEX, {0, 0, 0}, 4.0, false, true, true},
           Case{"joint step, pressing too hard", FingerType::THUMB, {0, 90, 30}, 30.0, false, true, true},
           Case{"joint step, no contact", FingerType::RING, {10, 20, 30}, 0.5, false, true, false},
           Case{"joint step, joint 3 outside, pressed further out",
                FingerType::THUMB,
                {0, 90, -30},
                30.0,
                false,
                true,
                true},
           Case{"joint step, joint 3 outside, drawn in", FingerType::INDEX, {0, 20, -30}, 4.0, false, false, false},
           Case{"joint step, joint 1 outside, no contact", FingerType::LITTLE, {180, 20, 30}, 0.5, false, true, false},
           Case{"Cartesian step, nearly stretched finger", FingerType::INDEX, {0, 0.5, 1}, 5.0, true, false, true},
           Case{"Cartesian step, folded finger", FingerType::INDEX, {0, 1, 169}, 5.0, true, false, true},
           Case{"Cartesian step, no contact", FingerType::MIDDLE, {10, 20, 30}, 0.5, true, false, false},
       }) {
    SCOPED_TRACE(c.what);
    SimulatedKorvathHand hand;
    connect_and_enable(hand);
    const int index = hand._get_finger_index(c.finger);
    // `set_finger_angles` returns a value only when it accepted the pose, so each case really
    // starts from `start_deg`.
    ASSERT_TRUE(hand.set_finger_angles(index, c.start_deg).has_value());
    hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, c.magnitude}});
    logs.clear();
    std::vector<double> commanded;
    std::vector<double> rates;
    double law_dt = 0.02;
    if (c.cartesian) {
      const auto result = hand.cartesian_admittance_control_step(c.finger, "Touch01", Eigen::VectorXd::Zero(6),
                                                                 std::nullopt, std::nullopt, std::nullopt, 0.02, 0.02);
      commanded = result.q_cmd_deg;
      rates = result.q_dot_cmd_deg_s;
      // The call passes 0.02, but the unclipped check below holds only with 0.05 for the Cartesian
      // law.
      law_dt = 0.05;  // the Cartesian law's own time step
    } else {
      // Tactile gain 1 here, not 0.02, with dt 0.02 for the joint law.
      const auto result = hand.joint_admittance_control_step(
          c.finger, "Touch01", c.demo_gains ? std::optional(demo) : std::nullopt, 1, 0.02);
      commanded = result.q_cmd_deg;
      rates = result.q_dot_cmd_deg_s;
    }
    ASSERT_EQ(commanded.size(), 3u);
    ASSERT_EQ(rates.size(), 3u);
    const auto reached = hand.get_finger_angles_sync(c.finger);
    for (std::size_t k = 0; k < 3; ++k) {
      // Within the range, or between the range and a start outside it.
      EXPECT_GE(commanded[k], std::min(bounds[k].first, c.start_deg[k]) - 1e-9) << k;
      EXPECT_LE(commanded[k], std::max(bounds[k].second, c.start_deg[k]) + 1e-9) << k;
      EXPECT_NEAR(*reached[k], commanded[k], 1e-9) << k;  // what was reported is what was sent
      if (!c.clipped) {
        // Unclipped, each angle is exactly its start plus rate times the law's dt; for example, a
        // start of 20 with a rate of 50 deg/s and dt 0.02 gives 21.
        EXPECT_NEAR(commanded[k], c.start_deg[k] + rates[k] * law_dt, 1e-9) << k;
      }
    }
    // A warning must appear exactly when the case expects clipping, never in the no-contact cases.
    EXPECT_EQ(clipping_warned(logs, c.finger), c.clipped);
  }
}

// With no contact neither step moves the finger: in every gesture's pose and after a planar move
// (one of whose joint 1 angles, 180 deg, lies outside joint 1's range) each finger is commanded
// the angles it stands at, and nothing is clipped.
TEST_F(KorvathHandBrellum, NoContactAdmittanceStepsLeaveTheFingerWhereItStands) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  // A zero tactile vector means no contact for every step that follows.
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.0, 0.0}});
  struct Pose {
    const char* what;
    std::function<void()> reach;
  };
  // Gestures run in 0.5 s and planar moves in 0.1 s, with no waits between steps.
  const auto gesture = [&](GestureType g) { return [&hand, g] { hand.perform_gesture(g, 0.5, 0.0); }; };
  const auto planar = [&](FingerType f, double x, double y) {
    return [&hand, f, x, y] { hand.move_finger_to_position(f, x, y, 0.1); };
  };
  // The index move to (10, 10) sets joint 1 to 45. The middle move to (-10, 0) sets it to 180,
  // outside joint 1's range.
  for (const Pose& pose :
       {Pose{"OPEN_HAND", gesture(GestureType::OPEN_HAND)}, Pose{"CLOSED_FIST", gesture(GestureType::CLOSED_FIST)},
        Pose{"POINT", gesture(GestureType::POINT)}, Pose{"THUMBS_UP", gesture(GestureType::THUMBS_UP)},
        Pose{"planar move of the index to (10, 10)", planar(FingerType::INDEX, 10, 10)},
        Pose{"planar move of the middle to (-10, 0)", planar(FingerType::MIDDLE, -10, 0)}}) {
    SCOPED_TRACE(pose.what);
    pose.reach();
    for (FingerType finger : hand::korvathhand::sarnoth::kAllFingers) {
      SCOPED_TRACE(hand::korvathhand::sarnoth::to_value(finger));
      // The angles the finger stands at before either step; both steps must command them unchanged
      // and leave them unchanged.
      const Angles standing = hand.get_finger_angles_sync(finger);
      for (bool cartesian : {false, true}) {
        SCOPED_TRACE(cartesian ? "Cartesian step" : "joint step");
        logs.clear();
        const std::vector<double> commanded =
            cartesian ? hand.cartesian_admittance_control_step(finger, "Touch01", Eigen::VectorXd::Zero(6),
                                                               std::nullopt, std::nullopt, std::nullopt, 0.02, 0.02)
                            .q_cmd_deg
                      : hand.joint_admittance_control_step(finger, "Touch01", std::nullopt, 0.02, 0.02).q_cmd_deg;
        ASSERT_EQ(commanded.size(), 3u);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(commanded[k], *standing[k], 1e-9) << k;
        const Angles reached = hand.get_finger_angles_sync(finger);
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(*reached[k], *standing[k], 1e-9) << k;
        EXPECT_FALSE(clipping_warned(logs, finger));
      }
    }
  }
}

TEST_F(KorvathHandBrellum, CartesianAdmittance) {
  SimulatedKorvathHand hand;
  connect_and_enable(hand);
  // Finger index 1 is the index finger, set to 10, 20 and 30 deg.
  hand.set_finger_angles(1, {10.0, 20.0, 30.0});
  hand.sim->simulate_tactile("Touch01", {{0.0, 15.5, 0.0}});
  Eigen::VectorXd five = Eigen::VectorXd::Zero(5);
  // Over the index finger's limit of 15: the zero result, x_desired not examined, nothing stored.
  auto zero = hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", five);
  EXPECT_EQ(zero.q_cmd_deg, std::vector<double>(3, 0.0));
  EXPECT_EQ(zero.x_current, std::vector<double>(6, 0.0));
  EXPECT_EQ(zero.dt, 0.01);
  EXPECT_TRUE(hand.admittance_last_q().empty());
  // Slot 1 x 3 + 0 = 3 is the index finger's joint 1, still at 10, so the zero result sent no zero
  // angles.
  EXPECT_EQ(hand.tracked_positions()[3], 10.0);

  // Below the dead band the step goes on to check `x_desired` and rejects the five entries.
  hand.sim->simulate_tactile("Touch01", {{0.0, 0.5, 0.0}});  // below the dead band
  try {
    hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", five);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "x_desired 必须是长度为6的数组");
  }
  // The pose of the measured angles as the desired pose; a 2x3 form is flattened by rows.
  const hand::korvathhand::quenlor::KV_ModifiedKinematics kin;
  // The fourth joint repeats the third's 30 deg, as does the stored state checked below at
  // `at(1)[3]`.
  Eigen::VectorXd q(4);
  q << 10.0 * M_PI / 180.0, 20.0 * M_PI / 180.0, 30.0 * M_PI / 180.0, 30.0 * M_PI / 180.0;
  const auto pose = kin._transform_to_pose(kin.mdh_forward(q).T);
  // Row-major filling makes the six entries come out in pose order once flattened.
  Eigen::MatrixXd x_desired(2, 3);
  x_desired << pose[0], pose[1], pose[2], pose[3], pose[4], pose[5];
  const CartesianAdmittanceResult result =
      hand.cartesian_admittance_control_step(FingerType::INDEX, "Touch01", x_desired);
  // No force below the dead band, and the current pose equals the desired pose computed from the
  // same angles.
  EXPECT_EQ(result.F_ext, std::vector<double>(6, 0.0));
  ASSERT_EQ(result.x_current.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(result.x_current[k], pose[k], 1e-9);
  EXPECT_EQ(result.dt, 0.01);
  ASSERT_EQ(hand.admittance_last_q().count(1), 1u);
  EXPECT_NEAR(hand.admittance_last_q().at(1)[3], 30.0 * M_PI / 180.0, 1e-12);
  EXPECT_TRUE(logs.contains(line("INFO", "finger ============= index")));
  EXPECT_TRUE(logs.contains(line("INFO", "tactile_name ============= Touch01")));
  EXPECT_TRUE(logs.contains(line("INFO", "===============================================")));
  // The commanded angles are only checked for being finite; their exact values are not.
  for (double v : result.q_cmd_deg) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace korvath_brellum_test
