// Hand controller of the second hand family: construction, connection, lookups, tracked
// positions, enabling, angle commands and reads, zero and tendon commands, status. The motion
// guard that orders the finger commands against the stops is in brellum_guard.cpp.

#include "hand/korvathhand/brellum.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/korvathhand/internal/brellum_detail.hpp"
#include "hand/korvathhand/parrow.hpp"
#include "hand/lurvo.hpp"

namespace hand::korvathhand::brellum {

using motor::CMD_TYPE;
using tolvane::HandState;

// Built once on first call (a function-local static, whose initialisation C++ runs on one thread
// only); later calls return the same logger.
std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> log = hand::lurvo::get_logger("hand.korvathhand.brellum");
  return log;
}

namespace detail {

// Renders a list as text with "None" for a missing value, e.g. {1.5, nothing} with sep ", " gives
// "[" plus the float_repr of 1.5 plus ", None]"; an empty list gives "[]".
std::string opt_list_text(const std::vector<std::optional<double>>& values, std::string_view sep) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += values[i] ? core::float_repr(*values[i]) : "None";
  }
  return out + "]";
}

// Same bracketed form as opt_list_text, but always joined with ", ", for values that are never
// missing.
std::string list_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += core::float_repr(values[i]);
  }
  return out + "]";
}

// Each flag goes through core::bool_text, so the list reads with that function's spelling of true
// and false.
std::string bool_list_text(const std::vector<bool>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += core::bool_text(values[i]);
  }
  return out + "]";
}

// The finger's text value as sarnoth defines it, copied into an owned string for logging and
// formatting.
std::string finger_text(FingerType finger) { return std::string(sarnoth::to_value(finger)); }

std::vector<double> command_angles(const std::vector<std::optional<double>>& values) {
  // A missing angle becomes NaN, which the finger command refuses before anything is sent.
  std::vector<double> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.value_or(std::nan("")));
  return out;
}

}  // namespace detail

using detail::finger_text;
using detail::list_text;
using detail::opt_list_text;

// Replace-or-append on a list of pairs: an existing key keeps its place and takes the new angle,
// and a new key goes to the end, so the map never holds a key twice. The search is linear.
void set_angle(JointAngleMap& map, FingerJoint key, double angle) {
  for (auto& entry : map) {
    if (entry.first == key) {
      entry.second = angle;
      return;
    }
  }
  map.emplace_back(key, angle);
}

namespace {

// Each char is taken as unsigned char before std::tolower, which is undefined for negative values
// other than EOF; only ASCII letters change.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Enabling sends the enable code, and disabling sends the emergency-stop code rather than a plain
// disable, with the same finger-angle command.
int command_code(bool enable) { return motor::to_value(enable ? CMD_TYPE::CMD_ENABLE : CMD_TYPE::CMD_EMERGENCY_STOP); }

}  // namespace

// ------------------------------------------------------------------------------------------
// Construction

KorvathHand::KorvathHand(utils::sarnoth::HandType hand_type, std::string hand_side,
                         std::optional<core::Record> can_config, motor::MotorBackendFactory backend)
    : motor::Motor(hand_side, std::move(can_config), std::move(backend)), hand_type_(hand_type) {
  // The side is matched without regard to case, so "Right" or "DOUBLE" are accepted, while the
  // original spelling is kept for messages.
  const std::string side = lower_ascii(hand_side);
  if (side == "right") {
    motor_map_ = &sarnoth::KORVATH_MOTOR_MAP_RIGHT;
    num_fingers_ = 5;
  } else if (side == "left") {
    motor_map_ = &sarnoth::KORVATH_MOTOR_MAP_LEFT;
    num_fingers_ = 5;
  } else if (side == "double") {
    motor_map_ = &sarnoth::KORVATH_MOTOR_MAP_RIGHT;
    num_fingers_ = 10;
  } else {
    // Any other side throws here, before the lengths, slots and state manager below are set up.
    throw std::invalid_argument(fmt::format("不支持的手部侧边: {}，支持的值: 'right', 'left', 'double'", hand_side));
  }
  finger_lengths_ = {
      {FingerType::THUMB, {{JointType::JOINT_1, 30}, {JointType::JOINT_2, 25}, {JointType::JOINT_3, 20}}},
      {FingerType::INDEX, {{JointType::JOINT_1, 35}, {JointType::JOINT_2, 30}, {JointType::JOINT_3, 25}}},
      {FingerType::MIDDLE, {{JointType::JOINT_1, 40}, {JointType::JOINT_2, 35}, {JointType::JOINT_3, 30}}},
      {FingerType::RING, {{JointType::JOINT_1, 35}, {JointType::JOINT_2, 30}, {JointType::JOINT_3, 25}}},
      {FingerType::LITTLE, {{JointType::JOINT_1, 30}, {JointType::JOINT_2, 25}, {JointType::JOINT_3, 20}}},
  };
  // Three joint slots per finger: 5 fingers give 15 slots, the "double" hand's 10 fingers give 30.
  const std::size_t slots = side == "double" ? 30 : 15;
  joint_directions_.assign(slots, 1);
  // Every slot starts without a position and every finger uninitialised, until init_hand_positions
  // or a command fills them.
  tracked_positions_.assign(slots, std::nullopt);
  finger_initialized_.assign(static_cast<std::size_t>(num_fingers_), false);
  finger_switches_.assign(static_cast<std::size_t>(num_fingers_), 0);
  hand_enabled_ = false;
  // The state manager gets the side stored by the motor base class.
  dorvane_ = std::make_unique<dorvane::HandStateManager>(num_fingers_, motor::Motor::hand_side());
  logger()->info("KorvathHand {} initialized", hand_side);

  // The motor layer reports frame arrivals and finger changes to this hand's state manager.
  dorvane::HandStateManager* manager = dorvane_.get();
  using detail::ReportDelivery;
  // Each callback captures the raw manager pointer, so the destructor must detach this feed before
  // dorvane_ is destroyed; each call also holds a ReportDelivery for its whole length.
  motor::MotorFeed feed;
  feed.update_id_receive_time = [manager](int i, const std::string& kind) {
    const ReportDelivery delivery;
    manager->update_id_receive_time(i, kind);
  };
  feed.update_finger_state = [manager](int i, motor::FingerState state, motor::MOTOR_ERROR_CODE code) {
    const ReportDelivery delivery;
    manager->update_finger_state(i, state, code);
  };
  feed.update_finger_zero_bias = [manager](int i, bool obtained) {
    const ReportDelivery delivery;
    manager->update_finger_zero_bias(i, obtained);
  };
  feed.update_finger_position_tracked = [manager](int i, bool tracked) {
    const ReportDelivery delivery;
    manager->update_finger_position_tracked(i, tracked);
  };
  set_feed(std::move(feed));
}

