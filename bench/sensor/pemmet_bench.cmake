# Benchmarks of the tactile viewer core: line parsing, per-packet processing (with the
# 40 x 40 surface and its Gaussian filter), surface colouring, and the pad latency from a
# line feed written on a pseudo-terminal to the packet callback.
hand_add_bench(bench_sensor_pemmet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pemmet_bench.cpp
  LINKS hand_sensor_pemmet)
