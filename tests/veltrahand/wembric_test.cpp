// Tests of the first family's hand controller VeltraHand and its mapping module without a
// transport: construction, joint addressing, the planar finger model and telemetry rows in joint
// space. The same test program runs every joint operation against the simulated motor bus on a
// pseudo-terminal (wembric_joints_test.cpp, wembric_motion_test.cpp); the shared helpers are in
// wembric_test_util.hpp.

#include "tests/veltrahand/wembric_test_util.hpp"

namespace {

using namespace wembric_test;

/// Every test logs into a folder of its own, chosen before the logging manager's first use.
class LoggingEnvironment : public ::testing::Environment {
 public:
  // Runs once before the first test of the program; init_logging keeps a static flag, so the calls
  // some tests make again later only repeat a finished setup.
  void SetUp() override { init_logging(); }
};
// The namespace-scope initializer registers the environment during static initialization; gtest
// then owns the object, and the pointer is kept only so the call has somewhere to go.
[[maybe_unused]] ::testing::Environment* const kLoggingEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

// =============================================================================================
// Mapping module
// =============================================================================================

TEST(WembricMapping, HandsOutTheHandModelsOwnVocabulary) {
  namespace vs = hand::veltrahand::sarnoth;
  namespace us = hand::utils::sarnoth;
  // Identical types, not merely equal enumerations, so values pass between the two namespaces with
  // no conversion.
  static_assert(std::is_same_v<vs::FingerType, us::FingerType>);
  static_assert(std::is_same_v<vs::JointType, us::JointType>);
  static_assert(std::is_same_v<vs::GestureType, us::GestureType>);
  // Comparing addresses proves both names hand out one shared table object rather than equal
  // copies.
  EXPECT_EQ(&vs::FINGER_ID_TO_TYPE(), &us::FINGER_ID_TO_TYPE());
  EXPECT_EQ(&vs::JOINT_ID_TO_TYPE(), &us::JOINT_ID_TO_TYPE());
  // JOINT_4 has the text "DIP", the spelling that the refusal messages further down print.
  EXPECT_EQ(vs::to_value(vs::JointType::JOINT_4), "DIP");
  // A member taken from here finds its motor in the first family's motor mapping.
  hand::veltrahand::zabrec::MotorMappingManager mapping;
  // In the default mapping, the ring finger's JOINT_2 is driven by motor 11.
  EXPECT_EQ(mapping.get_motor_id(vs::FingerType::RING, vs::JointType::JOINT_2), 11);
}

// =============================================================================================
// Construction and joint addressing (no transport)
// =============================================================================================

TEST(WembricConstruction, Defaults) {
  // Logging must be directed to the test folder before the capture starts listening.
  init_logging();
  // The capture has to exist before the hand is built, because the driver writes the line checked
  // below from inside construction.
  hand::testing::LogCapture logs;
  VeltraHand hand;
  EXPECT_EQ(hand.hand_type(), HandType::VELTRA);
  EXPECT_EQ(hand.hand_side(), HandSide::RIGHT);
  EXPECT_EQ(hand.port(), "COM4");
  EXPECT_EQ(hand.baudrate(), 230400u);
  // Send interval is in seconds; the log line below prints 3.0 s again as 3000.00 ms.
  EXPECT_EQ(hand.send_interval(), 3.0);
  EXPECT_EQ(hand.motor_count(), 15);
  EXPECT_FALSE(hand.use_slcan());
  EXPECT_FALSE(hand.is_connected());
  EXPECT_TRUE(logs.contains("hand.veltrahand.motor - INFO - Motor 初始化 - 发送间隔: 3.0s (3000.00ms)"));
  // The hand's motor map is the mapping manager's own.
  EXPECT_EQ(&hand.motor_map(), &hand.mapping_manager().motor_map());
  EXPECT_EQ(hand.mapping_manager().hand_type(), HandType::VELTRA);
  EXPECT_EQ(hand.mapping_manager().hand_side(), HandSide::RIGHT);
  // The further options default to the driver's own defaults.
  const DriverOptions mine;
  const hand::veltrahand::motor::MotorOptions driver;
  EXPECT_EQ(mine.use_slcan, driver.use_slcan);
  EXPECT_EQ(mine.slcan_channel, driver.slcan_channel);
  EXPECT_EQ(mine.slcan_tty_baudrate, driver.slcan_tty_baudrate);
  EXPECT_EQ(mine.slcan_arbitration_bitrate, driver.slcan_arbitration_bitrate);
  EXPECT_EQ(mine.slcan_data_bitrate, driver.slcan_data_bitrate);
  EXPECT_EQ(mine.slcan_backend, driver.slcan_backend);
  EXPECT_EQ(mine.max_receive_buffer_size, driver.max_receive_buffer_size);
  EXPECT_EQ(mine.receive_buffer_trim_interval, driver.receive_buffer_trim_interval);
  EXPECT_EQ(mine.receive_buffer_debug_preview, driver.receive_buffer_debug_preview);
}

TEST(WembricConstruction, MotorCountFollowsTheHandType) {
  // Only VELTRA_16 has a sixteenth motor; every other type in the table, the wrist variant
  // included, has 15.
  const std::vector<std::pair<HandType, int>> table{{HandType::VELTRA, 15},
                                                    {HandType::VELTRA_16, 16},
                                                    {HandType::KORVATH_16, 15},
                                                    {HandType::KORVATH, 15},
                                                    {HandType::VELTRA_WITH_WRIST, 15}};
  for (const auto& [type, count] : table) {
    // The port is only stored here; a send interval of 0.0 is accepted.
    VeltraHand hand(type, HandSide::LEFT, "/dev/null", 115200, 0.0);
    // The type's text is streamed so that a failing row names the hand type it belongs to.
    EXPECT_EQ(hand.motor_count(), count) << hand::utils::sarnoth::to_value(type);
    EXPECT_EQ(hand.hand_side(), HandSide::LEFT);
    EXPECT_EQ(hand.baudrate(), 115200u);
    EXPECT_EQ(hand.send_interval(), 0.0);
  }
}

TEST(WembricConstruction, SideTexts) {
  // Matching ignores case and accepts one-letter forms; "Double", "BOTH" and "d" all give DOUBLE.
  const std::vector<std::pair<std::string, HandSide>> accepted{
      {"right", HandSide::RIGHT},   {"RIGHT", HandSide::RIGHT}, {"R", HandSide::RIGHT},
      {"r", HandSide::RIGHT},       {"Left", HandSide::LEFT},   {"L", HandSide::LEFT},
      {"Double", HandSide::DOUBLE}, {"BOTH", HandSide::DOUBLE}, {"d", HandSide::DOUBLE}};
  for (const auto& [text, side] : accepted) {
    // Both the free parser and the constructor are checked, and the side must also reach the
    // mapping manager.
    EXPECT_EQ(hand::veltrahand::wembric::parse_hand_side(text), side) << text;
    VeltraHand hand(HandType::VELTRA, text);
    EXPECT_EQ(hand.hand_side(), side) << text;
    EXPECT_EQ(hand.mapping_manager().hand_side(), side) << text;
  }
  // The message shows the input lowercased ("Up" becomes "up") but keeps its spaces, so
  // surrounding whitespace is not trimmed and " right" is refused like any unknown text.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"Up", "不支持的手部侧边: up，支持的值: right, left, double"},
      {" right", "不支持的手部侧边:  right，支持的值: right, left, double"},
      {"right ", "不支持的手部侧边: right ，支持的值: right, left, double"},
      {"", "不支持的手部侧边: ，支持的值: right, left, double"}};
  for (const auto& [side, message] : refused) {
    const std::string& text = side;  // named for the lambda below
    // error_of returns "" when nothing is thrown, so a side that was wrongly accepted shows up as
    // a message mismatch.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { VeltraHand hand(HandType::VELTRA, text); }), message);
  }
}