// Runs before the members are destroyed, so the state manager is still alive while the feed is
// detached.
KorvathHand::~KorvathHand() {
  // The multi-step motions that run within the calls waited for below (a motion that a callback
  // started) end at their next step, and one that starts from now on ends before its first; the
  // hand itself is not commanded.
  end_motions_for_good();
  // The motor layer outlives this part of the object: detach it from the state manager first.
  // set_feed waits for the motor layer's calls into the state manager that are under way (from
  // its receiving thread); later ones find no feed.
  set_feed({});
}

// Returns a copy taken under data_mutex_, so a caller never sees a half-written finger.
std::vector<std::optional<double>> KorvathHand::tracked_positions() const {
  std::lock_guard lock(data_mutex_);
  return tracked_positions_;
}

std::vector<bool> KorvathHand::finger_initialized() const {
  std::lock_guard lock(data_mutex_);
  return finger_initialized_;
}

std::map<int, std::array<double, 4>> KorvathHand::admittance_last_q() const {
  std::lock_guard lock(data_mutex_);
  return admittance_last_q_;
}

std::map<int, double> KorvathHand::admittance_last_t() const {
  std::lock_guard lock(data_mutex_);
  return admittance_last_t_;
}

// True only when every finger is flagged; the list holds 5 or 10 flags, so it is never empty.
bool KorvathHand::initialized_positions() const {
  std::lock_guard lock(data_mutex_);
  return std::all_of(finger_initialized_.begin(), finger_initialized_.end(), [](bool b) { return b; });
}

// ------------------------------------------------------------------------------------------
// Connection

bool KorvathHand::connect(double /*timeout*/) {
  // The timeout argument is not used; how long a connect may take is left to the motor layer.
  const std::string& side = hand_side();
  logger()->info("Connecting to KorvathHand {}", side);
  // Records whether the base-class link came up, so the cleanup after an exception only undoes a
  // link that exists.
  bool motor_connected = false;
  std::string text;
  try {
    dorvane_->update_hand_state(HandState::CONNECTING, "开始连接手部");
    logger()->info("Connecting to KorvathHand {}...", side);
    if (!motor::Motor::connect()) {
      logger()->error("父类连接失败");
      dorvane_->update_hand_state(HandState::ERROR, "连接失败", core::Record{{"error", "父类连接失败"}});
      dorvane_->error_warning_system.report_error(parrow::HandErrorCode::ERROR_CONNECTION_FAILED, "父类连接失败",
                                                  std::nullopt, side);
      return false;
    }
    motor_connected = true;
    dorvane_->update_hand_state(HandState::CONNECTED, "连接成功");
    // Switches on the state manager's online check of the motor ids once the link is up;
    // disconnect and the failure path switch it off again.
    dorvane_->enable_id_online_check(true, 1.0, 2.0);
    logger()->info("Successfully connected to KorvathHand {}", side);
    return true;
  } catch (...) {
    // Any exception, including one not derived from std::exception, is turned into text here and
    // handled after the try block.
    text = core::exception_text(std::current_exception());
  }
  logger()->error("Connection failed: {}", text);
  // Each cleanup step has its own try, so a failure to stop the check does not skip the
  // disconnect.
  if (motor_connected) {
    // A failed connect leaves nothing half-open: stop the check and drop the link again.
    try {
      dorvane_->enable_id_online_check(false);
    } catch (const std::exception& e) {
      logger()->warn("禁用ID在线检查时出错: {}", e.what());
    }
    try {
      motor::Motor::disconnect();
    } catch (const std::exception& e) {
      logger()->warn("Disconnect after failed connect failed: {}", e.what());
    }
  }
  // Whatever failed, the state moves to ERROR and a connection error is reported with the
  // exception text.
  dorvane_->update_hand_state(HandState::ERROR, "连接失败: " + text, core::Record{{"error", text}});
  dorvane_->error_warning_system.report_error(parrow::HandErrorCode::ERROR_CONNECTION_FAILED, "连接失败: " + text,
                                              std::nullopt, hand_side());
  return false;
}

