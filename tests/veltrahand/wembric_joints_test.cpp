// VeltraHand's joint operations against the simulated motor bus on a pseudo-terminal: joint
// commands, joint broadcasts, joint reads and telemetry (the frames on the wire and the joint
// values read back), for the 15- and 16-joint hands and both sides; one end-to-end run through
// the simulated SLCAN adapter. Part of the test program test_wembric.

#include "tests/veltrahand/wembric_test_util.hpp"

namespace {

using namespace wembric_test;

// =============================================================================================
// Joint commands on the simulated bus
// =============================================================================================

struct CommandCase {
  HandType type;
  HandSide side;
  FingerType finger;
  JointType joint;
  int motor;
  // Expected direction of the joint's sign, taken from the hand's sign tables rather than from the
  // driver's mapping, so a wrong mapping shows up as a mismatch.
  bool same_sign;  ///< written out from the hand's sign tables, independently of the mapping
};

// Each row checks two commands to one joint: the first uses the default speed (0.85, raw 27852),
// the second passes 0.2 (raw 6553). Raw angles are in 1/128 degree, as the bus check below divides
// by 128.
TEST_F(SimHand, JointAnglesReachTheRightMotorsWithTheRightSigns) {
  const std::vector<CommandCase> table{
      {HandType::VELTRA, HandSide::RIGHT, FingerType::INDEX, JointType::JOINT_1, 4, true},
      {HandType::VELTRA, HandSide::RIGHT, FingerType::INDEX, JointType::JOINT_2, 5, false},
      {HandType::VELTRA, HandSide::RIGHT, FingerType::THUMB, JointType::JOINT_1, 1, false},
      {HandType::VELTRA, HandSide::RIGHT, FingerType::THUMB, JointType::JOINT_3, 3, true},
      {HandType::VELTRA, HandSide::RIGHT, FingerType::LITTLE, JointType::JOINT_3, 15, true},
      {HandType::VELTRA, HandSide::LEFT, FingerType::RING, JointType::JOINT_1, 10, true},
      {HandType::VELTRA, HandSide::LEFT, FingerType::RING, JointType::JOINT_2, 11, false},
      {HandType::VELTRA_16, HandSide::RIGHT, FingerType::THUMB, JointType::JOINT_1, 16, false},
      {HandType::VELTRA_16, HandSide::RIGHT, FingerType::THUMB, JointType::JOINT_4, 3, true},
      {HandType::VELTRA_16, HandSide::RIGHT, FingerType::INDEX, JointType::JOINT_1, 4, false},
      {HandType::VELTRA_16, HandSide::RIGHT, FingerType::MIDDLE, JointType::JOINT_1, 7, true},
      {HandType::VELTRA_16, HandSide::LEFT, FingerType::THUMB, JointType::JOINT_1, 16, true},
      {HandType::VELTRA_16, HandSide::LEFT, FingerType::THUMB, JointType::JOINT_2, 1, true},
      {HandType::VELTRA_16, HandSide::LEFT, FingerType::MIDDLE, JointType::JOINT_1, 7, false},
      {HandType::VELTRA_16, HandSide::LEFT, FingerType::LITTLE, JointType::JOINT_2, 14, false},
  };
  // Holds the hand type and side currently started; empty before the first row, so the first
  // comparison always starts a hand.
  std::optional<std::pair<HandType, HandSide>> current;
  for (const auto& c : table) {
    // The rows are grouped by type and side, so the hand restarts only when a group changes, not
    // once per row.
    if (current != std::pair{c.type, c.side}) {
      start(c.type, c.side);
      current = std::pair{c.type, c.side};
    }
    hand_->set_joint_angle(c.finger, c.joint, 0.3);
    hand_->set_joint_angle(c.finger, c.joint, -0.7, 0.2);
    // speed 0.85 -> 27852 (0.85 * 32767 rounded), speed 0.2 -> 6553
    EXPECT_THAT(angle_commands(), ElementsAre(AngleCommand{c.motor, raw_of(0.3, c.same_sign), 27852},
                                              AngleCommand{c.motor, raw_of(-0.7, c.same_sign), 6553}))
        << hand::utils::sarnoth::to_value(c.type) << " " << hand::utils::sarnoth::to_value(c.side) << " "
        << hand::utils::sarnoth::to_value(c.finger) << "." << hand::utils::sarnoth::to_value(c.joint);
    // The enabled simulated motor went there.
    EXPECT_NEAR(bus_->motor(c.motor).angle_deg, raw_of(-0.7, c.same_sign) / 128.0, 1e-9);
  }
}

// set_finger_angles without a speed sends raw speed 16384 (0.5 of 32767, rounded), one command per
// joint in the order given.
TEST_F(SimHand, FingerAnglesAreAllOrNothing) {
  start();
  hand_->set_finger_angles(FingerType::INDEX,
                           {{JointType::JOINT_1, 0.1}, {JointType::JOINT_2, 0.2}, {JointType::JOINT_3, 0.3}});
  EXPECT_THAT(angle_commands(),
              ElementsAre(AngleCommand{4, raw_of(0.1, true), 16384}, AngleCommand{5, raw_of(0.2, false), 16384},
                          AngleCommand{6, raw_of(0.3, true), 16384}));
  // An unknown joint in second place: nothing is queued, not even the first entry.
  EXPECT_EQ(error_of<std::invalid_argument>([&] {
              // JOINT_4 on INDEX is refused while the map is checked, before any entry is queued;
              // the next line confirms that JOINT_1 was not sent either.
              hand_->set_finger_angles(FingerType::INDEX, {{JointType::JOINT_1, 0.1}, {JointType::JOINT_4, 0.2}});
            }),
            "无效的手指和关节组合: index, DIP");
  EXPECT_TRUE(angle_commands().empty());
  // An empty map is not an error and writes no frame at all; the sentinel check covers every frame
  // type, not only angle commands.
  hand_->set_finger_angles(FingerType::INDEX, {});
  EXPECT_TRUE(frames_until_sentinel().empty());
}

TEST_F(SimHand, JogKeepsTheMotorsDirection) {
  start();
  hand_->jog_joint(FingerType::RING, JointType::JOINT_2, 1);  // sign false: direction unchanged
  hand_->jog_joint(FingerType::THUMB, JointType::JOINT_1, 2);
  const auto frames = frames_until_sentinel();
  ASSERT_EQ(frames.size(), 2u);
  // Jog frames carry CAN id 0xF0, the motor in byte 8 and the direction in byte 10. RING JOINT_2
  // (motor 11, sign false) keeps direction 1, so the direction is passed through unchanged.
  for (const auto& [frame, motor, direction] : {std::tuple{frames[0], 11, 1}, std::tuple{frames[1], 1, 2}}) {
    EXPECT_EQ(can_id(frame), 0xF0u);
    EXPECT_EQ(frame[8], motor);
    EXPECT_EQ(frame[10], direction);
  }
  EXPECT_EQ(bus_->motor(11).jog_direction, 1);
  // A direction the motor does not know fails on the send thread, as an error response.
  hand_->clear_response_queue();
  hand_->jog_joint(FingerType::INDEX, JointType::JOINT_1, 7);
  EXPECT_TRUE(frames_until_sentinel().empty());
  std::optional<Response> response = hand_->get_response(2.0);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->type, ResponseType::ERROR_RESPONSE);
  EXPECT_EQ(response->data.at("error"), "无效的方向值: 7");
}

