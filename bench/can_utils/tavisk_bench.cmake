# Benchmarks of the CAN controller's own per-frame work (hand.can_utils.tavisk).
hand_add_bench(bench_tavisk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavisk_bench.cpp
  LINKS hand_can_utils_tavisk)