// A method that first ends motions, then updates the state manager, and last drops the link;
// errors from the state manager are logged, not thrown.
void KorvathHand::disconnect() {
  {
    // A disconnect ends every multi-step motion: none goes on once the hand is connected again.
    std::lock_guard lock(motion_mutex_);
    // record_stop runs under motion_mutex_, while wake_demo runs after the lock is released.
    record_stop();
  }
  wake_demo();
  logger()->info("断开与KorvathHand的连接并禁用ID在线检查");
  // Checked because disconnect may run when the state manager is not there.
  if (dorvane_) {
    try {
      dorvane_->enable_id_online_check(false);
    } catch (const std::exception& e) {
      logger()->warn("禁用ID在线检查时出错: {}", e.what());
    }
    try {
      dorvane_->update_hand_state(HandState::DISCONNECTED, "断开连接");
    } catch (const std::exception& e) {
      logger()->warn("更新状态时出错: {}", e.what());
    }
  }
  // The steps already in flight reach the hand before the link goes, and no later one reaches a
  // connection made after it.
  ordered_as_stop([this] { motor::Motor::disconnect(); });
}

// ------------------------------------------------------------------------------------------
// Lookups

std::optional<int> KorvathHand::get_motor_id(FingerType finger, JointType joint,
                                             const std::string& /*hand_side*/) const {
  // The hand_side argument is not used; the motor id is always looked up for this controller's own
  // side.
  return sarnoth::get_motor_id(finger, joint, hand_side());
}

// The side argument is ignored, and no range check is made here; callers pass the result through
// check_finger_index.
int KorvathHand::_get_finger_index(FingerType finger, const std::optional<std::string>& /*hand_side*/) const {
  return sarnoth::get_finger_index_old(finger);
}

FingerType KorvathHand::_get_finger_type(int finger_id) const {
  // On a "double" hand ids 5..9 name the same finger types as 0..4: id 7 maps to the type of id 2.
  if (lower_ascii(hand_side()) == "double") {
    if (finger_id >= 0 && finger_id <= 4) return sarnoth::get_finger_type(finger_id);
    if (finger_id >= 5 && finger_id <= 9) return sarnoth::get_finger_type(finger_id - 5);
    // On "double" any id outside 0..9 throws; on a single hand the range check is left to
    // sarnoth::get_finger_type.
    throw std::invalid_argument(fmt::format("无效的手指ID: {}，double手侧有效范围: 0-9", finger_id));
  }
  return sarnoth::get_finger_type(finger_id);
}

int KorvathHand::_get_joint_index(JointType joint) const { return sarnoth::get_joint_index_old(joint); }

// ------------------------------------------------------------------------------------------
// Tracked positions

void KorvathHand::check_finger_index(int finger_id) const {
  // Valid ids are 0..num_fingers_-1: 0..4 on one hand, 0..9 on "double"; id 10 on "double" throws
  // with the range 0-9.
  if (finger_id < 0 || finger_id >= num_fingers_) {
    throw std::invalid_argument(fmt::format("无效的手指ID: {}，有效范围: 0-{}", finger_id, num_fingers_ - 1));
  }
}

// The caller must have checked the index; finger 2 returns slots 6, 7 and 8 as one copy taken
// under the lock.
std::vector<std::optional<double>> KorvathHand::finger_slots(int index) const {
  std::lock_guard lock(data_mutex_);
  const auto start = tracked_positions_.begin() + 3 * index;
  return {start, start + 3};
}

// Stores a finger's three positions all or nothing and returns whether they were stored; a wrong
// size or finger id throws before any slot is touched.
bool KorvathHand::_set_finger_tracked_and_status(int finger_id, const std::vector<std::optional<double>>& positions) {
  check_finger_index(finger_id);
  if (positions.size() != 3) {
    throw std::invalid_argument(fmt::format("手指 {} 的位置必须包含3个值，当前: {}", finger_id, positions.size()));
  }
  const std::size_t start = 3 * static_cast<std::size_t>(finger_id);
  // A value that is missing or not finite is no position: the finger keeps none of its values.
  const bool complete =
      std::all_of(positions.begin(), positions.end(), [](const auto& v) { return v && std::isfinite(*v); });
  std::lock_guard lock(data_mutex_);
  for (std::size_t k = 0; k < 3; ++k) {
    tracked_positions_[start + k] = complete ? positions[k] : std::nullopt;
  }
  finger_initialized_[static_cast<std::size_t>(finger_id)] = complete;
  return complete;
}

