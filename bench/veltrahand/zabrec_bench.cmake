hand_add_bench(bench_veltrahand_zabrec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zabrec_bench.cpp
  LINKS hand_veltrahand_zabrec hand_utils_sarnoth)
