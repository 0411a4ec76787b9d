# Benchmarks of the SLCAN protocol driver: line encode/decode, dispatch, receive latency.
hand_add_bench(bench_slcan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan_bench.cpp
  LINKS hand_can_utils_slcan_slcan hand_lurvo hand_sim)