void KorvathHand::init_hand_positions(std::optional<int> finger_id) {
  // An invalid id throws here, outside the try below, so the caller sees it; any later error is
  // swallowed and turned into a warning.
  if (finger_id) check_finger_index(*finger_id);
  if (finger_id) {
    logger()->info("初始化手指 {} 的跟踪位置为考虑零点偏置的值...", *finger_id);
  } else {
    logger()->info("初始化跟踪位置为考虑零点偏置的值...");
  }
  std::string failure;
  bool failed = false;
  try {
    // Zero biases are set up first so the reading that follows gives positions relative to them.
    initialize_zero_bias_positions(finger_id);
    const auto reading = calculate_current_joint_positions(finger_id);
    if (!finger_id) {
      // A whole-hand reading must hold three values per finger (15 or 30); a shorter one would
      // leave fingers unassigned.
      if (reading.size() != 3 * static_cast<std::size_t>(num_fingers_)) {
        throw std::invalid_argument(
            fmt::format("关节位置读数应有 {} 个值，当前: {}", 3 * num_fingers_, reading.size()));
      }
      for (int i = 0; i < num_fingers_; ++i) {
        const auto first = reading.begin() + 3 * i;
        // Finger i takes readings 3i..3i+2; a finger with a bad value is left empty and flagged
        // uninitialised while the others keep theirs.
        if (!_set_finger_tracked_and_status(i, {first, first + 3})) {
          logger()->warn("手指 {} 跟踪位置含无效值，保持空值并标记未初始化", i);
        }
      }
    } else if (!_set_finger_tracked_and_status(*finger_id, reading)) {
      logger()->warn("手指 {} 跟踪位置含无效值，保持空值并标记未初始化", *finger_id);
    }
    logger()->debug("self.tracked_positions = {}", opt_list_text(tracked_positions()));
    logger()->debug("finger_initialized = {}", detail::bool_list_text(finger_initialized()));
  } catch (...) {
    failed = true;
    failure = core::exception_text(std::current_exception());
  }
  // On failure the affected slots are cleared so no part of a failed reading survives, and a
  // warning is reported to the state manager.
  if (!failed) return;
  const std::string message = "初始化跟踪位置失败，保持空值并标记未初始化: " + failure;
  logger()->warn("{}", message);
  {
    std::lock_guard lock(data_mutex_);
    if (finger_id) {
      const std::size_t start = 3 * static_cast<std::size_t>(*finger_id);
      for (std::size_t k = 0; k < 3; ++k) tracked_positions_[start + k] = std::nullopt;
      finger_initialized_[static_cast<std::size_t>(*finger_id)] = false;
    } else {
      std::fill(tracked_positions_.begin(), tracked_positions_.end(), std::nullopt);
      std::fill(finger_initialized_.begin(), finger_initialized_.end(), false);
    }
  }
  dorvane_->error_warning_system.report_warning(parrow::HandWarningCode::WARNING_CONFIG_DEFAULT_USED, message,
                                                std::nullopt, hand_side());
}

// Unlike init_hand_positions, this refuses without a connection, does not set up zero biases, and
// catches only std::exception.
bool KorvathHand::reset_tracked_positions() {
  if (!is_connected()) {
    logger()->error("未连接到设备，无法重置跟踪位置");
    return false;
  }
  try {
    logger()->info("重置跟踪位置...");
    const auto reading = calculate_current_joint_positions();
    if (reading.size() != 3 * static_cast<std::size_t>(num_fingers_)) {
      throw std::invalid_argument(fmt::format("关节位置读数应有 {} 个值，当前: {}", 3 * num_fingers_, reading.size()));
    }
    for (int i = 0; i < num_fingers_; ++i) {
      const auto first = reading.begin() + 3 * i;
      // The result is ignored: a finger with an invalid reading ends up empty and uninitialised
      // while the method still returns true.
      _set_finger_tracked_and_status(i, {first, first + 3});
    }
    logger()->info("跟踪位置已重置为: {}", opt_list_text(tracked_positions()));
    return true;
  } catch (const std::exception& e) {
    logger()->error("重置跟踪位置失败: {}", e.what());
    return false;
  }
}

// Tries one reset when any finger is uninitialised, then returns the tracked slots whatever the
// reset did, so some entries may still be empty.
std::vector<std::optional<double>> KorvathHand::get_tracked_positions() {
  if (!initialized_positions()) {
    logger()->info("跟踪位置未初始化，尝试重置...");
    reset_tracked_positions();
  }
  return tracked_positions();
}

// ------------------------------------------------------------------------------------------
// Enabling

std::vector<double> KorvathHand::enable_angles(int index) const {
  // The caller must have checked the index; an uninitialised finger is commanded at zero, and an
  // initialised one at its tracked values.
  std::lock_guard lock(data_mutex_);
  if (!finger_initialized_[static_cast<std::size_t>(index)]) return {0.0, 0.0, 0.0};
  std::vector<double> angles;
  for (std::size_t k = 0; k < 3; ++k) {
    angles.push_back(tracked_positions_[3 * static_cast<std::size_t>(index) + k].value_or(0.0));
  }
  return angles;
}

