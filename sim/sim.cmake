# Device simulators (simulated SLCAN adapter, first-family motor bus, second-family hand): one
# shared library for tests, the demos, the hand-sim program and users without hardware. Kept
# out of lib/hand-sdk, which holds only the delivered package. Installed with its headers
# (include/hand-sim/sim/, included as "sim/motor_bus.hpp") and exported as hand::sim, which
# hand::hand does not link.
add_library(hand_sim SHARED
    ${CMAKE_CURRENT_LIST_DIR}/slcan_adapter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_bus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/korvath_hand.cpp)
set(_hand_sim_headers
    ${CMAKE_CURRENT_LIST_DIR}/slcan_adapter.hpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_bus.hpp
    ${CMAKE_CURRENT_LIST_DIR}/korvath_hand.hpp)
add_library(hand::sim ALIAS hand_sim)
hand_include_root(sim _hand_sim_root)  # "sim/...": reached only through hand_sim
target_include_directories(hand_sim PUBLIC
    $<BUILD_INTERFACE:${_hand_sim_root}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/hand-sim>)
# The simulated motor bus encodes its replies with the motor driver's codec; the simulated
# second-family hand is a backend of that family's motor layer.
target_link_libraries(hand_sim PUBLIC
    hand_core hand_veltrahand_motor hand_korvathhand_motor fmt::fmt Threads::Threads)
hand_exported_library_properties(hand_sim)
# Built into <build>/sim-lib, installed into <prefix>/lib/hand-sim.
set(HAND_SIM_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/hand-sim")
hand_set_rpath(hand_sim FROM "sim-lib" FROM "${HAND_SIM_INSTALL_DIR}")
set_target_properties(hand_sim PROPERTIES
    EXPORT_NAME sim
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/sim-lib")
install(TARGETS hand_sim EXPORT handTargets LIBRARY DESTINATION "${HAND_SIM_INSTALL_DIR}")
install(FILES ${_hand_sim_headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/hand-sim/sim")