// Although the side is refused, the driver's construction line still appears (0.5 s printed as
// 500.00 ms), so the driver is built before the side text is parsed.
TEST(WembricConstruction, RefusedSideComesAfterTheDriverWasBuilt) {
  init_logging();
  hand::testing::LogCapture logs;
  EXPECT_THROW(VeltraHand(HandType::VELTRA_16, "up", "COM7", 230400, 0.5), std::invalid_argument);
  EXPECT_TRUE(logs.contains("hand.veltrahand.motor - INFO - Motor 初始化 - 发送间隔: 0.5s (500.00ms)"));
}

TEST(WembricConstruction, MotorIdsAndRefusedJoints) {
  VeltraHand v15;
  VeltraHand v16(HandType::VELTRA_16);
  // The thumb's JOINT_1 is motor 1 on the 15-motor hand and motor 16 on the 16-motor hand; only
  // the latter has a thumb JOINT_4 (motor 3).
  EXPECT_EQ(v15.get_motor_id(FingerType::THUMB, JointType::JOINT_1), 1);
  EXPECT_EQ(v15.get_motor_id(FingerType::LITTLE, JointType::JOINT_3), 15);
  EXPECT_EQ(v16.get_motor_id(FingerType::THUMB, JointType::JOINT_1), 16);
  EXPECT_EQ(v16.get_motor_id(FingerType::THUMB, JointType::JOINT_4), 3);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.get_motor_id(FingerType::THUMB, JointType::JOINT_4); }),
            "无效的手指和关节组合: thumb, DIP");
  // The index finger has no DIP on either hand type.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v16.get_motor_id(FingerType::INDEX, JointType::JOINT_4); }),
            "无效的手指和关节组合: index, DIP");
  // The mapping refuses before the connection is looked at.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.set_joint_angle(FingerType::THUMB, JointType::JOINT_4, 0.1); }),
            "无效的手指和关节组合: thumb, DIP");
  // jog_joint, get_joint_angle and get_joints_pos_vel run the same mapping check first, with the
  // same message.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.jog_joint(FingerType::INDEX, JointType::JOINT_4, 1); }),
            "无效的手指和关节组合: index, DIP");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.get_joint_angle(FingerType::INDEX, JointType::JOINT_4); }),
            "无效的手指和关节组合: index, DIP");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.get_joints_pos_vel(FingerType::INDEX, JointType::JOINT_4); }),
            "无效的手指和关节组合: index, DIP");
  // Then the connection.
  EXPECT_EQ(error_of<std::runtime_error>([&] { v15.set_joint_angle(FingerType::INDEX, JointType::JOINT_1, 0.1); }),
            kNotConnected);
  // With a valid joint, the unconnected hand fails with kNotConnected instead.
  EXPECT_EQ(error_of<std::runtime_error>([&] { v15.jog_joint(FingerType::INDEX, JointType::JOINT_1, 1); }),
            kNotConnected);
}

