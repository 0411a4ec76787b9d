# Benchmarks of the second family's kinematics solves (closed-form finger, modified-DH
# forward kinematics and Jacobians, iterative IK, admittance step) and of a sampled trajectory.
hand_add_bench(bench_korvathhand_quenlor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quenlor_bench.cpp
  LINKS hand_korvathhand_quenlor hand_korvathhand_hollin spdlog::spdlog)
