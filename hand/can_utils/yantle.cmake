# hand.can_utils.yantle: the CAN bus exerciser's logic (command line in yantle_args.cpp;
# scenarios and logging set-up in yantle.cpp); the program itself is apps/yantle.
hand_add_library(hand_can_utils_yantle DIR hand/can_utils
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yantle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yantle_args.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/yantle.hpp
  LINKS hand_core hand_lurvo hand_can_utils_tavisk spdlog::spdlog fmt::fmt)
