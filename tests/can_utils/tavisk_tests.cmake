# Tests of the unified CAN controller (hand.can_utils.tavisk).
hand_add_test(test_tavisk
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_vendor_test.cpp
  LINKS hand_can_utils_tavisk hand_lurvo
  LABELS threads)
add_dependencies(test_tavisk hand_zlg_usbcan hand_zlg_controlcanfd)
