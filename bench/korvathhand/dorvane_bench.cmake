# Benchmarks of the second family's hand state manager on the motor layer's per-frame paths
# (frame arrival, finger state update) and of one online-check pass.
hand_add_bench(bench_korvathhand_dorvane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dorvane_bench.cpp
  LINKS hand_korvathhand_dorvane)
