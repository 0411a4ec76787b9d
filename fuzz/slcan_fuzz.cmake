# libFuzzer target for the SLCAN line codec. Only the codec is built in, from its source, so
# that libFuzzer's coverage instrumentation reaches it; it needs nothing of the driver but its
# public header (types and code tables).
hand_add_fuzz(fuzz_slcan_line
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/slcan_line_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/hand/can_utils/slcan/slcan_codec.cpp
  LINKS hand_core spdlog::spdlog fmt::fmt)