TEST(WembricConstruction, JointConfigNames) {
  using hand::utils::sarnoth::JointConfig;
  // The four configuration names map one-to-one onto JOINT_1 through JOINT_4.
  const std::vector<std::pair<std::string, JointType>> table{{"MCP_1", JointType::JOINT_1},
                                                             {"MCP_2", JointType::JOINT_2},
                                                             {"PIP", JointType::JOINT_3},
                                                             {"DIP", JointType::JOINT_4}};
  for (const auto& [name, joint] : table) {
    EXPECT_EQ(VeltraHand::_convert_joint_config_to_joint_type(JointConfig(name, "关节", 0)), joint);
  }
  EXPECT_EQ(error_of<std::invalid_argument>(
                [] { VeltraHand::_convert_joint_config_to_joint_type(JointConfig("WRIST_1", "腕关节", 0)); }),
            "不支持的关节名称: WRIST_1");
  // Matching is case-sensitive, unlike the side texts: "dip" is refused while "DIP" is accepted.
  EXPECT_EQ(error_of<std::invalid_argument>([] { VeltraHand::_convert_joint_config_to_joint_type("dip"); }),
            "不支持的关节名称: dip");
}

TEST(WembricConstruction, FingerLengths) {
  VeltraHand hand(HandType::VELTRA_16);
  // The middle finger is longest (40+35+30 = 105); thumb and little finger reach 75 and index and
  // ring 90.
  const std::vector<std::pair<FingerType, std::vector<int>>> table{{FingerType::THUMB, {30, 25, 20}},
                                                                   {FingerType::INDEX, {35, 30, 25}},
                                                                   {FingerType::MIDDLE, {40, 35, 30}},
                                                                   {FingerType::RING, {35, 30, 25}},
                                                                   {FingerType::LITTLE, {30, 25, 20}}};
  // ASSERT rather than EXPECT, so the indexed table lookups below cannot run past the table's end.
  ASSERT_EQ(hand.finger_lengths().size(), table.size());
  std::size_t i = 0;
  // Fingers come out in THUMB..LITTLE order, each with exactly three segments, even on the
  // 16-motor hand where the thumb has a JOINT_4.
  for (const auto& [finger, lengths] : hand.finger_lengths()) {
    EXPECT_EQ(finger, table[i].first);
    std::vector<int> got;
    std::vector<JointType> joints;
    for (const auto& [joint, length] : lengths) {
      joints.push_back(joint);
      got.push_back(length);
    }
    EXPECT_THAT(joints, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3));
    EXPECT_EQ(got, table[i].second);
    ++i;
  }
}

