# Stand-ins for ZLG's USB-CAN interface libraries (the vendor's binaries are not part of
# the project), for the tests. They land in the vendor library folders beside the CAN
# controller's library in the build tree, where its loading code looks for them. They are
# not installed: an installed tree holds the vendor's own files there or none, so that
# without them a vendor box reports the missing library instead of talking to a bus that
# does not exist.
hand_add_library(hand_zlg_usbcan DIR hand/can_utils/zlgcan_linux NO_INSTALL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zlg_sim.cpp
  PRIVATE_LINKS fmt::fmt)
target_compile_definitions(hand_zlg_usbcan PRIVATE ZLG_SIM_VCI)
set_target_properties(hand_zlg_usbcan PROPERTIES OUTPUT_NAME usbcan)

hand_add_library(hand_zlg_controlcanfd DIR hand/can_utils/zlgcanfd_linux NO_INSTALL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zlg_sim.cpp
  PRIVATE_LINKS fmt::fmt)
target_compile_definitions(hand_zlg_controlcanfd PRIVATE ZLG_SIM_ZCAN)
set_target_properties(hand_zlg_controlcanfd PROPERTIES OUTPUT_NAME controlcanfd)