// =============================================================================================
// Joint broadcasts on the simulated bus
// =============================================================================================

TEST_F(SimHand, AngleBroadcastSignsAndDegrees) {
  // Runs once for the 15-joint right hand and once for the 16-joint left hand; each entry names
  // its motor and sign for that hand.
  for (const auto& [type, side] :
       {std::pair{HandType::VELTRA, HandSide::RIGHT}, std::pair{HandType::VELTRA_16, HandSide::LEFT}}) {
    start(type, side);
    const bool v16 = type == HandType::VELTRA_16;
    // (finger, joint, angle, motor, same sign) written out from the tables.
    struct Entry {
      FingerType finger;
      JointType joint;
      double angle;
      int motor;
      bool same;
    };
    const std::vector<Entry> entries =
        v16 ? std::vector<Entry>{{FingerType::THUMB, JointType::JOINT_1, rad(-10), 16, true},
                                 {FingerType::THUMB, JointType::JOINT_4, 0.5, 3, true},
                                 {FingerType::MIDDLE, JointType::JOINT_3, rad(-5.5), 9, true},
                                 {FingerType::MIDDLE, JointType::JOINT_1, 0.25, 7, false}}
            : std::vector<Entry>{{FingerType::THUMB, JointType::JOINT_1, rad(-10), 1, false},
                                 {FingerType::INDEX, JointType::JOINT_1, 0.5, 4, true},
                                 {FingerType::MIDDLE, JointType::JOINT_3, rad(-5.5), 9, true},
                                 {FingerType::RING, JointType::JOINT_2, kPi / 2, 11, false}};
    JointValueMap angles;
    // group_slots yields one slot per motor id 1 to 16. Motors absent from the map stay 0, and so
    // does slot 16 on the 15-joint hand.
    std::vector<int> expected(16, 0);
    for (const auto& e : entries) {
      angles.insert_or_assign({e.finger, e.joint}, e.angle);
      expected[e.motor - 1] = raw_of(e.angle, e.same);
    }
    hand_->set_joint_angles_broadcast(angles);
    EXPECT_EQ(group_slots(frames_until_sentinel(), 0xAB), expected);
    // Worked values: 0.5 rad is 28.64788975654116 degrees -> 3666; -5.5 degrees through radians
    // and back -> -704.
    EXPECT_EQ(expected[v16 ? 8 : 3], v16 ? -704 : 3666);
  }
}

