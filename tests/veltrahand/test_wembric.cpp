// Tests of the first family's hand controller VeltraHand and its mapping module: construction,
// joint addressing, the planar finger model, and every joint operation against the simulated
// motor bus on a pseudo-terminal (the frames on the wire and the joint values read back), for
// the 15- and 16-joint hands and both sides; one end-to-end run through the simulated SLCAN
// adapter.

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"
#include "hand/veltrahand/motor.hpp"
#include "hand/veltrahand/sarnoth.hpp"
#include "hand/veltrahand/wembric.hpp"
#include "sim/motor_bus.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using hand::core::Record;
using hand::sim::MotorBus;
using hand::sim::SimMotorState;
using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using hand::veltrahand::wembric::DriverOptions;
using hand::veltrahand::wembric::FingerAngleMap;
using hand::veltrahand::wembric::FingerType;
using hand::veltrahand::wembric::GestureType;
using hand::veltrahand::wembric::HandSide;
using hand::veltrahand::wembric::HandType;
using hand::veltrahand::wembric::JointType;
using hand::veltrahand::wembric::JointValueMap;
using hand::veltrahand::wembric::VeltraHand;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using Key = std::pair<FingerType, JointType>;

// Used wherever degrees and radians are converted, so the expected values use the same constant as
// the driver's worked conversions.
constexpr double kPi = std::numbers::pi;
// The wembric logger: init_logging raises it to DEBUG, and the zero-reset tests filter captured
// records by this name.
constexpr const char* kLogger = "hand.veltrahand.wembric";
// The runtime_error message the hand throws when a joint command needs the motor connection and
// the hand has none.
constexpr const char* kNotConnected = "未连接到电机控制系统";

// Whichever caller runs first (the global environment, a fixture's SetUp or a test body) does the
// setup. The function-local static lambda runs exactly once, so repeated calls cost nothing and
// the directory override is never changed once set.
void init_logging() {
  // C++ initialises a function-local static once, even with concurrent callers; the lambda's
  // result is kept only to hold that guarantee.
  static const bool once = [] {
    hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-wembric-test"));
    hand::lurvo::lurvo().set_script_level(kLogger, "DEBUG");
    return true;
  }();
  (void)once;
}

/// Every test logs into a folder of its own, chosen before the logging manager's first use.
class LoggingEnvironment : public ::testing::Environment {
 public:
  // Runs before any test, so tests that never call init_logging themselves, such as the zero-reset
  // failure test, still log into the test folder.
  void SetUp() override { init_logging(); }
};
// Registration happens during static initialisation, before main runs the tests; googletest takes
// ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kLoggingEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

/// Runs `fn` and returns the message of the exception of type E it throws ("" when none).
template <typename E, typename Fn>
std::string error_of(Fn&& fn) {
  // Only an exception of type E is caught; any other type propagates and fails the calling test.
  // When nothing is thrown the empty string is returned, so comparing the result against an
  // expected message fails visibly.
  try {
    fn();
  } catch (const E& error) {
    return error.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Frames as the bus received them
// ---------------------------------------------------------------------------------------------

std::uint32_t can_id(const std::vector<std::uint8_t>& f) {
  // Bytes 4 to 7 as a little-endian 32-bit value, for example F0 00 00 00 gives 0xF0. The top byte
  // is widened to uint32_t before the 24-bit shift because a promoted int would overflow when that
  // byte is 0x80 or more.
  return f[4] | (f[5] << 8) | (f[6] << 16) | (static_cast<std::uint32_t>(f[7]) << 24);
}
std::int16_t i16(const std::vector<std::uint8_t>& f, std::size_t at) {
  // Little-endian pair read as signed; under C++20 the narrowing cast wraps, so bytes 00 FD give
  // 0xFD00, which is -768.
  return static_cast<std::int16_t>(f[at] | (f[at + 1] << 8));
}
bool is_standard(const std::vector<std::uint8_t>& f) {
  // Only frames of exactly 20 bytes with this four-byte head count. Group broadcast frames, which
  // start 0x55 followed by another byte, are rejected here and decoded by group_slots instead.
  return f.size() == 20 && f[0] == 0x55 && f[1] == 0xAA && f[2] == 0x00 && f[3] == 0x14;
}

/// One decoded angle command (standard frame, mode byte 3).
struct AngleCommand {
  // The frame's CAN id, which the tests compare with motor numbers from the hand's mapping.
  int motor;
  int raw_angle;  ///< 1/128 degree
  // Bytes 10 and 11 of the frame; for example, speed 0.85 on set_joint_angle arrives as 27852.
  int raw_speed;
  // Defaulted member-wise equality lets ElementsAre and EXPECT_EQ compare decoded commands
  // directly.
  bool operator==(const AngleCommand&) const = default;
};
// Lets googletest and gmock print decoded commands in failure messages instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const AngleCommand& c) {
  return os << "{motor " << c.motor << ", raw " << c.raw_angle << ", speed " << c.raw_speed << "}";
}

// Returns nothing for any other frame, such as jog, read or zero frames, so angle_commands can
// drop them while keeping the order of the angle commands.
std::optional<AngleCommand> angle_command(const std::vector<std::uint8_t>& f) {
  if (!is_standard(f) || f[14] != 3) return std::nullopt;
  // Motor from the CAN id, angle from bytes 8 and 9, speed from bytes 10 and 11, all signed
  // little-endian.
  return AngleCommand{static_cast<int>(can_id(f)), i16(f, 8), i16(f, 10)};
}

/// Degrees to radians as the library's users write it (math.radians: x * (pi / 180)).
double rad(double degrees) { return degrees * (kPi / 180.0); }

/// Expected raw angle of a joint angle [rad] given the joint's sign (as the driver encodes it).
int raw_of(double joint_rad, bool same_sign) {
  // Joints whose sign flag is false run their motor the other way, so the angle is negated before
  // encoding.
  const double motor_rad = same_sign ? joint_rad : -joint_rad;
  // Truncation toward zero, not rounding. For example, 0.3 rad is 17.1887 degrees, times 128 is
  // 2200.16, giving 2200; -0.7 rad is -40.107 degrees, or -5133.7, giving -5133.
  return static_cast<int>(std::trunc(motor_rad * (180.0 / kPi) * 128.0));
}

/// The 16 slot values of a group frame pair (motors 1-8 from head1, 9-16 from head2).
std::vector<int> group_slots(const std::vector<std::vector<std::uint8_t>>& frames, std::uint8_t head1) {
  // Motors missing from the broadcast keep slot value 0, which is also what the tests expect for
  // motors they did not address.
  std::vector<int> slots(16, 0);
  int found = 0;
  for (const auto& f : frames) {
    // Standard frames start 0x55 0xAA. 0xAA is outside every head pair used here (0xAB/0xAC,
    // 0xAD/0xAE, 0xAF/0xB0), so standard frames and the other broadcasts' frames are skipped.
    if (f[0] != 0x55 || (f[1] != head1 && f[1] != head1 + 1)) continue;
    // The first head fills slots 0 to 7 (motors 1 to 8) and the following head fills slots 8 to 15
    // (motors 9 to 16).
    const int base = f[1] == head1 ? 0 : 8;
    // Each slot is a signed 16-bit value at bytes 2+2s, so slot 0 is bytes 2 and 3 and slot 7 is
    // bytes 16 and 17.
    for (int s = 0; s < 8; ++s) slots[base + s] = i16(f, 2 + 2 * s);
    ++found;
  }
  // A third matching frame would overwrite slots and make the count 3, so duplicates are caught as
  // well as missing frames.
  EXPECT_EQ(found, 2) << "both group frames";
  return slots;
}

// ---------------------------------------------------------------------------------------------
// A hand on the simulated motor bus
// ---------------------------------------------------------------------------------------------

/// Exposes the protected pause so that interpolation and gestures can be counted.
class CountingHand : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  // Each requested pause in call order, including zero pauses; the tests count them to see how
  // many steps an interpolation or gesture took.
  std::vector<double> pauses;

 protected:
  // Records the duration first and then delegates, so the real wait still happens and the gesture
  // timing test can measure it.
  void _pause(double seconds) override {
    pauses.push_back(seconds);
    VeltraHand::_pause(seconds);
  }
};

