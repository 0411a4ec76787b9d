# Benchmarks of the first family's finger kinematics (inverse kinematics, model construction,
# forward kinematics beside its plain fixed-size floor, the passive joint solver).
hand_add_bench(bench_veltrahand_obrand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/obrand_bench.cpp
  LINKS hand_veltrahand_obrand hand_veltrahand_kelbrin)