void KorvathHand::enable_hand(bool enable) {
  const int code = command_code(enable);
  logger()->debug("enable_cmd: {}", code);
  // Enabling an incompletely tracked hand first tries to read positions; the enable goes on even
  // if some fingers stay uninitialised.
  if (enable && !initialized_positions()) {
    logger()->info("使能时位置未初始化，尝试初始化...");
    init_hand_positions();
  }
  std::uint64_t last_switch = 0;
  {
    // The request counts as a whole-hand switch from here; disabling the hand ends every
    // multi-step motion at once.
    std::lock_guard lock(motion_mutex_);
    // Each call draws a new number from hand_switches_, so later calls can tell that a newer
    // whole-hand switch has been made.
    last_switch = ++hand_switches_;
    if (!enable) record_stop();
  }
  if (!enable) wake_demo();
  const auto flags = finger_initialized();
  // Decided once before the loop: if any finger is tracked, each finger uses enable_angles (zeros
  // for an uninitialised one); if none is, every finger gets plain zeros.
  const bool tracked = std::any_of(flags.begin(), flags.end(), [](bool b) { return b; });
  const char* verb = enable ? "使能" : "失能";
  logger()->info(tracked ? "使能时使用当前跟踪位置（未初始化手指用零位置）" : "跟踪位置未初始化，使用零位置使能");
  for (int i = 0; i < num_fingers_; ++i) {
    // Each finger's health test, enable angles, command and flag are one step (switch_step); an
    // unhealthy finger is recorded disabled without a command.
    last_switch = switch_step(i, enable, true, [&] {
      // Only an enable tests health; a disable is sent to every finger, healthy or not.
      if (enable) {
        const auto status = dorvane_->get_finger_status(i);
        if (!status || !status->is_healthy()) {
          logger()->warn("手指 {} 状态异常，跳过使能操作", i);
          return false;
        }
      }
      if (tracked) {
        const auto angles = enable_angles(i);
        motor::Motor::set_finger_angles(i, angles, code);
        logger()->info("手指 {} {}，使用角度: {}", i, verb, list_text(angles));
      } else {
        motor::Motor::set_finger_angles(i, {0.0, 0.0, 0.0}, code);
        logger()->info("手指 {} {}，使用零角度", i, verb);
      }
      // The value returned is the enabled flag the step records for the finger.
      return enable;
    });
  }
  {
    // The whole-hand flag follows the last whole-hand switch that reached the hand: an emergency
    // stop or another enable_hand whose steps came after this one's last step has set it.
    std::lock_guard lock(motion_mutex_);
    // E.g. this call drew 4 and no other whole-hand switch followed: the counter is still 4 and
    // the flag takes this call's value; a later call that drew 5 leaves it to that call.
    if (last_switch == hand_switches_) hand_enabled_ = enable;
  }
  auto& machine = dorvane_->tolvane;
  if (enable) {
    // An enabled hand moves to READY when the state machine allows it, else to IDLE, else stays
    // where it is.
    if (machine.can_transition_to(HandState::READY)) {
      dorvane_->update_hand_state(HandState::READY, "手部已使能");
    } else if (machine.can_transition_to(HandState::IDLE)) {
      dorvane_->update_hand_state(HandState::IDLE, "手部已使能");
    }
  } else if (machine.can_transition_to(HandState::NOT_READY)) {
    dorvane_->update_hand_state(HandState::NOT_READY, "手部已失能");
  }
  logger()->info("Hand {}", enable ? "enabled" : "disabled");
}

void KorvathHand::enable_finger(FingerType finger, bool enable) {
  const int code = command_code(enable);
  const std::string name = finger_text(finger);
  logger()->debug("enable_finger: finger={}, enable={}, enable_cmd={}", name, core::bool_text(enable), code);
  // No range check is made by _get_finger_index itself, so the index is checked here before any
  // slot is read.
  const int index = _get_finger_index(finger);
  check_finger_index(index);
  // Reads the flag under the lock each time it is called, so the test inside the step sees a value
  // set by init_hand_positions in between.
  const auto is_initialized = [&] {
    std::lock_guard lock(data_mutex_);
    return static_cast<bool>(finger_initialized_[static_cast<std::size_t>(index)]);
  };
  if (enable && !is_initialized()) {
    logger()->info("使能手指 {} 时位置未初始化，尝试初始化...", name);
    // Initialises only this finger; a failure leaves it at zero angles without throwing.
    init_hand_positions(index);
  }
  const char* verb = enable ? "使能" : "失能";
  // The enable angles, the command and the flag are one step (switch_step), which records the
  // flag unless a switch of the finger made within the send came after it; a disable refuses
  // the finger's motion commands and ends the motions that drive it before it waits for its turn.
  switch_step(index, enable, false, [&] {
    if (is_initialized()) {
      logger()->info("使能手指 {} 时使用当前跟踪位置", name);
      const auto angles = enable_angles(index);
      motor::Motor::set_finger_angles(index, angles, code);
      logger()->info("手指 {} (ID: {}) {}，使用角度: {}", name, index, verb, list_text(angles));
    } else {
      logger()->info("跟踪位置未初始化，使用零位置使能手指 {}", name);
      motor::Motor::set_finger_angles(index, {0.0, 0.0, 0.0}, code);
      logger()->info("手指 {} (ID: {}) {}，使用零角度", name, index, verb);
    }
    return enable;
  });
  logger()->info("手指 {} (ID: {}) {}", name, index, enable ? "已使能" : "已失能");
}

// ------------------------------------------------------------------------------------------
// Initialisation, zero and tendons

void KorvathHand::init_hand() {
  // The order matters: positions are read, the hand is enabled at them, the tendons are tightened
  // (which enables again), and last every finger is zeroed.
  init_hand_positions();
  enable_hand(true);
  rope_tight();
  hand_zero();
}