TEST(WembricConstruction, UnconnectedHandQueuesNothingAndReadsEmpty) {
  VeltraHand hand;
  // Empty inputs send nothing, whatever the connection.
  EXPECT_NO_THROW(hand.set_finger_angles(FingerType::INDEX, {}));
  EXPECT_NO_THROW(hand.set_joint_angles_broadcast({}));
  EXPECT_NO_THROW(hand.set_joint_speeds_broadcast({}));
  EXPECT_NO_THROW(hand.set_joint_currents_broadcast({}));
  // A broadcast translates every entry before it meets the missing connection.
  EXPECT_EQ(error_of<std::invalid_argument>([&] {
              hand.set_joint_angles_broadcast(
                  {{{FingerType::INDEX, JointType::JOINT_1}, 0.1}, {{FingerType::RING, JointType::JOINT_4}, 0.1}});
            }),
            "无效的手指和关节组合: ring, DIP");
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              hand.set_joint_speeds_broadcast({{{FingerType::INDEX, JointType::JOINT_1}, 10.0}});
            }),
            kNotConnected);
  EXPECT_EQ(error_of<std::runtime_error>([&] {
              hand.set_joint_currents_broadcast({{{FingerType::INDEX, JointType::JOINT_1}, 10.0}});
            }),
            kNotConnected);
  // Reads do not throw on an unconnected hand; they come back empty.
  EXPECT_FALSE(hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_1).has_value());
  const Record pv = hand.get_joints_pos_vel(FingerType::INDEX, JointType::JOINT_1);
  EXPECT_EQ(pv.dump(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})");
  // One record per motor of the hand, 15 here, each with all three fields null.
  const auto all = hand.get_all_joints_pos_vel(false, 0.01);
  EXPECT_EQ(all.size(), 15u);
  for (const auto& [key, record] : all) EXPECT_EQ(record, pv);
  EXPECT_EQ(hand.get_queue_status()["command_queue_size"], 0);
  // Resetting to zero fails with its own message, different from kNotConnected.
  EXPECT_EQ(error_of<std::runtime_error>([&] { hand.hand_reset_zero(); }), "未连接到手部硬件");
}

// =============================================================================================
// Planar finger kinematics
// =============================================================================================

std::vector<double> lengths_of(const VeltraHand& hand, FingerType finger) {
  // Segment lengths as doubles in JOINT_1..JOINT_3 order; at() throws for a finger without
  // lengths.
  std::vector<double> out;
  for (const auto& [joint, length] : hand.finger_lengths().at(finger)) out.push_back(length);
  return out;
}

