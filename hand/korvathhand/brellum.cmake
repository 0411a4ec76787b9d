# hand.korvathhand.brellum: the second family's hand controller KorvathHand (a motor layer with
# fingers and joints, tracked positions, enabling, gestures, interpolation, planar moves, status
# and tactile admittance control steps).
hand_add_library(hand_korvathhand_brellum DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brellum.cpp ${CMAKE_CURRENT_LIST_DIR}/brellum_motion.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_guard.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/brellum.hpp
    ${CMAKE_CURRENT_LIST_DIR}/sarnoth.hpp
  LINKS hand_korvathhand_dorvane hand_korvathhand_tolvane hand_korvathhand_parrow
        hand_korvathhand_quenlor hand_korvathhand_motor hand_utils_sarnoth hand_lurvo hand_core)