TEST_F(SimHand, SpeedAndCurrentBroadcastsPassValuesUnchanged) {
  for (const HandType type : {HandType::VELTRA, HandType::VELTRA_16}) {
    start(type);
    // THUMB JOINT_1 is motor 16 on the 16-joint hand and motor 1 on the 15-joint hand.
    const int thumb = type == HandType::VELTRA_16 ? 16 : 1;
    // (THUMB, JOINT_1) has the opposite sign on both hands: speeds and currents keep theirs.
    hand_->set_joint_speeds_broadcast(
        {{{FingerType::THUMB, JointType::JOINT_1}, 50.0}, {{FingerType::INDEX, JointType::JOINT_2}, 100.0}});
    hand_->set_joint_currents_broadcast(
        {{{FingerType::THUMB, JointType::JOINT_1}, 800.0}, {{FingerType::LITTLE, JointType::JOINT_3}, 1200.0}});
    const auto frames = frames_until_sentinel();
    const auto speeds = group_slots(frames, 0xAD);
    const auto currents = group_slots(frames, 0xAF);
    // 0.5 × 32767 = 16383.5, which rounds to the even value 16384. Motor 5 (INDEX JOINT_2) at 100
    // gets the full 32767.
    EXPECT_EQ(speeds[thumb - 1], 16384);  // 50 % of 32767, ties to even
    EXPECT_EQ(speeds[5 - 1], 32767);
    EXPECT_EQ(currents[thumb - 1], 800);
    EXPECT_EQ(currents[15 - 1], 1200);
    EXPECT_EQ(bus_->motor(thumb).current_ma, 800);
    // The simulated motor turns the raw speed back into a percentage, so the check expects 16384 ×
    // 100 / 32767 rather than exactly 50.
    EXPECT_DOUBLE_EQ(bus_->motor(thumb).speed_percent, 16384 * 100.0 / 32767);
  }
}

TEST_F(SimHand, BroadcastsSendNothingForEmptyOrRefusedMaps) {
  start();
  // Empty maps are accepted silently. The two maps below hold a joint the 15-joint hand lacks, and
  // each is refused before any frame goes out, even with a valid entry ahead of it.
  hand_->set_joint_angles_broadcast({});
  hand_->set_joint_speeds_broadcast({});
  hand_->set_joint_currents_broadcast({});
  EXPECT_THROW(hand_->set_joint_angles_broadcast(
                   {{{FingerType::INDEX, JointType::JOINT_1}, 0.1}, {{FingerType::THUMB, JointType::JOINT_4}, 0.1}}),
               std::invalid_argument);
  EXPECT_THROW(hand_->set_joint_currents_broadcast({{{FingerType::THUMB, JointType::JOINT_4}, 10.0}}),
               std::invalid_argument);
  EXPECT_TRUE(frames_until_sentinel().empty());
}

// =============================================================================================
// Joint reads and telemetry on the simulated bus
// =============================================================================================

