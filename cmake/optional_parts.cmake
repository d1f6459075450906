# Decides which optional parts are built, and says in one line each what was found and what was left
# out. Sets TARNWICK_BUILD_EMULATOR and TARNWICK_BUILD_TESTS.

function(tarnwick_decide part setting found found_text missing_text)
  if(setting STREQUAL "OFF")
    message(STATUS "tarnwick: ${part}: left out: turned off")
    set(_build OFF)
  elseif(found)
    message(STATUS "tarnwick: ${part}: built, with ${found_text}")
    set(_build ON)
  elseif(setting STREQUAL "ON")
    message(FATAL_ERROR "tarnwick: ${part} asked for (ON) but cannot be built: ${missing_text}")
  else()
    message(STATUS "tarnwick: ${part}: left out: ${missing_text}")
    set(_build OFF)
  endif()
  set(_tarnwick_decided ${_build} PARENT_SCOPE)
endfunction()

# The emulated camera: Linux and umockdev.
set(_umockdev_found OFF)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT TARNWICK_EMULATOR STREQUAL "OFF")
  pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
  set(_umockdev_found ${UMOCKDEV_FOUND})
endif()
tarnwick_decide("emulated camera under umockdev" "${TARNWICK_EMULATOR}" "${_umockdev_found}" "umockdev ${UMOCKDEV_VERSION}"
                "needs Linux and umockdev (Debian: umockdev libumockdev-dev)")
set(TARNWICK_BUILD_EMULATOR ${_tarnwick_decided})
if(TARNWICK_INSTALL_EMULATOR AND NOT TARNWICK_BUILD_EMULATOR)
  message(FATAL_ERROR "tarnwick: TARNWICK_INSTALL_EMULATOR is ON, but the emulated camera is not built")
endif()

# The tests: GoogleTest; cross-building, from Debian's source package, built for the target.
set(_gtest_found OFF)
set(_gtest_text "GoogleTest")
if(NOT TARNWICK_TESTS STREQUAL "OFF")
  find_package(GTest QUIET)
  if(GTest_FOUND)
    set(_gtest_found ON)
  elseif(CMAKE_CROSSCOMPILING AND EXISTS /usr/src/googletest/CMakeLists.txt)
    set(_gtest_found ON)
    set(_gtest_text "GoogleTest from /usr/src/googletest")
  endif()
endif()
tarnwick_decide("tests" "${TARNWICK_TESTS}" "${_gtest_found}" "${_gtest_text}"
                "need GoogleTest (Debian: libgtest-dev)")
set(TARNWICK_BUILD_TESTS ${_tarnwick_decided})
