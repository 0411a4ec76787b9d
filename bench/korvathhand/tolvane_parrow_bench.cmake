# Benchmarks of the second family's whole-hand state machine (accepted change with a full
# history) and fault registry (new error report, repeated warning with many stored keys).
hand_add_bench(bench_korvathhand_tolvane_parrow
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tolvane_parrow_bench.cpp
  LINKS hand_korvathhand_tolvane hand_korvathhand_parrow)
