# The SLCAN protocol driver (module hand.can_utils.slcan.slcan).
hand_add_library(hand_can_utils_slcan_slcan DIR hand/can_utils/slcan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/slcan.hpp
    ${CMAKE_CURRENT_LIST_DIR}/driver.hpp
    ${CMAKE_CURRENT_LIST_DIR}/../slcan.hpp
  LINKS hand_core hand_lurvo)
