# hand_install_rpath(<target> [DESTINATION <folder>])
#
# For a program (or library) of another project that links hand::hand or hand::sim and is
# installed with install(TARGETS): sets its install RPATH to the folders that hold the hand
# libraries, so that it starts from its install prefix. The libraries keep their nested
# layout under lib/hand-sdk/ (and lib/hand-sim/), which the loader never searches by itself:
# the logging manager's log folder, the native SLCAN library search and the vendor library
# folders of the CAN controller are all found from there.
#
# DESTINATION is the folder the target is installed into, relative to the install prefix
# (default: CMAKE_INSTALL_BINDIR, else bin), as given to install(TARGETS). When the target is
# installed into the prefix of the hand package (the same CMAKE_INSTALL_PREFIX, or the
# package built with add_subdirectory and installed with the project), the entries are
# relative to $ORIGIN, and the prefix can move as a whole; else they are the package's
# absolute folders. The package's prefix is the one it was installed for, also while it sits
# in a staging folder (DESTDIR). The entries are fixed when the project is configured: the
# CMAKE_INSTALL_PREFIX given then is the one that counts, and an install into another prefix
# (cmake --install --prefix) of a program whose entries are relative warns that it will not
# find the libraries; the same prefix spelled through a symbolic link (or the other way round)
# is not another prefix.
#
#   find_package(hand REQUIRED)        # or add_subdirectory(<hand source tree>)
#   add_executable(my_app main.cpp)
#   target_link_libraries(my_app PRIVATE hand::hand)
#   hand_install_rpath(my_app)
#   install(TARGETS my_app)
#
# Reads two global properties: HAND_INSTALLED_LIBRARY_FOLDERS, the library folders relative to
# the package's prefix, and HAND_PACKAGE_PREFIX, the prefix an installed package was installed
# for (unset when the library is built as part of the project).
function(hand_install_rpath target)
  cmake_parse_arguments(A "" "DESTINATION" "" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hand_install_rpath: unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_DESTINATION)
    set(A_DESTINATION "${CMAKE_INSTALL_BINDIR}")
    if(NOT A_DESTINATION)
      set(A_DESTINATION bin)
    endif()
  endif()
  get_property(_folders GLOBAL PROPERTY HAND_INSTALLED_LIBRARY_FOLDERS)
  get_property(_package_prefix GLOBAL PROPERTY HAND_PACKAGE_PREFIX)
  if(NOT _folders)
    message(FATAL_ERROR "hand_install_rpath: the hand package is not loaded (find_package(hand) or add_subdirectory)")
  endif()
  set(_relative TRUE)
  get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  if(_package_prefix)
    file(REAL_PATH "${_package_prefix}" _package_real)
    file(REAL_PATH "${_prefix}" _prefix_real)
    if(NOT _package_real STREQUAL _prefix_real)
      set(_relative FALSE)
    else()
      # The relative entries lead from this prefix to the package's libraries: an install
      # into another prefix says that the program will not find them. Both are compared with
      # their links resolved when the install runs, as they were when configuring: the
      # configured prefix spelled through a symbolic link (or the other way round) is the same.
      string(CONFIGURE [[
        get_filename_component(_hand_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
        file(REAL_PATH "${_hand_prefix}" _hand_prefix_real)
        file(REAL_PATH [==[@_prefix@]==] _hand_configured_real)
        if(NOT _hand_prefix_real STREQUAL _hand_configured_real)
          message(WARNING "@target@ is installed into ${_hand_prefix}, but its RUNPATH leads from "
                          "@_prefix@ (the CMAKE_INSTALL_PREFIX it was configured with) to the hand "
                          "libraries: it will not find them. Configure it with the prefix it is "
                          "installed into.")
        endif()
      ]] _check_prefix @ONLY)
      install(CODE "${_check_prefix}")
    endif()
  endif()
  if(IS_ABSOLUTE "${A_DESTINATION}")
    set(_from "${A_DESTINATION}")
  else()
    set(_from "${CMAKE_INSTALL_PREFIX}/${A_DESTINATION}")
  endif()
  set(_entries "")
  foreach(_folder IN LISTS _folders)
    if(_relative)
      file(RELATIVE_PATH _rel "${_from}" "${CMAKE_INSTALL_PREFIX}/${_folder}")
      if(_rel STREQUAL "")
        list(APPEND _entries "$ORIGIN")
      else()
        list(APPEND _entries "$ORIGIN/${_rel}")
      endif()
    else()
      list(APPEND _entries "${_package_prefix}/${_folder}")
    endif()
  endforeach()
  set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH ${_entries})
endfunction()