std::vector<double> values_of(const FingerAngleMap& angles) {
  std::vector<double> out;
  // Angles in the map's key order, JOINT_1 first.
  for (const auto& [joint, angle] : angles) out.push_back(angle);
  return out;
}

TEST(WembricKinematics, InverseKinematicsEdgeCases) {
  VeltraHand hand;
  // Stretched finger: all zeros (the whole reach is accepted).
  EXPECT_THAT(values_of(hand.inverse_kinematics(FingerType::THUMB, 75, 0)), ElementsAre(0.0, 0.0, 0.0));
  // Index reach is 90, so (0, -90) is the straight finger turned down: JOINT_1 = -pi/2 and both
  // other joints 0.
  const auto down = values_of(hand.inverse_kinematics(FingerType::INDEX, 0, -90));
  EXPECT_DOUBLE_EQ(down[0], -kPi / 2);
  EXPECT_EQ(down[1], 0.0);
  EXPECT_EQ(down[2], 0.0);
  // Keys JOINT_1, JOINT_2, JOINT_3 in that order, JOINT_3 coupled to JOINT_2.
  const auto ik = hand.inverse_kinematics(FingerType::INDEX, 60, 30);
  std::vector<JointType> keys;
  for (const auto& [joint, angle] : ik) keys.push_back(joint);
  EXPECT_THAT(keys, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3));
  // Exact equality: the solver gives JOINT_3 the same value as JOINT_2, so one free bend angle
  // stays.
  EXPECT_EQ(ik.at(JointType::JOINT_2), ik.at(JointType::JOINT_3));
  EXPECT_GT(ik.at(JointType::JOINT_2), 0.0);
  // Out of reach, too close to the base (the coupled finger cannot fold that far) or no number.
  for (const auto& [goal_x, goal_y] :
       std::vector<std::pair<double, double>>{{75.0001, 0}, {200, 0}, {0, 0}, {3, 4}, {NAN, 0}, {0, INFINITY}}) {
    const double x = goal_x, y = goal_y;  // named for the lambda below
    EXPECT_EQ(error_of<std::invalid_argument>([&] { hand.inverse_kinematics(FingerType::THUMB, x, y); }),
              "目标位置超出可达范围")
        << x << ", " << y;
  }
}

TEST(WembricKinematics, ForwardOfInverseReachesTheTargetOverTheWholeAnnulus) {
  VeltraHand hand;
  for (const FingerType finger : hand::veltrahand::sarnoth::members<FingerType>()) {
    // Segment lengths of this finger, in JOINT_1..JOINT_3 order.
    const auto l = lengths_of(hand, finger);
    const double reach = l[0] + l[1] + l[2];
    // The nearest point of the coupled finger, found by brute force as an independent check.
    double nearest = reach;
    for (int i = 0; i <= 200000; ++i) {
      const double t = kPi * i / 200000.0;
      const auto [x, y] = planar_fk(l, {0.0, t, t});
      nearest = std::min(nearest, std::hypot(x, y));
    }
    int checked = 0;
    for (int ir = 0; ir <= 40; ++ir) {
      // 41 radii from just above the sampled minimum to 1e-9 short of full reach, so rounding at
      // either edge does not make a valid point fail.
      const double r = nearest + 1e-6 + (reach - 1e-9 - nearest - 1e-6) * ir / 40.0;
      for (int ia = 0; ia < 24; ++ia) {
        // 24 directions, 15 degrees apart, from -pi up to pi minus one step.
        const double phi = -kPi + 2 * kPi * ia / 24.0;
        const double x = r * std::cos(phi), y = r * std::sin(phi);
        const auto angles = values_of(hand.inverse_kinematics(finger, x, y));
        const auto [fx, fy] = planar_fk(l, angles);
        EXPECT_NEAR(fx, x, 1e-7) << "finger " << int(finger) << " r " << r << " phi " << phi;
        EXPECT_NEAR(fy, y, 1e-7);
        // The coupling must hold exactly and bend one way only, with JOINT_1 in (-pi, pi].
        EXPECT_EQ(angles[1], angles[2]);
        EXPECT_GE(angles[1], 0.0);
        EXPECT_GT(angles[0], -kPi - 1e-12);
        EXPECT_LE(angles[0], kPi);
        ++checked;
      }
    }
    // 41 radii times 24 directions = 984 solved points per finger.
    EXPECT_EQ(checked, 41 * 24);
    // Just inside and just outside the annulus.
    EXPECT_THROW(hand.inverse_kinematics(finger, nearest - 1e-3, 0), std::invalid_argument);
    EXPECT_NO_THROW(hand.inverse_kinematics(finger, reach, 0));
  }
}

