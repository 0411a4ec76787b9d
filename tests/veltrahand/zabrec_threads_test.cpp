// Many threads making the first use of the shared motor mapping at once, and converting
// through one manager concurrently (run under ThreadSanitizer in CI).
#include "hand/veltrahand/zabrec.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace hand::veltrahand::zabrec;

// Eight threads meet at a spin barrier, so their first calls into the shared manager overlap.
// Failures are counted atomically and checked once after every thread has joined.
TEST(ZabrecThreads, FirstUseAndReadsFromManyThreads) {
  constexpr int kThreads = 8;
  // Built before the threads start and only read by them.
  const MotorMappingManager own(HandType::VELTRA_16, HandSide::LEFT);
  std::atomic<int> ready{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        if (get_motor_id(FingerType::LITTLE, JointType::JOINT_3) != 15) mismatches.fetch_add(1);
        if (get_all_motor_ids().size() != 15) mismatches.fetch_add(1);
        if (VELTRA_MOTOR_MAP().size() != 15) mismatches.fetch_add(1);
        // On the left VELTRA_16 hand, `l16` is 0 for (MIDDLE, JOINT_1), so 1.0 becomes -1.0.
        if (own.convert_joint_angle_to_motor_angle(FingerType::MIDDLE, JointType::JOINT_1, 1.0) != -1.0) {
          mismatches.fetch_add(1);
        }
        // A type given alone means the right hand. Position 15 is motor 16, thumb JOINT_1, whose
        // sign there is false.
        if (convert_all_joint_angles_to_motor_angles(std::vector<double>(16, 1.0), HandType::VELTRA_16)[15] != -1.0) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