/// A hand whose joint readings can be scripted (the hand's own operations reach
/// get_joint_angle through the object: get_current_angles, forward_kinematics,
/// interpolate_to_position). Without a script it reads the bus, synchronously within
/// `live_timeout` when that is set, else with the caller's arguments.
class ScriptedHand : public CountingHand {
 public:
  using CountingHand::CountingHand;
  // When set, every joint read is answered from this map. A missing key and a key mapped to
  // nullopt both read as no value, which the hand's callers treat as an unreadable joint.
  std::optional<std::map<Key, std::optional<double>>> readings;
  // Lets reads that use the default arguments, such as those made by forward_kinematics, become
  // synchronous bus reads with this budget.
  std::optional<double> live_timeout;
  // Every call in order, scripted or not; the tests use it to prove which joints were read and
  // that nothing was read before a refusal.
  std::vector<Key> reads;
  // Overrides the virtual reader, so the hand's own operations that read joints through the object
  // see the script.
  std::optional<double> get_joint_angle(FingerType finger, JointType joint, bool sync = false,
                                        double timeout = 0.01) override {
    reads.emplace_back(finger, joint);
    if (!readings) {
      if (live_timeout) return VeltraHand::get_joint_angle(finger, joint, true, *live_timeout);
      return VeltraHand::get_joint_angle(finger, joint, sync, timeout);
    }
    (void)get_motor_id(finger, joint);
    auto it = readings->find({finger, joint});
    return it == readings->end() ? std::nullopt : it->second;
  }
};

// Each test starts a fresh simulated bus with a connected ScriptedHand. Commands are checked by
// reading back what the bus received up to a sentinel jog frame, which proves the driver's send
// thread has worked through everything queued earlier.
class SimHand : public ::testing::Test {
 protected:
  void SetUp() override { init_logging(); }

  /// Starts a bus for `type` and a hand connected to it (send interval 0), motors enabled.
  void start(HandType type = HandType::VELTRA, HandSide side = HandSide::RIGHT) {
    // The hand is destroyed before the bus it is connected to, and both before the replacements
    // are built, so a test can call start more than once.
    hand_.reset();
    bus_.reset();
    // Only VELTRA_16 gets a 16-motor bus; every other type gets 15, matching the hand's
    // motor_count.
    bus_ = std::make_unique<MotorBus>(hand::sim::MotorBusOptions{.motor_count = type == HandType::VELTRA_16 ? 16 : 15});
    // A send interval of 0 means no pacing between frames, so a test's commands reach the bus
    // quickly.
    hand_ = std::make_unique<ScriptedHand>(type, side, bus_->device_path(), 230400, 0.0);
    ASSERT_TRUE(hand_->connect());
    hand_->enable_all_motors();
    // Waits until the enable traffic has reached the bus and then discards it, so later frame
    // checks see only the test's own commands.
    ASSERT_TRUE(bus_->wait_for_frames(1, 5s));
    bus_->clear_received();
  }

  /// Queues a jog stop of motor 15 behind everything queued so far and returns the frames
  /// received before it: the driver has then executed every earlier command.
  std::vector<std::vector<std::uint8_t>> frames_until_sentinel() {
    // Jog stop of motor 15 with direction 0. The send thread handles queued commands in order, so
    // once this frame is seen every earlier command has been sent or rejected.
    hand_->jog_motor(15, 0);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      const auto frames = bus_->frames_received();
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i].bytes;
        // The sentinel is recognised by the jog frame's shape: CAN id 0xF0 with the motor in byte
        // 8.
        if (is_standard(f) && can_id(f) == 0xF0 && f[8] == 15) {
          std::vector<std::vector<std::uint8_t>> before;
          for (std::size_t k = 0; k < i; ++k) before.push_back(frames[k].bytes);
          // Clears the sentinel and anything after it, so the next call starts from an empty
          // record.
          bus_->clear_received();
          return before;
        }
      }
      std::this_thread::sleep_for(2ms);
    }
    // Non-fatal failure with an empty result; the test carries on but is marked failed.
    ADD_FAILURE() << "sentinel frame never arrived";
    return {};
  }

  // Waits for the sentinel and keeps only the angle commands in send order, dropping jogs, reads
  // and zero frames.
  std::vector<AngleCommand> angle_commands() {
    std::vector<AngleCommand> out;
    for (const auto& f : frames_until_sentinel()) {
      if (auto c = angle_command(f)) out.push_back(*c);
    }
    return out;
  }

  // Copies the motor's current simulated state and changes only angle and raw speed, so its other
  // fields such as enable state are kept; raw speed defaults to 0.
  void set_motor(int id, double angle_deg, std::int16_t speed_raw = 0) {
    SimMotorState state = bus_->motor(id);
    state.angle_deg = angle_deg;
    state.speed_raw = speed_raw;
    bus_->set_motor(id, state);
  }

  // Rebuilt by start; the device path handed to the hand comes from this bus.
  std::unique_ptr<MotorBus> bus_;
  // Kept as ScriptedHand so tests can script readings, force live reads and inspect pauses and
  // reads.
  std::unique_ptr<ScriptedHand> hand_;
};

// =============================================================================================
// Mapping module
// =============================================================================================

TEST(WembricMapping, HandsOutTheHandModelsOwnVocabulary) {
  namespace vs = hand::veltrahand::sarnoth;
  namespace us = hand::utils::sarnoth;
  // Compile-time checks that both namespaces name the same enum types, so values pass between them
  // without conversion.
  static_assert(std::is_same_v<vs::FingerType, us::FingerType>);
  static_assert(std::is_same_v<vs::JointType, us::JointType>);
  static_assert(std::is_same_v<vs::GestureType, us::GestureType>);
  // Address equality shows the lookup tables are the same object, not copies.
  EXPECT_EQ(&vs::FINGER_ID_TO_TYPE(), &us::FINGER_ID_TO_TYPE());
  EXPECT_EQ(&vs::JOINT_ID_TO_TYPE(), &us::JOINT_ID_TO_TYPE());
  EXPECT_EQ(vs::to_value(vs::JointType::JOINT_4), "DIP");
  // A member taken from here finds its motor in the first family's motor mapping.
  hand::veltrahand::zabrec::MotorMappingManager mapping;
  // The mapping manager resolves a finger and joint taken from the veltrahand namespace: ring
  // JOINT_2 on the default hand is motor 11.
  EXPECT_EQ(mapping.get_motor_id(vs::FingerType::RING, vs::JointType::JOINT_2), 11);
}

// =============================================================================================
// Construction and joint addressing (no transport)
// =============================================================================================

TEST(WembricConstruction, Defaults) {
  // Called directly because this plain test reads the driver's construction log, which must land
  // in the test folder.
  init_logging();
  // The capture must exist before the hand is built, since the driver logs its send interval
  // during construction.
  hand::testing::LogCapture logs;
  VeltraHand hand;
  EXPECT_EQ(hand.hand_type(), HandType::VELTRA);
  EXPECT_EQ(hand.hand_side(), HandSide::RIGHT);
  EXPECT_EQ(hand.port(), "COM4");
  EXPECT_EQ(hand.baudrate(), 230400u);
  EXPECT_EQ(hand.send_interval(), 3.0);
  EXPECT_EQ(hand.motor_count(), 15);
  EXPECT_FALSE(hand.use_slcan());
  EXPECT_FALSE(hand.is_connected());
  // The interval is logged both in seconds and in milliseconds with two decimals: 3.0 s becomes
  // 3000.00 ms.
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
  // Only VELTRA_16 has 16 motors; the other four types listed have 15.
  const std::vector<std::pair<HandType, int>> table{{HandType::VELTRA, 15},
                                                    {HandType::VELTRA_16, 16},
                                                    {HandType::KORVATH_16, 15},
                                                    {HandType::KORVATH, 15},
                                                    {HandType::VELTRA_WITH_WRIST, 15}};
  for (const auto& [type, count] : table) {
    // The port is never opened because no connect call is made, so any path works here.
    VeltraHand hand(type, HandSide::LEFT, "/dev/null", 115200, 0.0);
    EXPECT_EQ(hand.motor_count(), count) << hand::utils::sarnoth::to_value(type);
    EXPECT_EQ(hand.hand_side(), HandSide::LEFT);
    EXPECT_EQ(hand.baudrate(), 115200u);
    EXPECT_EQ(hand.send_interval(), 0.0);
  }
}

