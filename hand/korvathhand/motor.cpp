// Stand-in for the second hand family's motor layer: enumeration look-ups, and the layer over
// the backend that its caller chooses.
#include "hand/korvathhand/motor.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "hand/core/callback_registry.hpp"
#include "hand/core/text.hpp"

namespace hand::korvathhand::motor {

template <MotorEnum E>
E from_value(int value) {
  return MotorEnumTraits<E>::table.from_value(value);
}

template FingerState from_value<FingerState>(int);
template MOTOR_ERROR_CODE from_value<MOTOR_ERROR_CODE>(int);
template CMD_TYPE from_value<CMD_TYPE>(int);
template CONFIG_CMD from_value<CONFIG_CMD>(int);

}  // namespace hand::korvathhand::motor

// ---------------------------------------------------------------------------------------
// Motor

namespace hand::korvathhand::motor {

namespace {

constexpr const char* kNoMotorLayer =
    "no second-family motor layer in this build: build the motor layer with a backend (the "
    "simulated hand hand::sim::KorvathSimHand is one)";

// The side in any case, as the hand controller and the state manager read it.
int fingers_for_side(const std::string& side) {
  std::string lower(side);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "double" ? 10 : 5;
}

double heartbeat_timeout_from(const std::optional<core::Record>& config) {
  if (config && config->is_object() && config->contains("heartbeat_timeout") &&
      (*config)["heartbeat_timeout"].is_number()) {
    return (*config)["heartbeat_timeout"].get<double>();
  }
  return 1.0;
}

// The backend of a layer built without one: this library does not reach a real hand. It never
// connects (connect throws the reason), so no command is sent, and every finger stays as it is
// before any frame (FSM_INITIAL, no error, no zero bias).
class NoMotorLayer final : public MotorBackend {
 public:
  explicit NoMotorLayer(int num_fingers) : num_fingers_(num_fingers) {}
  void attach(MotorFeed) override {}
  bool connect() override { throw std::runtime_error(kNoMotorLayer); }
  void disconnect() override {}
  bool is_connected() const override { return false; }
  void emergency_stop() override {}
  void rope_tight(std::optional<int>) override {}
  void rope_recv(std::optional<int>) override {}
  std::optional<std::string> set_finger_angles(int, const std::vector<double>&, const std::optional<std::string>&,
                                               CMD_TYPE, CommandCallback callback) override {
    if (callback) callback(false, "not connected");
    return std::nullopt;
  }
  std::optional<std::string> get_finger_angles(int, AnglesCallback callback) override {
    if (callback) callback(false, {});
    return std::nullopt;
  }
  void initialize_zero_bias_positions(std::optional<int>) override {
    throw std::runtime_error("cannot obtain the zero bias: not connected");
  }
  std::vector<std::optional<double>> calculate_current_joint_positions(std::optional<int> index) const override {
    return std::vector<std::optional<double>>(index ? 3 : 3 * static_cast<std::size_t>(num_fingers_));
  }
  std::pair<std::vector<std::array<double, 3>>, double> get_tactile_data_with_baseline(
      const std::string&) const override {
    throw std::runtime_error(kNoMotorLayer);
  }
  std::vector<int> finger_status() const override {
    return std::vector<int>(static_cast<std::size_t>(num_fingers_), to_value(FingerState::FSM_INITIAL));
  }
  std::vector<int> finger_error_code() const override {
    return std::vector<int>(static_cast<std::size_t>(num_fingers_), to_value(MOTOR_ERROR_CODE::ERROR_CODE_NONE));
  }

 private:
  const int num_fingers_;
};

}  // namespace

// The feed, as the one callback of a registry, and the time of the last frame. Each call from
// the backend walks the registry with the call to make on the feed; the registry's replace_all
// waits out the previous feed's calls under way on other threads. A failure of a feed function
// is rethrown to the backend.
struct Motor::FeedGate {
  // A call to make on the feed.
  using FeedCall = std::function<void(const MotorFeed&)>;

  core::CallbackRegistry<const FeedCall&> feed;
  std::mutex mutex;
  std::optional<double> last_frame;  // guarded by mutex

  void set_feed(MotorFeed next) {
    feed.replace_all([next = std::move(next)](const FeedCall& call) { call(next); });
  }

  // Calls the current feed's `member` with `args` (nothing when it is empty); a frame arrival
  // also records the frame's time.
  template <typename Function, typename... Args>
  void call(Function MotorFeed::*member, bool frame, const Args&... args) {
    if (frame) {
      std::lock_guard lock(mutex);
      last_frame = core::wall_time_seconds();
    }
    feed.call_all([](std::exception_ptr failure) { std::rethrow_exception(failure); },
                  FeedCall([&](const MotorFeed& current) {
                    const Function& function = current.*member;
                    if (function) function(args...);
                  }));
  }

