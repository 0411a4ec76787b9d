# korvath-admittance-demo: the second family's joint admittance demonstration on the simulated
# motor layer, with a virtual wall as tactile contact.
hand_add_program(korvath-admittance-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/korvath_admittance_demo.cpp
  LINKS hand_korvathhand_brellum Threads::Threads)