TEST(WembricConstruction, SideTexts) {
  // Parsing ignores letter case and accepts full names, single letters and BOTH as a synonym for
  // double.
  const std::vector<std::pair<std::string, HandSide>> accepted{
      {"right", HandSide::RIGHT}, {"RIGHT", HandSide::RIGHT}, {"R", HandSide::RIGHT},
      {"r", HandSide::RIGHT},     {"Left", HandSide::LEFT},   {"L", HandSide::LEFT},
      {"Double", HandSide::DOUBLE}, {"BOTH", HandSide::DOUBLE}, {"d", HandSide::DOUBLE}};
  for (const auto& [text, side] : accepted) {
    EXPECT_EQ(hand::veltrahand::wembric::parse_hand_side(text), side) << text;
    VeltraHand hand(HandType::VELTRA, text);
    EXPECT_EQ(hand.hand_side(), side) << text;
    EXPECT_EQ(hand.mapping_manager().hand_side(), side) << text;
  }
  // Refusals quote the input lowercased ("Up" appears as "up") but keep surrounding spaces,
  // showing that whitespace is not trimmed. The empty string is refused too.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"Up", "不支持的手部侧边: up，支持的值: right, left, double"},
      {" right", "不支持的手部侧边:  right，支持的值: right, left, double"},
      {"right ", "不支持的手部侧边: right ，支持的值: right, left, double"},
      {"", "不支持的手部侧边: ，支持的值: right, left, double"}};
  for (const auto& [text, message] : refused) {
    // The constructor overload that takes side text refuses with the same invalid_argument message
    // as parse_hand_side.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { VeltraHand hand(HandType::VELTRA, text); }), message);
  }
}

// The driver's construction log with the 0.5 s interval appears even though the side is refused,
// so the driver base is built before the side text is parsed and the exception is thrown
// afterwards.
TEST(WembricConstruction, RefusedSideComesAfterTheDriverWasBuilt) {
  init_logging();
  hand::testing::LogCapture logs;
  EXPECT_THROW(VeltraHand(HandType::VELTRA_16, "up", "COM7", 230400, 0.5), std::invalid_argument);
  EXPECT_TRUE(logs.contains("hand.veltrahand.motor - INFO - Motor 初始化 - 发送间隔: 0.5s (500.00ms)"));
}

// The 15-joint thumb has no JOINT_4. The 16-joint thumb has JOINT_4 on motor 3 and JOINT_1 on
// motor 16. Fingers other than the thumb have no JOINT_4 on either hand.
TEST(WembricConstruction, MotorIdsAndRefusedJoints) {
  VeltraHand v15;
  VeltraHand v16(HandType::VELTRA_16);
  EXPECT_EQ(v15.get_motor_id(FingerType::THUMB, JointType::JOINT_1), 1);
  EXPECT_EQ(v15.get_motor_id(FingerType::LITTLE, JointType::JOINT_3), 15);
  EXPECT_EQ(v16.get_motor_id(FingerType::THUMB, JointType::JOINT_1), 16);
  EXPECT_EQ(v16.get_motor_id(FingerType::THUMB, JointType::JOINT_4), 3);
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.get_motor_id(FingerType::THUMB, JointType::JOINT_4); }),
            "无效的手指和关节组合: thumb, DIP");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v16.get_motor_id(FingerType::INDEX, JointType::JOINT_4); }),
            "无效的手指和关节组合: index, DIP");
  // The mapping refuses before the connection is looked at.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.set_joint_angle(FingerType::THUMB, JointType::JOINT_4, 0.1); }),
            "无效的手指和关节组合: thumb, DIP");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.jog_joint(FingerType::INDEX, JointType::JOINT_4, 1); }),
            "无效的手指和关节组合: index, DIP");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.get_joint_angle(FingerType::INDEX, JointType::JOINT_4); }),
            "无效的手指和关节组合: index, DIP");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { v15.get_joints_pos_vel(FingerType::INDEX, JointType::JOINT_4); }),
            "无效的手指和关节组合: index, DIP");
  // Then the connection.
  EXPECT_EQ(error_of<std::runtime_error>([&] { v15.set_joint_angle(FingerType::INDEX, JointType::JOINT_1, 0.1); }),
            kNotConnected);
  EXPECT_EQ(error_of<std::runtime_error>([&] { v15.jog_joint(FingerType::INDEX, JointType::JOINT_1, 1); }),
            kNotConnected);
}

// Joint configurations are turned into joint types by their name field alone.
TEST(WembricConstruction, JointConfigNames) {
  using hand::utils::sarnoth::JointConfig;
  const std::vector<std::pair<std::string, JointType>> table{
      {"MCP_1", JointType::JOINT_1}, {"MCP_2", JointType::JOINT_2}, {"PIP", JointType::JOINT_3}, {"DIP", JointType::JOINT_4}};
  for (const auto& [name, joint] : table) {
    // The label and the third constructor argument do not affect the result here.
    EXPECT_EQ(VeltraHand::_convert_joint_config_to_joint_type(JointConfig(name, "关节", 0)), joint);
  }
  // Names outside the four finger-joint names are refused with the name quoted.
  EXPECT_EQ(error_of<std::invalid_argument>(
                [] { VeltraHand::_convert_joint_config_to_joint_type(JointConfig("WRIST_1", "腕关节", 0)); }),
            "不支持的关节名称: WRIST_1");
  // A plain string is accepted as input, and matching is case-sensitive: "dip" is refused although
  // "DIP" names JOINT_4.
  EXPECT_EQ(error_of<std::invalid_argument>([] { VeltraHand::_convert_joint_config_to_joint_type("dip"); }),
            "不支持的关节名称: dip");
}

// Length tables run THUMB to LITTLE, each with exactly JOINT_1 to JOINT_3, even on the 16-joint
// hand whose thumb has a fourth motor. Total reaches are 75, 90, 105, 90 and 75.
TEST(WembricConstruction, FingerLengths) {
  VeltraHand hand(HandType::VELTRA_16);
  const std::vector<std::pair<FingerType, std::vector<int>>> table{{FingerType::THUMB, {30, 25, 20}},
                                                                   {FingerType::INDEX, {35, 30, 25}},
                                                                   {FingerType::MIDDLE, {40, 35, 30}},
                                                                   {FingerType::RING, {35, 30, 25}},
                                                                   {FingerType::LITTLE, {30, 25, 20}}};
  ASSERT_EQ(hand.finger_lengths().size(), table.size());
  std::size_t i = 0;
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

// Empty inputs return before the connection check. Reads on an unconnected hand give empty values
// instead of throwing.
TEST(WembricConstruction, UnconnectedHandQueuesNothingAndReadsEmpty) {
  VeltraHand hand;
  // Empty inputs send nothing, whatever the connection.
  EXPECT_NO_THROW(hand.set_finger_angles(FingerType::INDEX, {}));
  EXPECT_NO_THROW(hand.set_joint_angles_broadcast({}));
  EXPECT_NO_THROW(hand.set_joint_speeds_broadcast({}));
  EXPECT_NO_THROW(hand.set_joint_currents_broadcast({}));
  // A broadcast translates every entry before it meets the missing connection.
  EXPECT_EQ(error_of<std::invalid_argument>([&] {
              hand.set_joint_angles_broadcast({{{FingerType::INDEX, JointType::JOINT_1}, 0.1},
                                               {{FingerType::RING, JointType::JOINT_4}, 0.1}});
            }),
            "无效的手指和关节组合: ring, DIP");
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { hand.set_joint_speeds_broadcast({{{FingerType::INDEX, JointType::JOINT_1}, 10.0}}); }),
            kNotConnected);
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { hand.set_joint_currents_broadcast({{{FingerType::INDEX, JointType::JOINT_1}, 10.0}}); }),
            kNotConnected);
  // Unconnected reads give nullopt rather than throwing, unlike the command methods.
  EXPECT_FALSE(hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_1).has_value());
  const Record pv = hand.get_joints_pos_vel(FingerType::INDEX, JointType::JOINT_1);
  EXPECT_EQ(pv.dump(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})");
  // One entry per joint of the 15-joint hand, each the all-null record.
  const auto all = hand.get_all_joints_pos_vel(false, 0.01);
  EXPECT_EQ(all.size(), 15u);
  for (const auto& [key, record] : all) EXPECT_EQ(record, pv);
  // Nothing was queued by the refused or empty calls above.
  EXPECT_EQ(hand.get_queue_status()["command_queue_size"], 0);
  // The zero reset checks the connection itself and throws a different message from kNotConnected.
  EXPECT_EQ(error_of<std::runtime_error>([&] { hand.hand_reset_zero(); }), "未连接到手部硬件");
}

// =============================================================================================
// Planar finger kinematics
// =============================================================================================

/// The planar chain, written out independently: x = sum L_i cos(t1 + .. + ti), y likewise.
std::pair<double, double> planar_fk(const std::vector<double>& lengths, const std::vector<double>& angles) {
  // The angles accumulate: each link points along the sum of the joint angles up to it. For
  // lengths 40, 35, 30 and angles 0, π/2, 0 the tip is at (40, 65).
  double theta = 0, x = 0, y = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    theta += angles[i];
    x += lengths[i] * std::cos(theta);
    y += lengths[i] * std::sin(theta);
  }
  return {x, y};
}

// Lengths in the table's joint order, converted to double for planar_fk.
std::vector<double> lengths_of(const VeltraHand& hand, FingerType finger) {
  std::vector<double> out;
  for (const auto& [joint, length] : hand.finger_lengths().at(finger)) out.push_back(length);
  return out;
}

