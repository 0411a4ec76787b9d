# Tests of the unified CAN controller (hand.can_utils.tavisk): vocabulary and SLCAN box
# with a recording driver, the vendor box through the stand-in vendor libraries
# (native/zlg), and both SLCAN backends end to end over a pseudo-terminal.
hand_add_test(test_tavisk
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_vendor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_e2e_test.cpp
  LINKS hand_can_utils_tavisk hand_lurvo hand_sim
  LABELS threads)
add_dependencies(test_tavisk hand_zlg_usbcan hand_zlg_controlcanfd hand_gristen)
# GCC 12 warns about members left out of designated initialisers, which is how the options
# structs are meant to be used.
target_compile_options(test_tavisk PRIVATE -Wno-missing-field-initializers)