void KorvathHand::hand_zero() {
  // Each zero command is a motion command: only an enabled finger is commanded, and its enabled
  // test, tracked slots and send are one step (enter_step). A disabled finger keeps its angles
  // and so its tracked positions.
  const int code = motor::to_value(CMD_TYPE::CMD_SET_REF);
  for (int i = 0; i < num_fingers_; ++i) {
    // A disabled or stopped finger is skipped with a warning, and the others are still zeroed.
    if (enter_step(i, StepKind::MOTION) != StepEntry::ENTERED) {
      logger()->warn("手指 {} 当前处于失能状态，无法发送运动命令", i);
      continue;
    }
    // The tracked slots and the command are one step, as in set_finger_angles.
    try {
      {
        std::lock_guard lock(data_mutex_);
        const auto first = tracked_positions_.begin() + 3 * i;
        // The slots are zeroed before the send, so they read 0 even when the send then throws.
        std::fill(first, first + 3, 0.0);
      }
      motor::Motor::set_finger_angles(i, {0.0, 0.0, 0.0}, code);
    } catch (...) {
      leave_step(i);
      throw;
    }
    leave_step(i);
  }
  logger()->info("Hand zero command sent and tracked_positions reset to zero");
}

// Without a finger the whole hand is enabled and all tendons tightened; with one, only that finger
// is enabled first.
void KorvathHand::rope_tight(std::optional<FingerType> finger) {
  if (!finger) {
    enable_hand(true);
    motor::Motor::rope_tight();
    logger()->info("Rope tight command sent to all fingers");
    return;
  }
  enable_finger(*finger, true);
  const int index = _get_finger_index(*finger);
  motor::Motor::rope_tight(index);
  logger()->info("Rope tight command sent to {}", finger_text(*finger));
}

// Unlike rope_tight, no finger is enabled before the recovery command is sent.
void KorvathHand::rope_recv(std::optional<FingerType> finger) {
  if (!finger) {
    motor::Motor::rope_recv();
    logger()->info("Rope recovery command sent to all fingers");
    return;
  }
  const int index = _get_finger_index(*finger);
  motor::Motor::rope_recv(index);
  logger()->info("Rope recovery command sent to {}", finger_text(*finger));
}

// ------------------------------------------------------------------------------------------
// Angle commands

std::optional<std::string> KorvathHand::set_finger_angles(int finger_id, const std::vector<double>& angles,
                                                          std::optional<std::string> side,
                                                          motor::CommandCallback callback) {
  // The public form has no motion scope, and the stopped result is dropped: a stopped finger just
  // returns no id.
  bool stopped = false;
  return command_finger(finger_id, angles, std::move(side), std::move(callback), nullptr, stopped);
}

std::optional<std::string> KorvathHand::command_finger(int finger_id, const std::vector<double>& angles,
                                                       std::optional<std::string> side, motor::CommandCallback callback,
                                                       const MotionScope* scope, bool& stopped) {
  // The id and size checks throw before enter_step, so no step is left open by them.
  check_finger_index(finger_id);
  if (angles.size() != 3) {
    throw std::invalid_argument(fmt::format("角度列表必须包含3个值，当前: {}", angles.size()));
  }
  // Reset first so a caller reusing the flag never keeps an old true.
  stopped = false;
  switch (enter_step(finger_id, StepKind::MOTION, scope)) {
    case StepEntry::STOPPED:
      stopped = true;
      return std::nullopt;
    // A disabled finger is not an error: the callback hears of the refusal, and the caller gets a
    // marker id naming the finger.
    case StepEntry::DISABLED: {
      logger()->warn("手指 {} 当前处于失能状态，无法发送运动命令", finger_id);
      if (callback) callback(false, fmt::format("手指 {} 处于失能状态", finger_id));
      return fmt::format("disabled_finger_{}", finger_id);
    }
    case StepEntry::ENTERED:
      break;
  }
  // Missing or non-finite angles never reach the motors nor the tracked record.
  if (!std::all_of(angles.begin(), angles.end(), [](double a) { return std::isfinite(a); })) {
    leave_step(finger_id);
    throw std::invalid_argument("角度值无效: " + list_text(angles));
  }
  {
    std::lock_guard lock(data_mutex_);
    for (std::size_t k = 0; k < 3; ++k) tracked_positions_[3 * static_cast<std::size_t>(finger_id) + k] = angles[k];
  }
  // The tracked slots and the send are one step (enter_step): the slots hold what the finger was
  // sent last. An answer that the motor layer gives during the send is kept and handed on once
  // this step is no longer in flight, so that a callback may stop the hand; a later answer (a
  // motor layer that answers asynchronously) is handed on at once.
  struct Answers {
    std::mutex mutex;
    bool sent = false;
    std::vector<std::pair<bool, std::string>> early;
  };
  const auto answers = std::make_shared<Answers>();
  motor::CommandCallback relay;
  if (callback) {
    relay = [answers, callback](bool success, const std::string& message) {
      {
        std::lock_guard lock(answers->mutex);
        // Until the send has returned, an answer is only queued; after that it goes straight to
        // the callback.
        if (!answers->sent) {
          answers->early.emplace_back(success, message);
          return;
        }
      }
      callback(success, message);
    };
  }
  std::optional<std::string> id;
  try {
    // Without an explicit side the command addresses this controller's own hand.
    id = motor::Motor::set_finger_angles(finger_id, angles, side ? std::move(side) : hand_side(),
                                         motor::to_value(CMD_TYPE::CMD_SET_REF), std::move(relay));
  } catch (...) {
    leave_step(finger_id);
    throw;
  }
  leave_step(finger_id);
  std::vector<std::pair<bool, std::string>> early;
  {
    std::lock_guard lock(answers->mutex);
    // Setting sent and taking the queue under one lock means each answer goes either into this
    // batch or directly to the callback, never both or neither.
    answers->sent = true;
    early.swap(answers->early);
  }
  // The queued answers are delivered here in arrival order, outside every lock and after
  // leave_step.
  for (const auto& [success, message] : early) callback(success, message);
  return id;
}

