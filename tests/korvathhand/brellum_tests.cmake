# Tests of the second family's hand controller KorvathHand against the simulated motor layer.
hand_add_test(test_korvathhand_brellum
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brellum_test.cpp
  LINKS hand_korvathhand_brellum hand_test_support fmt::fmt
  LABELS threads)
if(TARGET korvath-admittance-demo)
  add_dependencies(test_korvathhand_brellum korvath-admittance-demo)
  target_compile_definitions(test_korvathhand_brellum PRIVATE
    KORVATH_ADMITTANCE_DEMO="$<TARGET_FILE:korvath-admittance-demo>")
endif()
