# qavo_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library whose headers are included from the repository root
# ("platform/json/value.hpp"); the core adds core/src for its own modules.
function(qavo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# True when the test area <area> is to be built in this tree.
function(qavo_area_enabled area out)
  if(NOT QAVO_TEST_AREAS OR area IN_LIST QAVO_TEST_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# qavo_test(<area> [SOURCES helper.cpp ...] [DEPS ...])
# One GoogleTest binary per area folder, test_<area>, registered with CTest
# under the name and label <area>, which is the folder's name: every
# *_test.cpp in the folder (a new one is picked up when CMake runs again),
# plus the folder's helper sources (fixtures, harnesses) named in SOURCES.
function(qavo_test area)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT area STREQUAL folder)
    message(FATAL_ERROR "test area ${area} must be named as its folder ${folder}")
  endif()
  qavo_area_enabled(${area} enabled)
  if(NOT enabled)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/$]")
  set(sources ${ARG_SOURCES} ${tests})
  list(REMOVE_DUPLICATES sources)
  set(target test_${area})
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qavo_test_support GTest::gmock GTest::gtest_main)
  # A test binary's files share the test framework's and the core's headers,
  # which dominate each batch's time: an area compiled as one batch (up to
  # 32 files) takes about a fifth less CPU than in batches of 8, and 57 areas
  # still keep two cores busy.
  if(QAVO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${QAVO_TEST_UNITY_BATCH_SIZE})
  endif()
  add_test(NAME ${area} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${area} PROPERTIES LABELS ${area} TIMEOUT 600)
endfunction()