  // The functions handed to the backend; they keep the gate alive.
  static MotorFeed entry(const std::shared_ptr<FeedGate>& gate) {
    MotorFeed frames;
    frames.update_id_receive_time = [gate](int i, const std::string& kind) {
      gate->call(&MotorFeed::update_id_receive_time, true, i, kind);
    };
    frames.update_finger_state = [gate](int i, FingerState state, MOTOR_ERROR_CODE code) {
      gate->call(&MotorFeed::update_finger_state, false, i, state, code);
    };
    frames.update_finger_zero_bias = [gate](int i, bool obtained) {
      gate->call(&MotorFeed::update_finger_zero_bias, false, i, obtained);
    };
    frames.update_finger_position_tracked = [gate](int i, bool tracked) {
      gate->call(&MotorFeed::update_finger_position_tracked, false, i, tracked);
    };
    return frames;
  }
};

Motor::Motor(std::string hand_side, std::optional<core::Record> can_config, MotorBackendFactory backend)
    : hand_side_(std::move(hand_side)),
      num_fingers_(fingers_for_side(hand_side_)),
      heartbeat_timeout_(heartbeat_timeout_from(can_config)),
      gate_(std::make_shared<FeedGate>()),
      backend_(backend ? backend(hand_side_, can_config) : std::make_shared<NoMotorLayer>(num_fingers_)) {
  if (!backend_) throw std::invalid_argument("the motor backend factory made no backend");
  backend_->attach(FeedGate::entry(gate_));
}

Motor::~Motor() { gate_->feed.clear(); }

void Motor::set_feed(MotorFeed feed) { gate_->set_feed(std::move(feed)); }

void Motor::check_index(int index) const {
  if (index < 0 || index >= num_fingers_) {
    throw std::out_of_range(fmt::format("finger index {} outside 0 to {}", index, num_fingers_ - 1));
  }
}

bool Motor::connect() { return backend_->connect(); }
void Motor::disconnect() { backend_->disconnect(); }
void Motor::emergency_stop() { backend_->emergency_stop(); }
bool Motor::is_connected() const { return backend_->is_connected(); }

void Motor::rope_tight(std::optional<int> index) {
  if (index) check_index(*index);
  backend_->rope_tight(index);
}

void Motor::rope_recv(std::optional<int> index) {
  if (index) check_index(*index);
  backend_->rope_recv(index);
}

std::optional<std::string> Motor::set_finger_angles(int index, const std::vector<double>& angles,
                                                    std::optional<std::string> hand_side, int enable,
                                                    CommandCallback callback) {
  if (angles.size() != 3) {
    throw std::invalid_argument(fmt::format("expected 3 angles, got {}", angles.size()));
  }
  for (double a : angles) {
    if (!std::isfinite(a)) throw std::invalid_argument("angles must be finite numbers");
  }
  const auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (callback) callback(false, why);
    return std::nullopt;
  };
  if (index < 0 || index >= num_fingers_) return fail(fmt::format("finger index {} out of range", index));
  if (!is_member_value<CMD_TYPE>(enable)) return fail(fmt::format("unknown command code {}", enable));
  return backend_->set_finger_angles(index, angles, hand_side, static_cast<CMD_TYPE>(enable), std::move(callback));
}

std::optional<std::string> Motor::get_finger_angles(int index, AnglesCallback callback) {
  if (index < 0 || index >= num_fingers_) {
    if (callback) callback(false, {});
    return std::nullopt;
  }
  return backend_->get_finger_angles(index, std::move(callback));
}

void Motor::initialize_zero_bias_positions(std::optional<int> index) {
  if (index) check_index(*index);
  backend_->initialize_zero_bias_positions(index);
}

std::vector<std::optional<double>> Motor::calculate_current_joint_positions(std::optional<int> index) const {
  if (index) check_index(*index);
  return backend_->calculate_current_joint_positions(index);
}

std::pair<std::vector<std::array<double, 3>>, double> Motor::get_tactile_data_with_baseline(
    const std::string& name) const {
  return backend_->get_tactile_data_with_baseline(name);
}

std::optional<double> Motor::last_heartbeat() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->last_frame;
}

std::vector<int> Motor::finger_status() const { return backend_->finger_status(); }
std::vector<int> Motor::finger_error_code() const { return backend_->finger_error_code(); }

}  // namespace hand::korvathhand::motor
