// A program that ends right after an emergency stop, as a Ctrl-C handler or a fault path does:
// connects a Motor or a VeltraHand (16 motors) on PORT, enables every motor, makes one
// request-and-wait read, queues six angle commands and waits 2.5 ms when QUEUED is 1, then
// calls emergency_stop(), waits WAIT_US microseconds and returns from main, which destroys the
// driver. Exits 0, 1 when it could not connect, or 3 when the read got no reply (then before
// any stop).
//
// Usage: stop_then_exit PORT motor|hand QUEUED WAIT_US

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hand/veltrahand/motor.hpp"
#include "hand/veltrahand/wembric.hpp"

namespace {

void spin(std::chrono::nanoseconds wait) {
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hand::veltrahand;
  if (argc != 5) {
    std::fprintf(stderr, "usage: stop_then_exit PORT motor|hand QUEUED WAIT_US\n");
    return 2;
  }
  const std::string port = argv[1];
  const bool hand_kind = std::string(argv[2]) == "hand";
  const bool queued = std::atoi(argv[3]) != 0;
  const auto wait = std::chrono::microseconds(std::atoi(argv[4]));
  std::unique_ptr<motor::Motor> driver;
  if (hand_kind) {
    driver = std::make_unique<wembric::VeltraHand>(wembric::HandType::VELTRA_16, wembric::HandSide::RIGHT, port, 230400,
                                                   0.003);
  } else {
    driver =
        std::make_unique<motor::Motor>(motor::MotorOptions{.port = port, .send_interval = 0.003, .motor_count = 16});
  }
  if (!driver->connect()) return 1;
  driver->enable_all_motors();
  if (!driver->get_motor_status(1, true, 2.0).contains("motor_id")) return 3;
  if (queued) {
    for (int id = 1; id <= 6; ++id) driver->set_motor_angle(id, 0.0);
    spin(std::chrono::microseconds(2500));
  }
  driver->emergency_stop();
  spin(wait);
  return 0;
}
