// The finger's damped least-squares solver `mdh_inverse` beside orocos-KDL's
// Levenberg-Marquardt solver `ChainIkSolverPos_LMA` on the same modified-DH chain and the
// same 10,000 reachable targets: joint angles drawn inside the limits of joints 1 to 3
// (joint 4 equal to joint 3, as the finger couples them), the flange frame of each as the
// goal, every solve starting at q = 0. KDL gets the same goal, the same position tolerance
// (1e-6 mm, orientation weighted 0) and the same budget of 100 iterations.
//
// One benchmark iteration solves all targets; "per_solve" is the time of one solve and
// "solved" the share of targets solved. Logging stays as an application that configures
// nothing has it.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <kdl/chain.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>
#include <kdl/frames.hpp>
#include <kdl/jntarray.hpp>

#include "hand/korvathhand/quenlor.hpp"

namespace {

namespace q = hand::korvathhand::quenlor;

constexpr int kTargets = 10000;
constexpr double kTolerance = 1e-6;  // mm, as mdh_inverse
constexpr int kMaxIterations = 100;  // as mdh_inverse

struct Target {
  Eigen::Matrix4d T;
  Eigen::Vector4d q;
};

const std::vector<Target>& targets() {
  static const std::vector<Target> all = [] {
    const q::KV_ModifiedKinematics kin;
    std::mt19937_64 rng(20240531);
    std::vector<Target> out;
    out.reserve(kTargets);
    for (int i = 0; i < kTargets; ++i) {
      Eigen::VectorXd angles(4);
      for (int j = 0; j < 3; ++j) {
        const auto [lower, upper] = kin.joint_limit_params.at("joint" + std::to_string(j + 1));
        angles[j] = std::uniform_real_distribution<double>(lower, upper)(rng);
      }
      angles[3] = angles[2];
      out.push_back({kin.mdh_forward(angles).T, angles.head<4>()});
    }
    return out;
  }();
  return all;
}

KDL::Frame to_kdl(const Eigen::Matrix4d& T) {
  return KDL::Frame(KDL::Rotation(T(0, 0), T(0, 1), T(0, 2), T(1, 0), T(1, 1), T(1, 2), T(2, 0), T(2, 1), T(2, 2)),
                    KDL::Vector(T(0, 3), T(1, 3), T(2, 3)));
}

// The chain of a new KV_ModifiedKinematics: the base frame, then per joint the fixed part
// RotX(alpha) TransX(a) before a rotation about z and TransZ(d) after it.
KDL::Chain finger_chain(const q::KV_ModifiedKinematics& kin) {
  const auto link = [&](int i) {
    return KDL::Frame(KDL::Rotation::RotX(kin._alpha[static_cast<std::size_t>(i)])) *
           KDL::Frame(KDL::Vector(kin._a[static_cast<std::size_t>(i)], 0, 0));
  };
  Eigen::Matrix4d base;
  base << 0, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, kin.L1, 0, 0, 0, 1;
  KDL::Chain chain;
  chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::None), to_kdl(base) * link(0)));
  for (int i = 0; i < kin.joints_num; ++i) {
    KDL::Frame tip(KDL::Vector(0, 0, kin._d[static_cast<std::size_t>(i)]));
    if (i + 1 < kin.joints_num) tip = tip * link(i + 1);
    chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), tip));
  }
  return chain;
}

// Both models must put the flange at the same place, or the comparison means nothing.
void check_same_chain(const KDL::Chain& chain) {
  const q::KV_ModifiedKinematics kin;
  KDL::ChainFkSolverPos_recursive fk(chain);
  for (int i = 0; i < 100; ++i) {
    const Target& t = targets()[static_cast<std::size_t>(i)];
    KDL::JntArray qa(4);
    for (unsigned j = 0; j < 4; ++j) qa(j) = t.q[j];
    KDL::Frame f;
    fk.JntToCart(qa, f);
    const double gap = (Eigen::Vector3d(f.p.x(), f.p.y(), f.p.z()) - t.T.block<3, 1>(0, 3)).norm();
    if (gap > 1e-9) {
      std::fprintf(stderr, "KDL chain differs from the finger chain by %g mm\n", gap);
      std::abort();
    }
  }
}

void BM_mdh_inverse_10k_random(benchmark::State& state) {
  const q::KV_ModifiedKinematics kin;
  const auto& all = targets();
  int solved = 0;
  for (auto _ : state) {
    solved = 0;
    for (const Target& t : all) {
      const q::IkResult r = kin.mdh_inverse(t.T);
      solved += r.success ? 1 : 0;
      benchmark::DoNotOptimize(r.q_goal.data());
    }
  }
  state.counters["per_solve"] =
      benchmark::Counter(kTargets, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["solved"] = static_cast<double>(solved) / kTargets;
}
BENCHMARK(BM_mdh_inverse_10k_random)->Unit(benchmark::kMillisecond);

void BM_kdl_lma_10k_random(benchmark::State& state) {
  const q::KV_ModifiedKinematics kin;
  const KDL::Chain chain = finger_chain(kin);
  check_same_chain(chain);
  Eigen::Matrix<double, 6, 1> weights;
  weights << 1, 1, 1, 0, 0, 0;  // position only, as mdh_inverse
  KDL::ChainIkSolverPos_LMA solver(chain, weights, kTolerance, kMaxIterations);
  std::vector<KDL::Frame> goals;
  for (const Target& t : targets()) goals.push_back(to_kdl(t.T));
  const KDL::JntArray start(chain.getNrOfJoints());
  KDL::JntArray out(chain.getNrOfJoints());
  int solved = 0;
  for (auto _ : state) {
    solved = 0;
    for (const KDL::Frame& goal : goals) {
      solved += solver.CartToJnt(start, goal, out) == KDL::SolverI::E_NOERROR ? 1 : 0;
      benchmark::DoNotOptimize(out.data.data());
    }
  }
  state.counters["per_solve"] =
      benchmark::Counter(kTargets, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["solved"] = static_cast<double>(solved) / kTargets;
}
BENCHMARK(BM_kdl_lma_10k_random)->Unit(benchmark::kMillisecond);

}  // namespace
