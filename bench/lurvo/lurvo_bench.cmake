# Benchmarks of the logging manager: suppressed debug call, file logging throughput.
hand_add_bench(bench_lurvo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lurvo_bench.cpp
  LINKS hand_lurvo)
