// Hand controller of the second hand family: the motion guard. It orders every command to a
// finger (a motion step, a zero, an enable or a disable) against the stops (emergency_stop, a
// finger's disable, enable_hand(false), a disconnect) and against the other commands to that
// finger: the steps on one finger follow each other in the order they came, an emergency stop
// comes after the steps that other threads have in flight and before the ones that follow it,
// and a step of a multi-step motion is refused once a stop that ends the motion was recorded in
// the stop record. A thread that has a step or a stop in flight, or that delivers a report of
// the motor layer, never waits in the guard. Each enable, disable and emergency stop takes its
// place in the order of the switching commands as it is about to go out, and records the
// enabled flags after its send only where no later switch of the finger went out meanwhile (a
// callback's switch from within the send), so that the flags are those of the switches that
// reached the hand last.

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include <spdlog/spdlog.h>

#include "hand/korvathhand/brellum.hpp"
#include "hand/korvathhand/internal/brellum_detail.hpp"

namespace hand::korvathhand::brellum {

using tolvane::HandState;

namespace {

// Reports of the motor layer that the calling thread is delivering to a controller's state
// manager. Such a thread never waits in a motion guard: the send of another thread's step may
// wait for its delivery (a motor layer reports from within a send, one delivery per finger at a
// time), while that delivery's callbacks may command or stop the hand.
thread_local int reports_in_delivery = 0;

}  // namespace

namespace detail {

ReportDelivery::ReportDelivery() { ++reports_in_delivery; }
ReportDelivery::~ReportDelivery() { --reports_in_delivery; }

}  // namespace detail

bool KorvathHand::exempt_from_waiting_locked() const {
  if (reports_in_delivery > 0) return true;
  const auto self = std::this_thread::get_id();
  return std::any_of(steps_in_flight_.begin(), steps_in_flight_.end(),
                     [&](const StepInFlight& step) { return step.thread == self; }) ||
         std::find(stops_in_flight_.begin(), stops_in_flight_.end(), self) != stops_in_flight_.end();
}

void KorvathHand::wake_demo() {
  // Taking the demonstration's lock orders the wake-up after its test of the record, so that a
  // pause that is about to begin sees the stop. (The demonstration never takes motion_mutex_
  // while it holds demo_mutex_.)
  { std::lock_guard lock(demo_mutex_); }
  demo_cv_.notify_all();
}

KorvathHand::StepEntry KorvathHand::enter_step(int finger_id, StepKind kind, const MotionScope* scope, bool whole_hand,
                                               SwitchOrder* order) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(motion_mutex_);
  const auto status = dorvane_->get_finger_status(finger_id);
  if (kind == StepKind::DISABLE) {
    // From here on the finger's motion commands are refused and the motions driving it end.
    if (status) status->set_is_enabled(false);
    record_stop(finger_id);
    wake_demo();
  }
  bool waited = false;
  if (!exempt_from_waiting_locked()) {
    // The steps on one finger take their turns in the order in which they came, so that a loop
    // of commands on one thread cannot keep an enable or a disable on another from its turn.
    const std::uint64_t ticket = next_step_ticket_++;
    steps_waiting_.push_back({ticket, finger_id});
    motion_cv_.wait(lock, [&] {
      const bool stop_elsewhere =
          std::any_of(stops_in_flight_.begin(), stops_in_flight_.end(), [&](std::thread::id t) { return t != self; });
      const bool finger_busy =
          std::any_of(steps_in_flight_.begin(), steps_in_flight_.end(),
                      [&](const StepInFlight& s) { return s.thread != self && s.finger == finger_id; });
      const bool earlier_waiting = std::any_of(steps_waiting_.begin(), steps_waiting_.end(), [&](const StepWaiting& w) {
        return w.finger == finger_id && w.ticket < ticket;
      });
      return !stop_elsewhere && !finger_busy && !earlier_waiting;
    });
    steps_waiting_.erase(std::find_if(steps_waiting_.begin(), steps_waiting_.end(),
                                      [&](const StepWaiting& w) { return w.ticket == ticket; }));
    waited = true;
  }
  if (kind == StepKind::MOTION) {
    std::optional<StepEntry> refused;
    if (scope && (closing_ || stops_.stopped_since(scope->mark, scope->parts))) {
      refused = StepEntry::STOPPED;
    } else if (!status || !status->is_enabled()) {
      refused = StepEntry::DISABLED;
    }
    if (refused) {
      // The next step waiting on the finger takes its turn.
      if (waited) motion_cv_.notify_all();
      return *refused;
    }
  }
  if (kind != StepKind::MOTION) {
    // The switch goes out next, after every switch of the finger that took its place before.
    const std::uint64_t finger_switch = ++switch_count_;
    finger_switches_[static_cast<std::size_t>(finger_id)] = finger_switch;
    const std::uint64_t hand_switch = whole_hand ? ++hand_switches_ : 0;
    if (order) *order = {finger_switch, hand_switch};
  }
  steps_in_flight_.push_back({self, finger_id});
  return StepEntry::ENTERED;
}