// Angles in the map's key order, which the IK test pins as JOINT_1, JOINT_2, JOINT_3.
std::vector<double> values_of(const FingerAngleMap& angles) {
  std::vector<double> out;
  for (const auto& [joint, angle] : angles) out.push_back(angle);
  return out;
}

TEST(WembricKinematics, InverseKinematicsEdgeCases) {
  VeltraHand hand;
  // Stretched finger: all zeros (the whole reach is accepted).
  EXPECT_THAT(values_of(hand.inverse_kinematics(FingerType::THUMB, 75, 0)), ElementsAre(0.0, 0.0, 0.0));
  // The index finger's full reach of 90 pointing straight down: only JOINT_1 turns, to -π/2.
  const auto down = values_of(hand.inverse_kinematics(FingerType::INDEX, 0, -90));
  EXPECT_DOUBLE_EQ(down[0], -kPi / 2);
  EXPECT_EQ(down[1], 0.0);
  EXPECT_EQ(down[2], 0.0);
  // Keys JOINT_1, JOINT_2, JOINT_3 in that order, JOINT_3 coupled to JOINT_2.
  const auto ik = hand.inverse_kinematics(FingerType::INDEX, 60, 30);
  std::vector<JointType> keys;
  for (const auto& [joint, angle] : ik) keys.push_back(joint);
  EXPECT_THAT(keys, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3));
  // JOINT_2 and JOINT_3 are always equal, and positive for this target, so the model has two free
  // angles: JOINT_1 and the shared bend.
  EXPECT_EQ(ik.at(JointType::JOINT_2), ik.at(JointType::JOINT_3));
  EXPECT_GT(ik.at(JointType::JOINT_2), 0.0);
  // Out of reach, too close to the base (the coupled finger cannot fold that far) or no number.
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{
           {75.0001, 0}, {200, 0}, {0, 0}, {3, 4}, {NAN, 0}, {0, INFINITY}}) {
    // All of these give the same invalid_argument: beyond 75, at the base, at distance 5 inside
    // the thumb's unreachable inner disc, NaN, and infinity.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { hand.inverse_kinematics(FingerType::THUMB, x, y); }),
              "目标位置超出可达范围")
        << x << ", " << y;
  }
}

// Every finger is checked against the planar model over the reachable ring between the coupled
// finger's nearest point and its full reach.
TEST(WembricKinematics, ForwardOfInverseReachesTheTargetOverTheWholeAnnulus) {
  VeltraHand hand;
  for (const FingerType finger : hand::veltrahand::sarnoth::members<FingerType>()) {
    const auto l = lengths_of(hand, finger);
    const double reach = l[0] + l[1] + l[2];
    // The nearest point of the coupled finger, found by brute force as an independent check.
    double nearest = reach;
    for (int i = 0; i <= 200000; ++i) {
      const double t = kPi * i / 200000.0;
      // With JOINT_1 at 0 only the bend varies; the smallest tip distance over 200001 samples is
      // the ring's inner radius.
      const auto [x, y] = planar_fk(l, {0.0, t, t});
      nearest = std::min(nearest, std::hypot(x, y));
    }
    int checked = 0;
    for (int ir = 0; ir <= 40; ++ir) {
      // 41 radii from 1e-6 above the inner radius to 1e-9 below the full reach, avoiding the exact
      // boundaries.
      const double r = nearest + 1e-6 + (reach - 1e-9 - nearest - 1e-6) * ir / 40.0;
      for (int ia = 0; ia < 24; ++ia) {
        // 24 directions at 15-degree steps starting at -π, so both ends of JOINT_1's range are
        // exercised.
        const double phi = -kPi + 2 * kPi * ia / 24.0;
        const double x = r * std::cos(phi), y = r * std::sin(phi);
        const auto angles = values_of(hand.inverse_kinematics(finger, x, y));
        const auto [fx, fy] = planar_fk(l, angles);
        EXPECT_NEAR(fx, x, 1e-7) << "finger " << int(finger) << " r " << r << " phi " << phi;
        EXPECT_NEAR(fy, y, 1e-7);
        EXPECT_EQ(angles[1], angles[2]);
        EXPECT_GE(angles[1], 0.0);
        // JOINT_1 lies in (-π, π]; the tolerance allows rounding just below -π.
        EXPECT_GT(angles[0], -kPi - 1e-12);
        EXPECT_LE(angles[0], kPi);
        ++checked;
      }
    }
    // 41 radii times 24 directions is 984 targets per finger.
    EXPECT_EQ(checked, 41 * 24);
    // Just inside and just outside the annulus.
    EXPECT_THROW(hand.inverse_kinematics(finger, nearest - 1e-3, 0), std::invalid_argument);
    EXPECT_NO_THROW(hand.inverse_kinematics(finger, reach, 0));
  }
}

TEST(WembricKinematics, ForwardKinematicsFromThePresentAngles) {
  // The script answers every joint read the hand makes, so no bus is needed.
  ScriptedHand hand;
  hand.readings = std::map<Key, std::optional<double>>{{{FingerType::INDEX, JointType::JOINT_1}, 0.0},
                   {{FingerType::INDEX, JointType::JOINT_2}, 0.0},
                   {{FingerType::INDEX, JointType::JOINT_3}, 0.0},
                   {{FingerType::MIDDLE, JointType::JOINT_1}, 0.0},
                   {{FingerType::MIDDLE, JointType::JOINT_2}, kPi / 2},
                   {{FingerType::MIDDLE, JointType::JOINT_3}, 0.0},
                   {{FingerType::THUMB, JointType::JOINT_1}, 0.0},
                   {{FingerType::THUMB, JointType::JOINT_2}, kPi},
                   {{FingerType::THUMB, JointType::JOINT_3}, kPi}};
  const auto index = hand.forward_kinematics(FingerType::INDEX);
  // Index finger straight: 35+30+25 = 90 along x.
  EXPECT_DOUBLE_EQ(index.first, 90.0);
  EXPECT_DOUBLE_EQ(index.second, 0.0);
  const auto middle = hand.forward_kinematics(FingerType::MIDDLE);
  EXPECT_NEAR(middle.first, 40.0, 1e-12);
  EXPECT_NEAR(middle.second, 65.0, 1e-12);
  const auto thumb = hand.forward_kinematics(FingerType::THUMB);
  // Thumb with the bend at π for both joints: the second link points back (30-25 = 5), then the
  // third turns a full circle and adds 20, giving 25.
  EXPECT_NEAR(thumb.first, 25.0, 1e-12);
  EXPECT_NEAR(thumb.second, 0.0, 1e-12);
  // Read through get_current_angles: JOINT_1 .. JOINT_3, in order.
  hand.reads.clear();
  (void)hand.forward_kinematics(FingerType::INDEX);
  // forward_kinematics reads through the overridable reader, once per joint in joint order.
  EXPECT_THAT(hand.reads, ElementsAre(Key{FingerType::INDEX, JointType::JOINT_1}, Key{FingerType::INDEX, JointType::JOINT_2},
                                      Key{FingerType::INDEX, JointType::JOINT_3}));
  // A joint without a reading.
  hand.readings->erase({FingerType::MIDDLE, JointType::JOINT_2});
  // A missing reading raises TypeError that names the joint as finger.joint, here middle.MCP_2.
  EXPECT_EQ(error_of<hand::core::TypeError>([&] { hand.forward_kinematics(FingerType::MIDDLE); }),
            "无法读取关节 middle.MCP_2 的当前角度");
}

TEST(WembricKinematics, CurrentAnglesVisitTheHandsJoints) {
  ScriptedHand v15;
  // An empty script makes every read empty; get_current_angles still returns every key with an
  // empty value rather than throwing.
  v15.readings.emplace();
  const auto index = v15.get_current_angles(FingerType::INDEX);
  std::vector<JointType> keys;
  for (const auto& [joint, angle] : index) {
    keys.push_back(joint);
    EXPECT_FALSE(angle.has_value());
  }
  EXPECT_THAT(keys, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3));
  // On the 16-joint hand the thumb yields four keys, JOINT_4 last, and the scripted 0.25 comes
  // back unchanged.
  ScriptedHand v16(HandType::VELTRA_16);
  v16.readings.emplace();
  (*v16.readings)[{FingerType::THUMB, JointType::JOINT_4}] = 0.25;
  const auto thumb = v16.get_current_angles(FingerType::THUMB);
  keys.clear();
  for (const auto& [joint, angle] : thumb) keys.push_back(joint);
  EXPECT_THAT(keys, ElementsAre(JointType::JOINT_1, JointType::JOINT_2, JointType::JOINT_3, JointType::JOINT_4));
  EXPECT_EQ(thumb.at(JointType::JOINT_4), 0.25);
}