TEST(WembricKinematics, ForwardKinematicsFromThePresentAngles) {
  ScriptedHand hand;
  hand.readings = std::map<Key, std::optional<double>>{
      {{FingerType::INDEX, JointType::JOINT_1}, 0.0},      {{FingerType::INDEX, JointType::JOINT_2}, 0.0},
      {{FingerType::INDEX, JointType::JOINT_3}, 0.0},      {{FingerType::MIDDLE, JointType::JOINT_1}, 0.0},
      {{FingerType::MIDDLE, JointType::JOINT_2}, kPi / 2}, {{FingerType::MIDDLE, JointType::JOINT_3}, 0.0},
      {{FingerType::THUMB, JointType::JOINT_1}, 0.0},      {{FingerType::THUMB, JointType::JOINT_2}, kPi},
      {{FingerType::THUMB, JointType::JOINT_3}, kPi}};
  const auto index = hand.forward_kinematics(FingerType::INDEX);
  // All joints at 0 give the straight index finger: 35+30+25 = 90 along x.
  EXPECT_DOUBLE_EQ(index.first, 90.0);
  EXPECT_DOUBLE_EQ(index.second, 0.0);
  const auto middle = hand.forward_kinematics(FingerType::MIDDLE);
  // Angles accumulate: segment 1 lies along x (40), segments 2 and 3 both at pi/2 (35+30 = 65 in
  // y).
  EXPECT_NEAR(middle.first, 40.0, 1e-12);
  EXPECT_NEAR(middle.second, 65.0, 1e-12);
  const auto thumb = hand.forward_kinematics(FingerType::THUMB);
  // Segments at 0, pi and 2pi: 30 - 25 + 20 = 25 along x, y zero up to rounding.
  EXPECT_NEAR(thumb.first, 25.0, 1e-12);
  EXPECT_NEAR(thumb.second, 0.0, 1e-12);
  // Read through get_current_angles: JOINT_1 .. JOINT_3, in order.
  hand.reads.clear();
  (void)hand.forward_kinematics(FingerType::INDEX);
  // forward_kinematics reads through the overridable get_joint_angle, one call per joint in chain
  // order.
  EXPECT_THAT(hand.reads,
              ElementsAre(Key{FingerType::INDEX, JointType::JOINT_1}, Key{FingerType::INDEX, JointType::JOINT_2},
                          Key{FingerType::INDEX, JointType::JOINT_3}));
  // A joint without a reading.
  hand.readings->erase({FingerType::MIDDLE, JointType::JOINT_2});
  // A missing reading becomes a TypeError whose text names the joint as finger.joint.
  EXPECT_EQ(error_of<hand::core::TypeError>([&] { hand.forward_kinematics(FingerType::MIDDLE); }),
            "无法读取关节 middle.MCP_2 的当前角度");
}