TEST_F(SimHand, JointAnglesReadBackInRadiansWithTheJointsSign) {
  for (const auto& [type, side] :
       {std::pair{HandType::VELTRA, HandSide::RIGHT}, std::pair{HandType::VELTRA_16, HandSide::LEFT}}) {
    start(type, side);
    const bool v16 = type == HandType::VELTRA_16;
    // On both hands motor 5 has the opposite sign, so 10 degrees on the motor reads back as -10
    // degrees, which is -0.17453 rad.
    set_motor(5, 10.0);             // INDEX JOINT_2: opposite sign on both
    if (v16) set_motor(16, -20.0);  // THUMB JOINT_1 on the 16-joint hand (left: same sign)
    set_motor(3, 30.5);             // THUMB JOINT_3 (15) or JOINT_4 (16): same sign
    auto index2 = hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_2, true, 2.0);
    ASSERT_TRUE(index2.has_value());
    EXPECT_DOUBLE_EQ(*index2, -0.17453292519943295);
    const JointType motor3_joint = v16 ? JointType::JOINT_4 : JointType::JOINT_3;
    auto thumb = hand_->get_joint_angle(FingerType::THUMB, motor3_joint, true, 2.0);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_DOUBLE_EQ(*thumb, 30.5 * kPi / 180);
    if (v16) {
      auto thumb1 = hand_->get_joint_angle(FingerType::THUMB, JointType::JOINT_1, true, 2.0);
      ASSERT_TRUE(thumb1.has_value());
      EXPECT_DOUBLE_EQ(*thumb1, -20.0 * kPi / 180);
    }
    // The queued (not synchronous) read with a budget that covers the round trip.
    auto queued = hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_2, false, 2.0);
    ASSERT_TRUE(queued.has_value());
    EXPECT_DOUBLE_EQ(*queued, -0.17453292519943295);
  }
  // A silent motor gives no reading.
  bus_->set_silent(4, true);
  // This runs on the last hand started (16-joint left), where INDEX JOINT_1 is motor 4. The
  // explicit 0.2 s call and the call with defaults both give up without a value.
  EXPECT_FALSE(hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_1, true, 0.2).has_value());
  EXPECT_FALSE(hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_1).has_value());
}

TEST_F(SimHand, CurrentAnglesOfTheFourJointThumbReadMotor3Last) {
  start(HandType::VELTRA_16);
  (void)hand_->get_current_angles(FingerType::THUMB);
  std::vector<int> asked;
  for (const auto& f : frames_until_sentinel()) {
    // Collects, in wire order, the motor id in byte 8 of each standard frame with id 0xA0 and byte
    // 9 equal to 1, the filter used here for angle requests.
    if (is_standard(f) && can_id(f) == 0xA0 && f[9] == 1) asked.push_back(f[8]);
  }
  EXPECT_THAT(asked, ElementsAre(16, 1, 2, 3));
}

TEST_F(SimHand, PositionsAndVelocitiesOfOneJointAndOfTheHand) {
  for (const auto& [type, side] :
       {std::pair{HandType::VELTRA, HandSide::RIGHT}, std::pair{HandType::VELTRA_16, HandSide::RIGHT}}) {
    start(type, side);
    const int count = type == HandType::VELTRA_16 ? 16 : 15;
    // Each motor gets a distinct angle of 3·id − 20 degrees (motor 5: −5) and a distinct third
    // value of 100·id − 700, so a row read from the wrong motor would not match.
    for (int id = 1; id <= count; ++id) set_motor(id, 3.0 * id - 20.0, static_cast<std::int16_t>(100 * id - 700));
    // Motor 7 never answers, so its joint's record must come back with every field null instead of
    // failing the whole read.
    bus_->set_silent(7, true);
    // The driver's own telemetry of every motor, in motor space: the oracle for the conversion.
    const auto telemetry = hand_->get_all_motors_angle_speed_current(true, 1.0);
    ASSERT_FALSE(telemetry.at(5).at("angle_deg").is_null());
    ASSERT_FALSE(telemetry.at(5).at("speed_rpm").is_null());
    const auto all = hand_->get_all_joints_pos_vel(true, 1.0);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    std::vector<Key> keys;
    for (const auto& [key, record] : all) keys.push_back(key);
    // The 15-joint hand lists the thumb first; the 16-joint hand lists its four thumb joints last.
    if (count == 15) {
      EXPECT_EQ(keys.front(), (Key{FingerType::THUMB, JointType::JOINT_1}));
      EXPECT_EQ(keys.back(), (Key{FingerType::LITTLE, JointType::JOINT_3}));
    } else {
      EXPECT_EQ(keys.front(), (Key{FingerType::INDEX, JointType::JOINT_1}));
      EXPECT_THAT(std::vector<Key>(keys.end() - 4, keys.end()),
                  ElementsAre(Key{FingerType::THUMB, JointType::JOINT_1}, Key{FingerType::THUMB, JointType::JOINT_2},
                              Key{FingerType::THUMB, JointType::JOINT_3}, Key{FingerType::THUMB, JointType::JOINT_4}));
    }
    for (const auto& [key, record] : all) {
      const int id = hand_->motor_map().at(key);
      if (id == 7) {
        EXPECT_EQ(record.dump(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})");
        continue;
      }
      // The sign comes from the hand's own mapping manager. For example, motor 5 on the 15-joint
      // right hand has the opposite sign, so −5 degrees on the motor becomes +0.0873 rad.
      const double sign = hand_->mapping_manager().get_joint_sign_mapping(key.first, key.second) ? 1.0 : -1.0;
      const auto& motor_row = telemetry.at(id);
      EXPECT_NEAR(record.at("pos_rad").get<double>(), sign * (3.0 * id - 20.0) * kPi / 180, 1e-9) << id;
      // Speeds take the joint's sign too; rad/s is rpm × 2π / 60, so 60 rpm is 2π rad/s.
      EXPECT_DOUBLE_EQ(record.at("vel_rpm").get<double>(), sign * motor_row.at("speed_rpm").get<double>()) << id;
      EXPECT_DOUBLE_EQ(record.at("vel_rad_s").get<double>(),
                       sign * motor_row.at("speed_rpm").get<double>() * 2 * kPi / 60)
          << id;
    }
    // One joint with one information-02 read.
    const Record one = hand_->get_joints_pos_vel(FingerType::INDEX, JointType::JOINT_2, 1.0);
    EXPECT_EQ(one, all.at(Key{FingerType::INDEX, JointType::JOINT_2}));
    EXPECT_EQ(hand_->get_joints_pos_vel(FingerType::MIDDLE, JointType::JOINT_1, 0.1).dump(),
              R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})");
  }
}