// =============================================================================================
// Telemetry rows in joint space
// =============================================================================================

/// A telemetry row as the driver builds it: seven fields, all null.
Record empty_row() {
  // All seven keys are present and null, as in a row for a motor that sent nothing.
  Record r = Record::object();
  for (const char* key : {"angle_deg", "speed_rpm", "speed_raw", "speed_percent", "d_current_a", "q_current_a",
                          "current_magnitude_a"}) {
    r[key] = nullptr;
  }
  return r;
}

// Fills only the two fields the joint conversion uses; the other five stay null.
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
  // 90 degrees at 60 rpm gives π/2 rad and 60·2π/60 = 2π rad/s. The opposite-sign joint negates
  // all three values. A missing speed nulls both velocities, and a row without any keys reads as
  // all null.
  const std::vector<Case> table{
      {same, row(90.0, 60.0), R"({"pos_rad":1.5707963267948966,"vel_rpm":60.0,"vel_rad_s":6.283185307179586})"},
      {opposite, row(90.0, 60.0),
       R"({"pos_rad":-1.5707963267948966,"vel_rpm":-60.0,"vel_rad_s":-6.283185307179586})"},
      {same, row(90.0, std::nullopt), R"({"pos_rad":1.5707963267948966,"vel_rpm":null,"vel_rad_s":null})"},
      {same, row(std::nullopt, 30.0), R"({"pos_rad":null,"vel_rpm":30.0,"vel_rad_s":3.141592653589793})"},
      {same, empty_row(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})"},
      {same, Record::object(), R"({"pos_rad":null,"vel_rpm":null,"vel_rad_s":null})"},
      {opposite, Record{{"angle_deg", 10}, {"speed_rpm", 6}},
       R"({"pos_rad":-0.17453292519943295,"vel_rpm":-6.0,"vel_rad_s":-0.6283185307179586})"},
  };
  for (const auto& c : table) {
    const Record got = hand._joint_pos_vel_from_motor_telem_row(c.key.first, c.key.second, c.row);
    // Record equality checks values but not key order; the prefix check below pins pos_rad as the
    // first key in the serialised form.
    EXPECT_EQ(got, Record::parse(c.expected)) << c.row.dump();
    // Exactly these keys, in this order.
    EXPECT_EQ(got.dump().substr(0, 11), R"({"pos_rad":)");
  }
  // A null Record and an array are refused with TypeError, like a row whose angle is a string.
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_1, Record()),
               hand::core::TypeError);
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_1, Record::array()),
               hand::core::TypeError);
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_1,
                                                        Record{{"angle_deg", "10"}}),
               hand::core::TypeError);
  // The joint is validated too: JOINT_4 of the index finger raises invalid_argument before the row
  // matters.
  EXPECT_THROW(hand._joint_pos_vel_from_motor_telem_row(FingerType::INDEX, JointType::JOINT_4, row(1.0, 1.0)),
               std::invalid_argument);
}