void KorvathHand::set_joint_angle(FingerType finger, JointType joint, double angle,
                                  const std::optional<std::string>& side) {
  // Fails for a finger and joint pair that has no motor id.
  if (!get_motor_id(finger, joint, side.value_or("right"))) {
    throw std::invalid_argument(fmt::format("无效的手指关节组合: {}{}", finger_text(finger), sarnoth::to_value(joint)));
  }
  // The base is the tracked values, not a fresh reading.
  auto current = get_finger_angles_tracked(finger, side);
  logger()->info("设置关节角度前的手指 {} 当前角度: {}", finger_text(finger), opt_list_text(current));
  current[static_cast<std::size_t>(_get_joint_index(joint))] = angle;
  logger()->info("设置关节角度后的手指 {} 当前角度: {}", finger_text(finger), opt_list_text(current));
  const int index = _get_finger_index(finger, side);
  // A slot with no tracked value becomes NaN: tracked {none, none, none} with joint 2 set to 30
  // gives {NaN, 30, NaN}, which command_finger refuses with an exception.
  set_finger_angles(index, detail::command_angles(current), side);
  logger()->info("设置手指 {} 关节 {} 角度为: {}°", finger_text(finger), sarnoth::to_value(joint),
                 core::float_repr(angle));
}

void KorvathHand::set_finger_angles_broadcast(const std::vector<std::pair<int, std::vector<double>>>& angles_dict) {
  // Each entry is checked and sent in turn, so when a later entry throws, the earlier fingers have
  // already been commanded.
  for (const auto& [index, angles] : angles_dict) {
    check_finger_index(index);
    if (angles.size() != 3) {
      throw std::invalid_argument(fmt::format("手指 {} 的角度列表必须包含3个值，当前: {}", index, angles.size()));
    }
    set_finger_angles(index, angles);
  }
}

void KorvathHand::set_joint_angles_broadcast(const JointAngleMap& angles) { broadcast_joint_angles(angles, nullptr); }

