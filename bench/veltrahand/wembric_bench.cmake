# Benchmarks of the first family's hand controller (planar inverse kinematics, telemetry
# conversion, joint command to the wire through a pseudo-terminal).
hand_add_bench(bench_veltrahand_wembric
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wembric_bench.cpp
  LINKS hand_veltrahand_wembric hand_sim)