/// Records the arguments that reach the driver's readers.
class RecordingHand : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  // Each call's arguments, formatted as they arrived, so the test can see which default a call
  // received.
  std::vector<std::string> calls;
  // Always answers 10 degrees, which the test converts through the joint's sign.
  std::optional<double> get_motor_angle(int motor_id, bool sync, double timeout) override {
    calls.push_back(fmt::format("angle {} {} {}", motor_id, sync, timeout));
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
  // Same recording as RecordingHand, but on the plain driver, to show that the driver keeps
  // defaults of its own.
  std::vector<std::string> calls;
  std::optional<double> get_motor_angle(int motor_id, bool sync, double timeout) override {
    calls.push_back(fmt::format("angle {} {} {}", motor_id, sync, timeout));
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

// The defaults a short call receives follow the object's actual type, not the type of the
// reference used. Through a Motor& the hand still gets 0.01, 1 and 2, while a plain Motor gets
// 0.2, 1 and 0.5.
TEST(WembricTelemetry, ReaderDefaultsHoldWhateverTypeTheCallerHolds) {
  RecordingHand hand;
  Motor& as_motor = hand;
  as_motor.get_motor_angle(5);
  as_motor.get_motor_status(5);
  as_motor.get_all_motor_status();
  hand.get_motor_angle(6);
  hand.get_all_motor_status(true);
  as_motor.get_motor_angle(7, true, 0.3);
  EXPECT_THAT(hand.calls, ElementsAre("angle 5 false 0.01", "status 5 false 1", "all false 2", "angle 6 false 0.01",
                                      "all true 2", "angle 7 true 0.3"));
  // get_joint_angle reads through the replaced reader, with its own defaults.
  hand.calls.clear();
  // Index JOINT_2 is motor 5 with the opposite sign, so the recorded 10 degrees comes back as
  // -0.1745 rad.
  const auto angle = hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2);
  ASSERT_TRUE(angle.has_value());
  EXPECT_DOUBLE_EQ(*angle, -0.17453292519943295);  // 10 degrees, opposite sign
  EXPECT_THAT(hand.calls, ElementsAre("angle 5 false 0.01"));
  // The plain driver keeps its own defaults.
  RecordingMotor motor;
  motor.get_motor_angle(5);
  motor.get_motor_status(5);
  motor.get_all_motor_status();
  EXPECT_THAT(motor.calls, ElementsAre("angle 5 false 0.2", "status 5 false 1", "all false 0.5"));
}

// =============================================================================================
// Joint commands on the simulated bus
// =============================================================================================

struct CommandCase {
  // One commanded joint and its expected motor. Cases with the same type and side share one
  // started hand.
  HandType type;
  HandSide side;
  FingerType finger;
  JointType joint;
  int motor;
  bool same_sign;  ///< written out from the hand's sign tables, independently of the mapping
};

TEST_F(SimHand, JointAnglesReachTheRightMotorsWithTheRightSigns) {
  // For example, the right 15-joint index JOINT_2 is motor 5 with the opposite sign, while on the
  // 16-joint hand the index JOINT_1 moves to the opposite sign and the thumb's JOINT_1 is motor
  // 16.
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
  std::optional<std::pair<HandType, HandSide>> current;
  for (const auto& c : table) {
    // A new bus and hand are started only when the type or side changes, so cases with the same
    // hand reuse the connection.
    if (current != std::pair{c.type, c.side}) {
      start(c.type, c.side);
      current = std::pair{c.type, c.side};
    }
    // Default speed first, then an explicit speed of 0.2, to check both speed encodings on each
    // joint.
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

TEST_F(SimHand, FingerAnglesAreAllOrNothing) {
  start();
  // Without a speed argument each finger command carries raw speed 16384, the value the speed
  // broadcast gives for 50.
  hand_->set_finger_angles(FingerType::INDEX,
                           {{JointType::JOINT_1, 0.1}, {JointType::JOINT_2, 0.2}, {JointType::JOINT_3, 0.3}});
  EXPECT_THAT(angle_commands(), ElementsAre(AngleCommand{4, raw_of(0.1, true), 16384},
                                            AngleCommand{5, raw_of(0.2, false), 16384},
                                            AngleCommand{6, raw_of(0.3, true), 16384}));
  // An unknown joint in second place: nothing is queued, not even the first entry.
  EXPECT_EQ(error_of<std::invalid_argument>([&] {
              // The whole map is translated first, so the valid JOINT_1 entry is not sent when
              // JOINT_4 is refused.
              hand_->set_finger_angles(FingerType::INDEX, {{JointType::JOINT_1, 0.1}, {JointType::JOINT_4, 0.2}});
            }),
            "无效的手指和关节组合: index, DIP");
  EXPECT_TRUE(angle_commands().empty());
  // An empty map queues nothing at all, not even an empty frame.
  hand_->set_finger_angles(FingerType::INDEX, {});
  EXPECT_TRUE(frames_until_sentinel().empty());
}

TEST_F(SimHand, JogKeepsTheMotorsDirection) {
  start();
  // Ring JOINT_2 is motor 11 with the opposite sign, yet the direction byte stays 1: jog
  // directions are never mirrored.
  hand_->jog_joint(FingerType::RING, JointType::JOINT_2, 1);  // sign false: direction unchanged
  hand_->jog_joint(FingerType::THUMB, JointType::JOINT_1, 2);
  const auto frames = frames_until_sentinel();
  ASSERT_EQ(frames.size(), 2u);
  // Jog frames carry CAN id 0xF0, the motor in byte 8 and the direction in byte 10.
  for (const auto& [frame, motor, direction] : {std::tuple{frames[0], 11, 1}, std::tuple{frames[1], 1, 2}}) {
    EXPECT_EQ(can_id(frame), 0xF0u);
    EXPECT_EQ(frame[8], motor);
    EXPECT_EQ(frame[10], direction);
  }
  EXPECT_EQ(bus_->motor(11).jog_direction, 1);
  // A direction the motor does not know fails on the send thread, as an error response.
  hand_->clear_response_queue();
  // jog_joint accepts any direction value; 7 is rejected only when the send thread builds the
  // frame, so no frame reaches the bus.
  hand_->jog_joint(FingerType::INDEX, JointType::JOINT_1, 7);
  EXPECT_TRUE(frames_until_sentinel().empty());
  // frames_until_sentinel has already waited for the send thread to pass this command, so the
  // error response is on the queue by now.
  std::optional<Response> response = hand_->get_response(2.0);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->type, ResponseType::ERROR_RESPONSE);
  EXPECT_EQ(response->data.at("error"), "无效的方向值: 7");
}

// =============================================================================================
// Joint broadcasts on the simulated bus
// =============================================================================================

TEST_F(SimHand, AngleBroadcastSignsAndDegrees) {
  // A 15-joint right hand and a 16-joint left hand, so both motor layouts and both sign tables are
  // covered.
  for (const auto& [type, side] : {std::pair{HandType::VELTRA, HandSide::RIGHT}, std::pair{HandType::VELTRA_16, HandSide::LEFT}}) {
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
    // Slot per motor, zero where no joint was commanded, matching what the broadcast carries for
    // those motors.
    std::vector<int> expected(16, 0);
    for (const auto& e : entries) {
      angles.insert_or_assign({e.finger, e.joint}, e.angle);
      // raw_of applies the same sign and truncation as the single-joint command.
      expected[e.motor - 1] = raw_of(e.angle, e.same);
    }
    hand_->set_joint_angles_broadcast(angles);
    // Angle broadcasts use the 0xAB/0xAC frame pair.
    EXPECT_EQ(group_slots(frames_until_sentinel(), 0xAB), expected);
    // Worked values: 0.5 rad is 28.64788975654116 degrees -> 3666; -5.5 degrees through radians
    // and back -> -704.
    EXPECT_EQ(expected[v16 ? 8 : 3], v16 ? -704 : 3666);
  }
}

TEST_F(SimHand, SpeedAndCurrentBroadcastsPassValuesUnchanged) {
  // Both hand types, to check the thumb's JOINT_1 on motor 1 and on motor 16.
  for (const HandType type : {HandType::VELTRA, HandType::VELTRA_16}) {
    start(type);
    const int thumb = type == HandType::VELTRA_16 ? 16 : 1;
    // (THUMB, JOINT_1) has the opposite sign on both hands: speeds and currents keep theirs.
    hand_->set_joint_speeds_broadcast({{{FingerType::THUMB, JointType::JOINT_1}, 50.0},
                                       {{FingerType::INDEX, JointType::JOINT_2}, 100.0}});
    hand_->set_joint_currents_broadcast({{{FingerType::THUMB, JointType::JOINT_1}, 800.0},
                                         {{FingerType::LITTLE, JointType::JOINT_3}, 1200.0}});
    const auto frames = frames_until_sentinel();
    // Speeds use the 0xAD/0xAE pair and currents the 0xAF/0xB0 pair.
    const auto speeds = group_slots(frames, 0xAD);
    const auto currents = group_slots(frames, 0xAF);
    EXPECT_EQ(speeds[thumb - 1], 16384);  // 50 % of 32767, ties to even
    // Index JOINT_2 is motor 5 on both hands; 100 percent encodes as the full 32767.
    EXPECT_EQ(speeds[5 - 1], 32767);
    EXPECT_EQ(currents[thumb - 1], 800);
    EXPECT_EQ(currents[15 - 1], 1200);
    // The simulated motor took the raw current unchanged.
    EXPECT_EQ(bus_->motor(thumb).current_ma, 800);
    // The sim reports the raw value back as a percentage, 16384·100/32767 ≈ 50.0015, not exactly
    // 50.
    EXPECT_DOUBLE_EQ(bus_->motor(thumb).speed_percent, 16384 * 100.0 / 32767);
  }
}

// Even on a live connection, refused maps queue nothing, including the valid first entry of a
// mixed map.
TEST_F(SimHand, BroadcastsSendNothingForEmptyOrRefusedMaps) {
  start();
  hand_->set_joint_angles_broadcast({});
  hand_->set_joint_speeds_broadcast({});
  hand_->set_joint_currents_broadcast({});
  EXPECT_THROW(hand_->set_joint_angles_broadcast({{{FingerType::INDEX, JointType::JOINT_1}, 0.1},
                                                  {{FingerType::THUMB, JointType::JOINT_4}, 0.1}}),
               std::invalid_argument);
  EXPECT_THROW(hand_->set_joint_currents_broadcast({{{FingerType::THUMB, JointType::JOINT_4}, 10.0}}),
               std::invalid_argument);
  EXPECT_TRUE(frames_until_sentinel().empty());
}

// =============================================================================================
// Joint reads and telemetry on the simulated bus
// =============================================================================================

TEST_F(SimHand, JointAnglesReadBackInRadiansWithTheJointsSign) {
  // Right 15 and left 16, so reads are checked through both sign tables.
  for (const auto& [type, side] : {std::pair{HandType::VELTRA, HandSide::RIGHT}, std::pair{HandType::VELTRA_16, HandSide::LEFT}}) {
    start(type, side);
    const bool v16 = type == HandType::VELTRA_16;
    // 10 degrees on motor 5 reads back as -0.1745 rad because the joint's sign is opposite.
    set_motor(5, 10.0);    // INDEX JOINT_2: opposite sign on both
    if (v16) set_motor(16, -20.0);  // THUMB JOINT_1 on the 16-joint hand (left: same sign)
    set_motor(3, 30.5);    // THUMB JOINT_3 (15) or JOINT_4 (16): same sign
    // Synchronous read with a 2 s budget, enough for the simulated motor's round trip.
    auto index2 = hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_2, true, 2.0);
    ASSERT_TRUE(index2.has_value());
    EXPECT_DOUBLE_EQ(*index2, -0.17453292519943295);
    const JointType motor3_joint = v16 ? JointType::JOINT_4 : JointType::JOINT_3;
    auto thumb = hand_->get_joint_angle(FingerType::THUMB, motor3_joint, true, 2.0);
    ASSERT_TRUE(thumb.has_value());
    // Motor 3 is thumb JOINT_3 on the 15-joint hand and thumb JOINT_4 on the 16-joint hand, same
    // sign on both, so 30.5 degrees comes back as plain radians.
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
  EXPECT_FALSE(hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_1, true, 0.2).has_value());
  EXPECT_FALSE(hand_->get_joint_angle(FingerType::INDEX, JointType::JOINT_1).has_value());
}

TEST_F(SimHand, CurrentAnglesOfTheFourJointThumbReadMotor3Last) {
  start(HandType::VELTRA_16);
  (void)hand_->get_current_angles(FingerType::THUMB);
  std::vector<int> asked;
  for (const auto& f : frames_until_sentinel()) {
    // Read requests are standard frames with CAN id 0xA0, the motor in byte 8 and 1 in byte 9.
    if (is_standard(f) && can_id(f) == 0xA0 && f[9] == 1) asked.push_back(f[8]);
  }
  EXPECT_THAT(asked, ElementsAre(16, 1, 2, 3));
}

TEST_F(SimHand, PositionsAndVelocitiesOfOneJointAndOfTheHand) {
  for (const auto& [type, side] : {std::pair{HandType::VELTRA, HandSide::RIGHT}, std::pair{HandType::VELTRA_16, HandSide::RIGHT}}) {
    start(type, side);
    const int count = type == HandType::VELTRA_16 ? 16 : 15;
    // Distinct angles of 3·id-20 degrees and raw speeds of 100·id-700, so every motor's value can
    // be told apart and some are negative.
    for (int id = 1; id <= count; ++id) set_motor(id, 3.0 * id - 20.0, static_cast<std::int16_t>(100 * id - 700));
    // Motor 7, middle JOINT_1 in both right layouts, gives no telemetry, so its joint row must be
    // all null.
    bus_->set_silent(7, true);
    // The driver's own telemetry of every motor, in motor space: the oracle for the conversion.
    const auto telemetry = hand_->get_all_motors_angle_speed_current(true, 1.0);
    ASSERT_FALSE(telemetry.at(5).at("angle_deg").is_null());
    ASSERT_FALSE(telemetry.at(5).at("speed_rpm").is_null());
    const auto all = hand_->get_all_joints_pos_vel(true, 1.0);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    std::vector<Key> keys;
    for (const auto& [key, record] : all) keys.push_back(key);
    // The 15-joint hand lists the thumb's JOINT_1 first and the little finger's JOINT_3 last. The
    // 16-joint hand starts at index JOINT_1 and ends with the thumb's four joints.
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
      // The mapping manager's sign flag: true keeps the motor's values and false negates position
      // and both velocities.
      const double sign = hand_->mapping_manager().get_joint_sign_mapping(key.first, key.second) ? 1.0 : -1.0;
      const auto& motor_row = telemetry.at(id);
      EXPECT_NEAR(record.at("pos_rad").get<double>(), sign * (3.0 * id - 20.0) * kPi / 180, 1e-9) << id;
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
// Connection state, zero reset, gestures and interpolation on the simulated bus
// =============================================================================================

TEST_F(SimHand, ConnectionStateFollowsTheSerialPort) {
  // After disconnect both connection queries report false and zero reset refuses, and connect
  // works again on the same hand.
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
  // Zero-point requests are standard frames with CAN id 0xA0 and 3 in byte 9; the device id is in
  // byte 8.
  auto zero_frames = [&] {
    std::vector<int> devices;
    for (const auto& f : frames_until_sentinel()) {
      if (is_standard(f) && can_id(f) == 0xA0 && f[9] == 3) devices.push_back(f[8]);
    }
    return devices;
  };
  // Only this module's records, as "LEVEL - message", and the capture is cleared so each check
  // sees only its own call.
  auto wembric_lines = [&] {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.logger == kLogger) out.push_back(r.level + " - " + r.message);
    }
    logs.clear();
    return out;
  };
  EXPECT_TRUE(hand_->hand_reset_zero());
  // A whole-hand reset is a single frame addressed to device 255, not one frame per motor.
  EXPECT_THAT(zero_frames(), ElementsAre(255));
  EXPECT_THAT(wembric_lines(), ElementsAre("INFO - 开始重置所有关节零点 - 手型: VeltraHand, 侧边: right",
                                           "INFO - 所有关节零点重置完成"));

  // The motor is moved away from zero first, so its angle returning to 0 shows that the reset
  // reached it.
  set_motor(1, 12.5);
  EXPECT_TRUE(hand_->hand_reset_zero(FingerType::THUMB, JointType::JOINT_1));
  EXPECT_THAT(zero_frames(), ElementsAre(1));
  EXPECT_THAT(wembric_lines(), ElementsAre("INFO - 重置指定关节零点 - 手指: thumb, 关节: MCP_1",
                                           "DEBUG - 关节 thumb.MCP_1 -> 电机ID: 1",
                                           "INFO - 关节 thumb.MCP_1 零点重置完成"));
  EXPECT_EQ(bus_->motor(1).angle_deg, 0.0);  // the simulated motor took its angle as zero

  // Here an invalid joint is logged and reported as false, where get_motor_id would throw.
  EXPECT_FALSE(hand_->hand_reset_zero(FingerType::INDEX, JointType::JOINT_4));
  EXPECT_THAT(wembric_lines(),
              ElementsAre("INFO - 重置指定关节零点 - 手指: index, 关节: DIP",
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
  // Frames arrive in call order: the single joint on motor 16 first, then the whole-hand device
  // 255.
  EXPECT_THAT(zero_frames(), ElementsAre(16, 255));
  // The log shows the hand type as VeltraHand16 and the side text as left.
  EXPECT_TRUE(logs.contains("hand.veltrahand.wembric - INFO - 开始重置所有关节零点 - 手型: VeltraHand16, 侧边: left"));
}

/// A hand that believes it is connected and whose zero-point command fails: the failure paths
/// of the zero reset, reached through the object.
class FailingZeroHand : public VeltraHand {
 public:
  using VeltraHand::VeltraHand;
  // Reports a connection so that the reset gets past its connection check to the command.
  bool is_connected() const override { return true; }
  // Throws with the device id in the text, which shows the whole-hand reset passing 255 explicitly
  // rather than leaving it empty.
  std::string config_update_fin_zero(std::optional<std::int64_t> device_id,
                                     hand::veltrahand::motor::ResponseCallback) override {
    throw std::runtime_error(fmt::format("boom {}", device_id.value_or(-1)));
  }
};

// Both failures are caught inside hand_reset_zero, logged with the exception's text, and turned
// into false.
TEST(WembricZeroReset, FailuresAreLoggedAndGiveFalse) {
  hand::testing::LogCapture logs;
  // A left 15-joint hand: ring JOINT_2 resolves to motor 11, which appears in the error text.
  FailingZeroHand hand(HandType::VELTRA, HandSide::LEFT);
  EXPECT_FALSE(hand.hand_reset_zero(FingerType::RING, JointType::JOINT_2));
  EXPECT_FALSE(hand.hand_reset_zero());
  EXPECT_THAT(logs.messages(kLogger),
              ElementsAre("重置指定关节零点 - 手指: ring, 关节: MCP_2", "关节 ring.MCP_2 -> 电机ID: 11",
                          "重置关节 ring.MCP_2 失败: boom 11", "开始重置所有关节零点 - 手型: VeltraHand, 侧边: left",
                          "手部回零失败: boom 255"));
}

// A gesture sends no frames; it only pauses for the given duration, once.
TEST_F(SimHand, GestureOnlyWaits) {
  start();
  const auto begin = Clock::now();
  // The duration is the third argument; the recorded pause is exactly 0.2.
  hand_->perform_gesture(GestureType::OPEN_HAND, 0.5, 0.2);
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_THAT(hand_->pauses, ElementsAre(0.2));
  EXPECT_TRUE(frames_until_sentinel().empty());
  // Pauses the clock cannot take are refused before any pause (an infinite or huge duration
  // cannot be converted to the clock's ticks).
  hand_->pauses.clear();
  // Negative, NaN, infinite and overly large durations are all refused with invalid_argument
  // before any pause.
  for (const double duration : {-1.0, static_cast<double>(NAN), static_cast<double>(INFINITY), 1e300, 1e10}) {
    EXPECT_THROW(hand_->perform_gesture(GestureType::POINT, 0.5, duration), std::invalid_argument) << duration;
  }
  EXPECT_TRUE(hand_->pauses.empty());
}

TEST_F(SimHand, InterpolationFromScriptedStartAngles) {
  start();
  // Both starts come from the script. Thumb JOINT_1 commands are negated on the wire and index
  // JOINT_1 commands are not.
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
  // Each start angle is read once, before any command.
  EXPECT_THAT(hand_->reads, ElementsAre(thumb, index));

  struct Case {
    int steps;
    std::vector<AngleCommand> commands;
    std::size_t pauses;
  };
  // With 2 steps only the start and the target are sent. With 1 step the joint goes straight to
  // the target with one pause. With 0 or fewer steps the joint is still read, but nothing is sent
  // and there is no pause.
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
  // Ring JOINT_3 is not in the script, so it reads empty.
  EXPECT_EQ(error_of<hand::core::TypeError>([&] { hand_->interpolate_to_position({{thumb, 0.5}, {ring, 0.2}, {index, 0.1}}, 5, 0.0); }),
            "无法读取关节 ring.PIP 的当前角度");
  // Reads follow the order the map was built in (ring before index), and every joint is read
  // before the failure is raised.
  EXPECT_THAT(hand_->reads, ElementsAre(thumb, ring, index));
  EXPECT_TRUE(angle_commands().empty());
  EXPECT_TRUE(hand_->pauses.empty());

  // An empty target map reads and commands nothing but still paces its steps.
  hand_->reads.clear();
  // With no joints there is nothing to read or send, but the steps still pause, one pause per
  // step.
  hand_->interpolate_to_position({}, 50, 0.0);
  EXPECT_EQ(hand_->pauses.size(), 50u);
  EXPECT_TRUE(hand_->reads.empty());
  EXPECT_TRUE(frames_until_sentinel().empty());

  // A pause the clock cannot take is refused before anything is read.
  hand_->reads.clear();
  hand_->pauses.clear();
  // The delay is checked before any joint is read, so a refused delay leaves nothing in reads or
  // pauses.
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
  // Left 15 and right 16, with the start angles taken from the simulated motors through the
  // unscripted reader.
  for (const auto& [type, side] : {std::pair{HandType::VELTRA, HandSide::LEFT}, std::pair{HandType::VELTRA_16, HandSide::RIGHT}}) {
    start(type, side);  // the start angles are read by the hand itself, on the bus
    const bool v16 = type == HandType::VELTRA_16;
    const Key thumb{FingerType::THUMB, JointType::JOINT_1};
    const Key middle{FingerType::MIDDLE, JointType::JOINT_2};  // motor 8, opposite sign on both
    const int thumb_motor = v16 ? 16 : 1;
    const bool thumb_same = false;  // left 15: base table false; right 16: false
    set_motor(thumb_motor, 10.0);
    set_motor(8, -30.0);
    hand_->interpolate_to_position({{thumb, 0.3}, {middle, 0.6}}, 4, 0.0);
    // The thumb motor at 10 degrees with the opposite sign starts at -10 degrees. Motor 8 at -30
    // degrees likewise starts at +30 degrees.
    const double thumb_start = (thumb_same ? 10.0 : -10.0) * (kPi / 180.0);
    const double middle_start = 30.0 * (kPi / 180.0);
    std::vector<AngleCommand> expected;
    for (int k = 0; k < 4; ++k) {
      // Four steps give fractions 0, 1/3, 2/3 and 1, with both joints commanded at each step.
      const double t = k / 3.0;
      expected.push_back({thumb_motor, raw_of(thumb_start + (0.3 - thumb_start) * t, thumb_same), 27852});
      expected.push_back({8, raw_of(middle_start + (0.6 - middle_start) * t, false), 27852});
    }
    EXPECT_EQ(angle_commands(), expected);
    // The motors stand at the targets, and read back as the targets.
    const auto thumb_now = hand_->get_joint_angle(thumb.first, thumb.second, true, 2.0);
    ASSERT_TRUE(thumb_now.has_value());
    // The tolerance is one raw unit, 1/128 degree in radians, the resolution of the motor's angle.
    EXPECT_NEAR(*thumb_now, 0.3, kPi / 180 / 128);
    // A silent motor: the start angle is missing and nothing moves.
    bus_->set_silent(8, true);
    // The thumb reads fine, but the silent motor 8 leaves its start angle missing; TypeError is
    // raised and nothing is sent.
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
  // Polls for up to 10 s until the late reply has landed, so the stale reply is really present
  // before the move.
  while (hand_->get_queue_status().at("response_queue_size").get<int>() < 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(hand_->get_queue_status().at("response_queue_size").get<int>(), 1);
  // The joint moves on to 40 degrees.
  hand_->set_joint_angle(index.first, index.second, rad(40.0));
  (void)frames_until_sentinel();
  const double standing = bus_->motor(4).angle_deg;
  ASSERT_NEAR(standing, 40.0, 1.0 / 128);

  // The start must be the 40 degrees the motor stands at, not the 0 degrees of the stale reply.
  hand_->interpolate_to_position({{index, rad(20.0)}}, 3, 0.0);
  const double from = rad(standing);
  const double to = rad(20.0);
  EXPECT_THAT(angle_commands(), ElementsAre(AngleCommand{4, raw_of(from, true), 27852},
                                            AngleCommand{4, raw_of(from + (to - from) * 0.5, true), 27852},
                                            AngleCommand{4, raw_of(to, true), 27852}));
}

TEST_F(SimHand, InterpolationReadsItsStartAnglesBehindASlowQueue) {
  start();
  // A send interval longer than a reply's round trip: each start-angle request waits for the
  // frames queued before it, and for the pause after each of them.
  hand_.reset();
  // A 0.25 s send interval on the same bus; the simulated motors keep their state from the first
  // hand.
  hand_ = std::make_unique<ScriptedHand>(HandType::VELTRA, HandSide::RIGHT, bus_->device_path(), 230400, 0.25);
  ASSERT_TRUE(hand_->connect());
  const Key thumb{FingerType::THUMB, JointType::JOINT_1};  // motor 1, opposite sign
  const Key index{FingerType::INDEX, JointType::JOINT_1};  // motor 4, same sign
  set_motor(1, 10.0);
  set_motor(4, -20.0);
  // Two jog stops queued first, so the start-angle reads must wait behind them and behind the
  // pauses that follow them.
  hand_->jog_joint(FingerType::LITTLE, JointType::JOINT_2, 0);  // two frames queued ahead
  hand_->jog_joint(FingerType::LITTLE, JointType::JOINT_2, 0);
  hand_->interpolate_to_position({{thumb, 0.0}, {index, 0.0}}, 2, 0.0);
  // Thumb at 10 degrees with the opposite sign starts at -10 degrees and encodes as raw 1280.
  // Index at -20 degrees with the same sign encodes as -2560. Then both go to 0.
  EXPECT_THAT(angle_commands(), ElementsAre(AngleCommand{1, raw_of(rad(-10.0), false), 27852},
                                            AngleCommand{4, raw_of(rad(-20.0), true), 27852},
                                            AngleCommand{1, raw_of(0.0, false), 27852},
                                            AngleCommand{4, raw_of(0.0, true), 27852}));
}

TEST_F(SimHand, FingerToPlanarPosition) {
  start();
  // The index finger is motors 4, 5 and 6 on this hand, with signs true, false and true.
  hand_->move_finger_to_position(FingerType::INDEX, 60, 30);
  const auto commands = angle_commands();
  ASSERT_EQ(commands.size(), 3u);
  const std::vector<bool> same{true, false, true};
  std::vector<double> joint_angles;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(commands[i].motor, 4 + static_cast<int>(i));
    EXPECT_EQ(commands[i].raw_speed, 16384);
    // Raw value back to degrees (over 128) and then to radians; the sign is undone before the
    // kinematics check.
    const double motor_rad = commands[i].raw_angle / 128.0 * (kPi / 180);
    joint_angles.push_back(same[i] ? motor_rad : -motor_rad);
  }
  // The commanded angles (to the motors' 1/128 degree) put the fingertip at the target.
  const auto [x, y] = planar_fk({35, 30, 25}, joint_angles);
  // 0.05 covers the 1/128-degree truncation of each commanded angle.
  EXPECT_NEAR(x, 60.0, 0.05);
  EXPECT_NEAR(y, 30.0, 0.05);
  // The target is refused before anything is queued, which the following empty frame check
  // confirms.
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
// End to end through the simulated SLCAN adapter (CAN FD)
// =============================================================================================

class SlcanHand : public ::testing::TestWithParam<const char*> {
 protected:
  // Skips every backend when the driver was built without the needed CAN support, instead of
  // failing.
  void SetUp() override {
    init_logging();
    if (!hand::veltrahand::motor::tavisk_available()) GTEST_SKIP() << "CAN controller not built in";
  }
};

TEST_P(SlcanHand, JointsThroughTheAdapter) {
  hand::sim::SlcanAdapter adapter;
  // The simulated motors answer on the adapter's bus; 16 motors for the 16-joint hand.
  MotorBus bus(adapter, {.motor_count = 16});
  // The left 16-joint hand through the adapter, using the backend named by the test parameter.
  VeltraHand hand(HandType::VELTRA_16, "left", adapter.device_path(), 230400, 0.0,
                  {.use_slcan = true, .slcan_backend = GetParam()});
  EXPECT_TRUE(hand.use_slcan());
  // Building the hand does not connect; connect must be called.
  EXPECT_FALSE(hand.is_connected());
  ASSERT_TRUE(hand.connect());
  EXPECT_TRUE(hand.is_connected());
  hand.enable_all_motors();
  // Motor 16 is the left thumb's JOINT_1, with the same sign, so the motor's raw value is the
  // joint's own.
  hand.set_joint_angle(FingerType::THUMB, JointType::JOINT_1, 0.3);  // left 16: same sign, motor 16
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && bus.motor(16).angle_deg == 0.0) std::this_thread::sleep_for(5ms);
  // The loop above waits for the motor to move away from 0 degrees, or for 10 s at most.
  EXPECT_NEAR(bus.motor(16).angle_deg, raw_of(0.3, true) / 128.0, 1e-9);
  const auto angle = hand.get_joint_angle(FingerType::THUMB, JointType::JOINT_1, true, 2.0);
  ASSERT_TRUE(angle.has_value());
  // Reads back within one 1/128-degree unit of the commanded angle.
  EXPECT_NEAR(*angle, 0.3, kPi / 180 / 128);
  const auto all = hand.get_all_joints_pos_vel(true, 2.0);
  ASSERT_EQ(all.size(), 16u);
  // No motor is silent here, so every one of the 16 joints has a position.
  for (const auto& [key, record] : all) EXPECT_FALSE(record.at("pos_rad").is_null());
  EXPECT_NEAR(all.at(Key{FingerType::THUMB, JointType::JOINT_1}).at("pos_rad").get<double>(), 0.3, kPi / 180 / 128);
  hand.disconnect();
  EXPECT_FALSE(hand.is_connected());
}

// Each backend name runs the same end-to-end test.
INSTANTIATE_TEST_SUITE_P(Backends, SlcanHand, ::testing::Values("native", "protocol"));

}  // namespace