TEST(WembricKinematics, CurrentAnglesVisitTheHandsJoints) {
  ScriptedHand v15;
  // An empty script: every reading is nullopt, but each still passes the motor id lookup first.
  v15.readings.emplace();
  const auto index = v15.get_current_angles(FingerType::INDEX);
  std::vector<JointType> keys;
  for (const auto& [joint, angle] : index) {
    keys.push_back(joint);
    // Missing readings are kept as empty entries, not thrown, unlike forward_kinematics.
    EXPECT_FALSE(angle.has_value());
  }
  EXPECT_THAT(keys, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3));
  ScriptedHand v16(HandType::VELTRA_16);
  v16.readings.emplace();
  (*v16.readings)[{FingerType::THUMB, JointType::JOINT_4}] = 0.25;
  const auto thumb = v16.get_current_angles(FingerType::THUMB);
  keys.clear();
  for (const auto& [joint, angle] : thumb) keys.push_back(joint);
  // On the 16-motor hand the thumb also reports JOINT_4.
  EXPECT_THAT(keys, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3, JointType::JOINT_4));
  EXPECT_EQ(thumb.at(JointType::JOINT_4), 0.25);
}

// =============================================================================================
// Telemetry rows in joint space
// =============================================================================================

/// A telemetry row as the driver builds it: seven fields, all null.
Record empty_row() {
  // Seven keys, each set to JSON null.
  Record r = Record::object();
  for (const char* key :
       {"angle_deg", "speed_rpm", "speed_raw", "speed_percent", "d_current_a", "q_current_a", "current_magnitude_a"}) {
    r[key] = nullptr;
  }
  return r;
}

// Starts from the all-null row and fills in only the values given.
Record row(std::optional<double> angle_deg, std::optional<double> speed_rpm) {
  Record r = empty_row();
  if (angle_deg) r["angle_deg"] = *angle_deg;
  if (speed_rpm) r["speed_rpm"] = *speed_rpm;
  return r;
}

TEST(WembricTelemetry, RowToJointSpace) {
  VeltraHand hand;  // right 15: INDEX JOINT_1 same sign, INDEX JOINT_2 opposite
  const Key same{FingerType::INDEX, JointType::JOINT_1};
  const Key opposite{FingerType::INDEX, JointType::JOINT_2};
  struct Case {
    Key key;
    Record row;
    const char* expected;
  };
  // 90 degrees = pi/2 rad; 60 rpm = 60 * 2pi / 60 = 2pi rad/s; 30 rpm gives pi. The opposite-sign
  // joint negates all three values; a missing angle or speed leaves its own fields null; integer
  // inputs 10 and 6 come out as doubles.
  const std::vector<Case> table{
      {same, row(90.0, 60.0), R"({"pos_rad":1.5707963267948966,"vel_rpm":60.0,"vel_rad_s":6.283185307179586})"},
      {opposite, row(90.0, 60.0), R"({"pos_rad":-1.5707963267948966,"vel_rpm":-60.0,"vel_rad_s":-6.283185307179586})"},
      {same, row(90.0, std::nullopt), R"({"pos_rad":1.5707963267948966,"vel_rpm":null,"vel_rad_s":null})"},
      {same, row(std::nullopt, 30.0), R"({"pos_rad":null,"vel_rpm":30.0,"vel_rad_s":3.141592653589793})"},
      {same, empty_row(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})"},
      {same, Record::object(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})"},
      {opposite, Record{{"angle_deg", 10}, {"speed_rpm", 6}},
       R"({"pos_rad":-0.17453292519943295,"vel_rpm":-6.0,"vel_rad_s":-0.6283185307179586})"},
  };
  for (const auto& c : table) {
    // The conversion is called directly, with no driver read behind it.
    const Record got = hand._joint_pos_vel_from_motor_telem_row(c.key.first, c.key.second, c.row);
    // The row is dumped on failure so the message shows which input went wrong.
    EXPECT_EQ(got, Record::parse(c.expected)) << c.row.dump();
    // Exactly these keys, in this order.
    EXPECT_EQ(got.dump().substr(0, 11), R"({"pos_rad":)");
  }
  // A null record, an array, or a text-typed angle are each refused as TypeError; an invalid joint
  // is refused by the mapping instead.
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_1, Record()),
               hand::core::TypeError);
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_1, Record::array()),
               hand::core::TypeError);
  EXPECT_THROW(
      hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_1, Record{{"angle_deg", "10"}}),
      hand::core::TypeError);
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_4, row(1.0, 1.0)),
               std::invalid_argument);
}

