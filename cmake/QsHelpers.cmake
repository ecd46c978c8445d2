# Adds each listed subfolder that has a CMakeLists.txt, so subsystems can land one at a time.
function(qs_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qs_add_test(NAME SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable; every test in it is registered with ctest.
function(qs_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qs_test_support GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QS_TEST_VECTORS="${PROJECT_SOURCE_DIR}/tests/vectors"
    QS_TEST_TOOLS="${PROJECT_SOURCE_DIR}/tests/tools")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# qs_kit_library(<sub> [DEPS <targets...>])
# One static library per kit subsystem (qs_kit_<sub>) from every .cpp in its folder, so a subsystem
# builds and tests without the ones above it. quillspan_kit gathers them all.
function(qs_kit_library sub)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(qs_kit_${sub} STATIC ${sources})
    set(scope PUBLIC)
  else()
    # Header-only so far.
    add_library(qs_kit_${sub} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(qs_kit_${sub} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(qs_kit_${sub} ${scope} ${ARG_DEPS})
  target_link_libraries(quillspan_kit INTERFACE qs_kit_${sub})
endfunction()

# qs_folder_tests(<prefix> [LIBS <targets...>]): each *_test.cpp of the calling folder becomes the
# executable <prefix>_<file>, so one component's tests build and run without the others.
function(qs_folder_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    qs_add_test(${prefix}_${stem} SOURCES ${src} LIBS ${ARG_LIBS})
  endforeach()
endfunction()
