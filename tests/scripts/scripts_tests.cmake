# The check script's queue of builds (scripts/build_queue.sh), run by bash on this machine.
find_program(HAND_BASH bash)
if(HAND_BASH)
  add_test(NAME scripts.build_queue
      COMMAND "${HAND_BASH}" "${CMAKE_CURRENT_LIST_DIR}/build_queue_test.sh"
              "${PROJECT_SOURCE_DIR}/scripts/build_queue.sh")
  set_tests_properties(scripts.build_queue PROPERTIES LABELS "unit;scripts" TIMEOUT 300)
endif()
