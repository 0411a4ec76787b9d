# libFuzzer target for the SLCAN driver's line decoders. The driver source is compiled
# into the target so that libFuzzer's coverage instrumentation reaches the decoders.
hand_add_fuzz(fuzz_slcan_line
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/slcan_line_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/hand/can_utils/slcan/slcan.cpp
  LINKS hand_core hand_lurvo)