void KorvathHand::record_enabled(int finger_id, std::uint64_t finger_switch, bool enabled, bool log) {
  {
    std::lock_guard lock(motion_mutex_);
    if (finger_switches_[static_cast<std::size_t>(finger_id)] != finger_switch) return;
  }
  // The finger's step or the stop is still in flight: no switch of the finger on another thread
  // comes between the test above and the flag (other than one from a report's delivery there,
  // which is ordered only against its own thread's steps).
  if (log) {
    dorvane_->update_finger_enabled(finger_id, enabled);
  } else if (const auto status = dorvane_->get_finger_status(finger_id)) {
    status->set_is_enabled(enabled);
  }
}

void KorvathHand::leave_step(int finger_id) {
  {
    const auto self = std::this_thread::get_id();
    std::lock_guard lock(motion_mutex_);
    // The innermost step of this thread on the finger (a step may run within another's send).
    const auto found = std::find_if(steps_in_flight_.rbegin(), steps_in_flight_.rend(),
                                    [&](const StepInFlight& s) { return s.thread == self && s.finger == finger_id; });
    if (found != steps_in_flight_.rend()) steps_in_flight_.erase(std::next(found).base());
  }
  motion_cv_.notify_all();
}

std::uint64_t KorvathHand::switch_step(int index, bool enable, bool whole_hand, const std::function<bool()>& body) {
  const auto status = dorvane_->get_finger_status(index);
  const bool was_enabled = status && status->is_enabled();
  SwitchOrder order;
  enter_step(index, enable ? StepKind::ENABLE : StepKind::DISABLE, nullptr, whole_hand, &order);
  bool enabled = false;
  try {
    enabled = body();
  } catch (...) {
    // A disable that did not go out leaves the finger's flag as it was.
    if (!enable) record_enabled(index, order.finger, was_enabled, false);
    leave_step(index);
    throw;
  }
  // The flag of the switch that reached the hand last: a switch of the finger that this thread
  // made within the send (a callback of the report that this command caused enabled, disabled
  // or stopped it) reached the hand after this one and has recorded its own flag.
  record_enabled(index, order.finger, enabled);
  leave_step(index);
  return order.hand;
}

void KorvathHand::ordered_as_stop(const std::function<void()>& body) {
  const auto self = std::this_thread::get_id();
  {
    std::unique_lock lock(motion_mutex_);
    const bool wait = !exempt_from_waiting_locked();
    stops_in_flight_.push_back(self);
    if (wait) {
      motion_cv_.wait(lock, [&] {
        return std::all_of(steps_in_flight_.begin(), steps_in_flight_.end(),
                           [&](const StepInFlight& step) { return step.thread == self; });
      });
    }
  }
  const auto leave = [&] {
    {
      std::lock_guard lock(motion_mutex_);
      stops_in_flight_.erase(std::find(stops_in_flight_.begin(), stops_in_flight_.end(), self));
    }
    motion_cv_.notify_all();
  };
  try {
    body();
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

void KorvathHand::record_stop(std::optional<int> finger_id) {
  if (finger_id) {
    stops_.stop(*finger_id);
  } else {
    stops_.stop_all();
  }
}

void KorvathHand::end_motions_for_good() {
  {
    std::lock_guard lock(motion_mutex_);
    closing_ = true;
    record_stop();
  }
  wake_demo();
}

void KorvathHand::emergency_stop() {
  // The flags go first, in one step with respect to the steps, which test them after their turn
  // came: a step that entered before is waited for here (it reaches the hand before the stop),
  // and every later one waits until the stop has gone out and its flags are recorded, so a
  // motion finds its finger disabled and an enable comes after the stop. The multi-step motions
  // end at their next step. A step in flight on this thread (the stop requested from within its
  // send) is not waited for, nor is anything when the stop comes from a report's delivery.
  // A switch that this thread makes within the stop's send (a callback of the stop's reports)
  // reaches the hand after the stop: its flags stand.
  const auto self = std::this_thread::get_id();
  std::uint64_t hand_switch = 0;
  std::uint64_t finger_switch = 0;
  {
    std::unique_lock lock(motion_mutex_);
    for (int i = 0; i < num_fingers_; ++i) {
      if (const auto status = dorvane_->get_finger_status(i)) status->set_is_enabled(false);
    }
    hand_enabled_ = false;
    hand_switch = ++hand_switches_;
    record_stop();
    wake_demo();
    const bool wait = !exempt_from_waiting_locked();
    stops_in_flight_.push_back(self);
    if (wait) {
      motion_cv_.wait(lock, [&] {
        return std::all_of(steps_in_flight_.begin(), steps_in_flight_.end(),
                           [&](const StepInFlight& step) { return step.thread == self; });
      });
    }
    finger_switch = ++switch_count_;
    std::fill(finger_switches_.begin(), finger_switches_.end(), finger_switch);
  }
  const auto leave = [&] {
    {
      std::lock_guard lock(motion_mutex_);
      stops_in_flight_.erase(std::find(stops_in_flight_.begin(), stops_in_flight_.end(), self));
      if (hand_switches_ == hand_switch) hand_enabled_ = false;
    }
    motion_cv_.notify_all();
  };
  try {
    motor::Motor::emergency_stop();
    dorvane_->update_hand_state(HandState::EMERGENCY_STOP, "急停命令已发送");
    for (int i = 0; i < num_fingers_; ++i) record_enabled(i, finger_switch, false);
  } catch (...) {
    leave();
    throw;
  }
  leave();
  logger()->info("Emergency stop command sent");
}

}  // namespace hand::korvathhand::brellum