// Groups the joint angles by finger, fills the joints not given from a live reading, sends one
// command per finger, and returns false as soon as one is stopped.
bool KorvathHand::broadcast_joint_angles(const JointAngleMap& angles, const MotionScope* scope) {
  std::vector<std::pair<int, std::vector<std::optional<double>>>> fingers;
  for (const auto& [key, angle] : angles) {
    const int index = _get_finger_index(key.finger);
    auto found = std::find_if(fingers.begin(), fingers.end(), [&](const auto& f) { return f.first == index; });
    if (found == fingers.end()) {
      // Each new finger triggers a whole-hand reading and keeps only that finger's three values.
      fingers.emplace_back(index, get_finger_angles_sync(key.finger));
      found = fingers.end() - 1;
    }
    // A joint named twice keeps its last angle.
    found->second[static_cast<std::size_t>(_get_joint_index(key.joint))] = angle;
  }
  for (const auto& [index, values] : fingers) {
    bool stopped = false;
    // A joint whose live reading is missing becomes NaN and makes this command throw.
    command_finger(index, detail::command_angles(values), std::nullopt, {}, scope, stopped);
    if (stopped) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// Angle reads

std::optional<std::string> KorvathHand::get_finger_angles(int finger_id, motor::AnglesCallback callback) {
  // Checked here because the motor layer is handed the id as is.
  check_finger_index(finger_id);
  return motor::Motor::get_finger_angles(finger_id, std::move(callback));
}

std::vector<std::optional<double>> KorvathHand::get_finger_angles_tracked(FingerType finger,
                                                                          const std::optional<std::string>& side) {
  const int index = _get_finger_index(finger, side);
  check_finger_index(index);
  // Returns the stored values without reading the motors; a slot may be empty.
  auto values = finger_slots(index);
  logger()->info("使用跟踪位置获取手指 {} 角度: {}", finger_text(finger), opt_list_text(values, " "));
  return values;
}

std::vector<std::optional<double>> KorvathHand::get_finger_angles_sync(FingerType finger) {
  const int index = _get_finger_index(finger);
  // Reads the whole hand and keeps finger index's three values, e.g. index 1 takes values 3, 4 and
  // 5.
  const auto positions = calculate_current_joint_positions();
  // A negative index or a reading too short to hold the finger throws instead of reading past the
  // end.
  if (index < 0 || positions.size() < 3 * static_cast<std::size_t>(index) + 3) {
    throw std::out_of_range(fmt::format("no joint positions of finger index {}", index));
  }
  const auto first = positions.begin() + 3 * index;
  return {first, first + 3};
}

std::optional<double> KorvathHand::get_joint_angle(FingerType finger, JointType joint) {
  if (!get_motor_id(finger, joint)) {
    throw std::invalid_argument(fmt::format("无效的手指关节组合: {}{}", finger_text(finger), sarnoth::to_value(joint)));
  }
  const auto angles = get_finger_angles_sync(finger);
  // A joint whose reading is missing comes back as an empty optional.
  return angles[static_cast<std::size_t>(_get_joint_index(joint))];
}

std::map<int, std::vector<std::optional<double>>> KorvathHand::get_all_finger_angles() {
  // One reading for the whole hand; finger k owns slots 3k..3k+2 (on "double" too).
  const auto positions = calculate_current_joint_positions();
  // A whole-hand reading must hold exactly three values per finger, or nothing is returned.
  if (positions.size() != 3 * static_cast<std::size_t>(num_fingers_)) {
    throw std::out_of_range(
        fmt::format("joint positions hold {} values, expected {}", positions.size(), 3 * num_fingers_));
  }
  std::map<int, std::vector<std::optional<double>>> out;
  for (int k = 0; k < num_fingers_; ++k) {
    const auto first = positions.begin() + 3 * k;
    out.emplace(k, std::vector<std::optional<double>>(first, first + 3));
  }
  return out;
}

// ------------------------------------------------------------------------------------------
// Status

bool KorvathHand::is_ok() const {
  // A connected hand is only as good as its state manager's own verdict.
  if (!is_connected()) return false;
  return dorvane_->is_ok();
}

FingerStatusMap KorvathHand::get_finger_status_info() const {
  FingerStatusMap out;
  for (int i = 0; i < num_fingers_; ++i) {
    // On "double" fingers 5..9 have the same names as 0..4, so their records replace those of 0..4
    // and the map keeps five names.
    const std::string name(sarnoth::to_value(_get_finger_type(i)));
    auto record = dorvane_->get_finger_status(i);
    if (!record) {
      // A finger with no record gets one marked unhealthy, offline, not ready and not enabled,
      // stamped with the current time.
      record = std::make_shared<dorvane::FingerStatus>(dorvane::FingerStatusFields{
          .finger_id = i,
          .is_healthy = false,
          .is_online = false,
          .is_ready = false,
          .is_enabled = false,
          .state = motor::FingerState::FSM_INITIAL,
          .error_code = motor::MOTOR_ERROR_CODE::ERROR_CODE_NONE,
          .last_update = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()),
          .position_tracked = false});
    }
    auto found = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (found != out.end()) {
      found->second = std::move(record);
    } else {
      out.emplace_back(name, std::move(record));
    }
  }
  return out;
}

// Polls every 500 ms until the hand, or each of its fingers, counts as ready; a timeout of 0 or
// less returns false without checking once.
bool KorvathHand::wait_for_ready(double timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (elapsed() < timeout) {
    if (is_hand_ready()) {
      logger()->info("Hand is ready");
      return true;
    }
    int ready = 0;
    for (int i = 0; i < num_fingers_; ++i) {
      const auto record = dorvane_->get_finger_status(i);
      // A finger counts as ready from its state record, or failing that from the raw status code
      // being READY, RUN or JOG.
      if (record && record->is_ready()) {
        ++ready;
        continue;
      }
      const auto raw = finger_status();
      // A finger beyond the raw status list is not counted, so the hand cannot be all ready then.
      if (static_cast<std::size_t>(i) >= raw.size()) continue;
      const int value = raw[static_cast<std::size_t>(i)];
      if (value == motor::to_value(motor::FingerState::FSM_READY) ||
          value == motor::to_value(motor::FingerState::FSM_RUN) ||
          value == motor::to_value(motor::FingerState::FSM_MODE_JOG)) {
        ++ready;
      }
    }
    if (ready == num_fingers_) {
      // All fingers ready moves the hand to READY only where the state machine allows it; true is
      // returned either way.
      if (dorvane_->tolvane.can_transition_to(HandState::READY)) {
        dorvane_->update_hand_state(HandState::READY, "所有手指已就绪");
      }
      logger()->info("All fingers are ready");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  logger()->error("Hand ready timeout");
  return false;
}

// These four answers come from the state manager, with no lock or check of the connection here.
tolvane::HandState KorvathHand::get_hand_state() const { return dorvane_->get_hand_state(); }
core::Record KorvathHand::get_state_summary() const { return dorvane_->get_status_summary(); }
core::Record KorvathHand::get_hand_health() const { return dorvane_->check_hand_health(); }
bool KorvathHand::is_hand_ready() const { return dorvane_->is_hand_ready(); }

core::Record KorvathHand::get_connection_status() const {
  core::Record out = core::Record::object();
  out["connected"] = is_connected();
  out["hand_side"] = hand_side();
  const auto heartbeat = last_heartbeat();
  // A missing heartbeat is written as null rather than left out, so the record always has the same
  // keys.
  out["last_heartbeat"] = heartbeat ? core::Record(*heartbeat) : core::Record(nullptr);
  out["heartbeat_timeout"] = heartbeat_timeout();
  out["finger_status"] = finger_status();
  out["finger_error_code"] = finger_error_code();
  core::Record tracked = core::Record::array();
  // Each tracked slot becomes a number or null, in slot order, three per finger.
  for (const auto& v : tracked_positions()) tracked.push_back(v ? core::Record(*v) : core::Record(nullptr));
  out["tracked_positions"] = std::move(tracked);
  out["initialized_positions"] = initialized_positions();
  core::Record flags = core::Record::array();
  for (bool b : finger_initialized()) flags.push_back(b);
  out["finger_initialized"] = std::move(flags);
  return out;
}

}  // namespace hand::korvathhand::brellum