/// Records the arguments that reach the driver's readers.
class RecordingHand : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  // One formatted line per reader call, in call order.
  std::vector<std::string> calls;
  // Overriding this name hides the base's other overloads; the using declarations at the end bring
  // them back so shorter calls still resolve.
  std::optional<double> get_motor_angle(int motor_id, bool sync, double timeout) override {
    calls.push_back(fmt::format("angle {} {} {}", motor_id, sync, timeout));
    // A fixed 10 degrees, so get_joint_angle below has a value to convert.
    return 10.0;
  }
  Record get_motor_status(int motor_id, bool sync, double timeout) override {
    calls.push_back(fmt::format("status {} {} {}", motor_id, sync, timeout));
    return Record::object();
  }
  std::map<int, bool> get_all_motor_status(bool sync, double timeout) override {
    calls.push_back(fmt::format("all {} {}", sync, timeout));
    return {};
  }
  using VeltraHand::get_all_motor_status;
  using VeltraHand::get_motor_angle;
  using VeltraHand::get_motor_status;
};

class RecordingMotor : public Motor {
 public:
  std::vector<std::string> calls;
  std::optional<double> get_motor_angle(int motor_id, bool sync, double timeout) override {
    calls.push_back(fmt::format("angle {} {} {}", motor_id, sync, timeout));
    // Returns no angle; this driver is only used to record the arguments it receives.
    return std::nullopt;
  }
  Record get_motor_status(int motor_id, bool sync, double timeout) override {
    calls.push_back(fmt::format("status {} {} {}", motor_id, sync, timeout));
    return Record::object();
  }
  std::map<int, bool> get_all_motor_status(bool sync, double timeout) override {
    calls.push_back(fmt::format("all {} {}", sync, timeout));
    return {};
  }
  using Motor::get_all_motor_status;
  using Motor::get_motor_angle;
  using Motor::get_motor_status;
};

TEST(WembricTelemetry, ReaderDefaultsHoldWhateverTypeTheCallerHolds) {
  RecordingHand hand;
  Motor& as_motor = hand;
  // Called through a Motor reference, yet the recorded defaults below are the hand's (0.01, 1, 2),
  // so the defaults follow the object rather than the reference type.
  as_motor.get_motor_angle(5);
  as_motor.get_motor_status(5);
  as_motor.get_all_motor_status();
  hand.get_motor_angle(6);
  hand.get_all_motor_status(true);
  // Explicit arguments reach the reader unchanged.
  as_motor.get_motor_angle(7, true, 0.3);
  EXPECT_THAT(hand.calls, ElementsAre("angle 5 false 0.01", "status 5 false 1", "all false 2", "angle 6 false 0.01",
                                      "all true 2", "angle 7 true 0.3"));
  // get_joint_angle reads through the replaced reader, with its own defaults.
  hand.calls.clear();
  const auto angle = hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2);
  ASSERT_TRUE(angle.has_value());
  // Motor 5 reports 10 degrees; the index JOINT_2 has opposite sign, so -10 degrees = -0.1745...
  // rad.
  EXPECT_DOUBLE_EQ(*angle, -0.17453292519943295);  // 10 degrees, opposite sign
  // The joint read asks motor 5 with sync false and timeout 0.01.
  EXPECT_THAT(hand.calls, ElementsAre("angle 5 false 0.01"));
  // The plain driver keeps its own defaults.
  RecordingMotor motor;
  motor.get_motor_angle(5);
  motor.get_motor_status(5);
  motor.get_all_motor_status();
  // On the plain driver the defaults are 0.2 for an angle, 1 for a status and 0.5 for all
  // statuses.
  EXPECT_THAT(motor.calls, ElementsAre("angle 5 false 0.2", "status 5 false 1", "all false 0.5"));
}

}  // namespace
