# hand.can_utils.slcan.ressik: the native SLCAN binding SLCANCore, which loads the native
# library gristen at run time (it is searched beside and below this library's folder).
hand_add_library(hand_can_utils_slcan_ressik DIR hand/can_utils/slcan
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ressik.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/ressik.hpp
    ${CMAKE_CURRENT_LIST_DIR}/driver.hpp
  LINKS hand_core hand_lurvo)
