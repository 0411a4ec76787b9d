// A first program without hardware: a VeltraHand drives the simulated motor bus of a
// 15-joint right hand, which runs in this process on a pseudo-terminal. Exit status 0 when
// the joint reads back the angle it was sent to.
#include <cmath>
#include <iostream>
#include <optional>

#include "hand/veltrahand/wembric.hpp"
#include "sim/motor_bus.hpp"

using namespace hand::veltrahand::wembric;

int main() {
  hand::sim::MotorBus bus({.motor_count = 15});  // the simulated hand; its port: bus.device_path()

  VeltraHand hand(HandType::VELTRA, "right", bus.device_path(), 230400, 0.001);  // 1 ms between frames
  if (!hand.connect()) return 1;
  hand.enable_all_motors();
  hand.set_joint_angle(FingerType::INDEX, JointType::JOINT_2, 0.5);  // radians
  // A fresh reading (sync), waiting up to 2 s for the reply.
  const std::optional<double> angle = hand.get_joint_angle(FingerType::INDEX, JointType::JOINT_2, true, 2.0);
  hand.enable_all_motors(false);
  // disconnect() keeps queued commands for the next connect: a request-and-wait read queued
  // behind the disable is answered only once the disable has been written.
  hand.get_motor_status(1, true, 1.0);
  hand.disconnect();

  if (!angle) {
    std::cerr << "first_hand: no reading came back\n";
    return 1;
  }
  std::cout << "first_hand: INDEX JOINT_2 sent to 0.5 rad, reads " << *angle << " rad\n";
  return std::abs(*angle - 0.5) < 0.01 ? 0 : 1;
}