// =============================================================================================
// End to end through the simulated SLCAN adapter (CAN FD)
// =============================================================================================

class SlcanHand : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    init_logging();
    // The adapter tests are skipped in builds without the CAN controller instead of failing.
    if (!hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "CAN controller not built in";
  }
};

TEST_P(SlcanHand, JointsThroughTheAdapter) {
  hand::sim::SlcanAdapter adapter;
  // The simulated bus serves 16 motors through the adapter, and the hand opens the adapter's
  // device path.
  MotorBus bus(adapter, {.motor_count = 16});
  VeltraHand hand(HandType::VELTRA_16, "left", adapter.device_path(), 230400, 0.0,
                  {.use_slcan = true, .slcan_backend = GetParam()});
  EXPECT_TRUE(hand.use_slcan());
  // Constructing the hand does not connect it; connect() does.
  EXPECT_FALSE(hand.is_connected());
  ASSERT_TRUE(hand.connect());
  EXPECT_TRUE(hand.is_connected());
  hand.enable_all_motors();
  hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, 0.3);  // left 16: same sign, motor 16
  // The command crosses the adapter asynchronously, so the test polls, for at most 10 s, until
  // motor 16 leaves 0 degrees.
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && bus.motor(16).angle_deg == 0.0) std::this_thread::sleep_for(5ms);
  EXPECT_NEAR(bus.motor(16).angle_deg, raw_of(0.3, true) / 128.0, 1e-9);
  const auto angle = hand.get_joint_angle(FingerType::THUMB, JointType::JOINT_1, true, 2.0);
  ASSERT_TRUE(angle.has_value());
  // The tolerance is one motor step, 1/128 degree in radians, the precision lost when 0.3 rad is
  // encoded.
  EXPECT_NEAR(*angle, 0.3, kPi / 180 / 128);
  const auto all = hand.get_all_joints_pos_vel(true, 2.0);
  ASSERT_EQ(all.size(), 16u);
  for (const auto& [key, record] : all) EXPECT_FALSE(record.at("pos_rad").is_null());
  EXPECT_NEAR(all.at(Key{FingerType::THUMB, JointType::JOINT_1}).at("pos_rad").get<double>(), 0.3, kPi / 180 / 128);
  hand.disconnect();
  EXPECT_FALSE(hand.is_connected());
}

// Runs the end-to-end test once per SLCAN backend name.
INSTANTIATE_TEST_SUITE_P(Backends, SlcanHand, ::testing::Values("native", "protocol"));

}  // namespace
