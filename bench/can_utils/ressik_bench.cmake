# Benchmarks of the native SLCAN binding through our libgristen.so.
hand_add_bench(bench_ressik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ressik_bench.cpp
  LINKS hand_can_utils_slcan_ressik hand_lurvo hand_sim)
add_dependencies(bench_ressik hand_gristen)
