# korvath-admittance-demo: the second family's joint admittance demonstration on the simulated
# hand of sim/, with a virtual wall as tactile contact.
hand_add_program(korvath-admittance-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvath_admittance_demo.cpp
  LINKS hand_korvathhand_brellum hand_sim Threads::Threads)
get_target_property(_korvath_demo_rpath korvath-admittance-demo INSTALL_RPATH)
set_target_properties(korvath-admittance-demo PROPERTIES
    INSTALL_RPATH "${_korvath_demo_rpath};$ORIGIN/../sim-lib;$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/hand-sim")
# The programs' shared handling of the stop signals (apps/stop_signals.hpp) and check of their
# output (apps/output_check.hpp).
hand_include_root(apps _hand_apps_root)
target_include_directories(korvath-admittance-demo PRIVATE "${_hand_apps_root}")
