# libFuzzer target for the tactile pad line parser. The viewer core's source is compiled
# into the target so that libFuzzer's coverage instrumentation reaches the parser.
hand_add_fuzz(fuzz_pemmet_line
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/pemmet_line_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/hand/sensor/pemmet.cpp
  LINKS hand_core hand_lurvo Eigen3::Eigen PkgConfig::LIBSERIALPORT)
