# Our native SLCAN library gristen (libgristen.so, C interface in gristen.h), built on the
# SLCAN protocol driver. It lands in the native binding's own folder, where the binding's
# search finds it directly, in the build tree and when installed.
hand_include_root(native _hand_native_root)
hand_add_library(hand_gristen DIR hand/can_utils/slcan NO_EXPORT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gristen.cpp
  PRIVATE_LINKS hand_can_utils_slcan_slcan fmt::fmt)
target_include_directories(hand_gristen PRIVATE "${_hand_native_root}")
# Only the eight C functions are exported.
set_target_properties(hand_gristen PROPERTIES
    OUTPUT_NAME gristen
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
