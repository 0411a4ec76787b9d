# hand.can_utils.yantle: the CAN bus exerciser's logic (options, scenarios, logging set-up);
# the program itself is apps/yantle.
hand_add_library(hand_can_utils_yantle DIR hand/can_utils
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/yantle.cpp
  LINKS hand_core hand_lurvo hand_can_utils_tavisk spdlog::spdlog fmt::fmt)
