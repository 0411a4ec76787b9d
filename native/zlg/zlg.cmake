# Stand-ins for ZLG's USB-CAN interface libraries (the vendor's binaries are not part of
# the project). They land in the vendor library folders beside the CAN controller's
# library, where its loading code looks for them, in the build tree and when installed.
hand_add_library(hand_zlg_usbcan DIR hand/can_utils/zlgcan_linux NO_EXPORT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zlg_sim.cpp
  PRIVATE_LINKS fmt::fmt)
target_compile_definitions(hand_zlg_usbcan PRIVATE ZLG_SIM_VCI)
set_target_properties(hand_zlg_usbcan PROPERTIES OUTPUT_NAME usbcan)

hand_add_library(hand_zlg_controlcanfd DIR hand/can_utils/zlgcanfd_linux NO_EXPORT
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zlg_sim.cpp
  PRIVATE_LINKS fmt::fmt)
target_compile_definitions(hand_zlg_controlcanfd PRIVATE ZLG_SIM_ZCAN)
set_target_properties(hand_zlg_controlcanfd PROPERTIES OUTPUT_NAME controlcanfd)
