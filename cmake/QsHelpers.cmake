# Adds each listed subfolder that has a CMakeLists.txt, so subsystems can land one at a time.
function(qs_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qs_remove_compile_options(<options...>): takes options that add_compile_options gave this folder off
# the folders added after the call.
function(qs_remove_compile_options)
  get_directory_property(options COMPILE_OPTIONS)
  if(ARGN)
    list(REMOVE_ITEM options ${ARGN})
  endif()
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${options}")
endfunction()

# qs_add_test(NAME SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable; every test in it is registered with ctest.
function(qs_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Qt builds its users as -fPIC executables, which the shared -fPIE header cannot serve.
  if(NOT "${ARG_LIBS}" MATCHES "(^|;)(quillspan_platform_qt|quillspan_app|Qt6::[A-Za-z]+)(;|$)")
    qs_use_precompiled_headers(${name} TEST)
  endif()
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
    qs_use_precompiled_headers(qs_kit_${sub} LIBRARY)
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

# qs_folder_tests(<prefix> [LIBS <targets...>]): every *_test.cpp of the calling folder goes into one
# executable, <prefix>_tests. Linking a sanitized test program costs seconds, and ctest still runs each
# test case in a process of its own.
function(qs_folder_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(sources)
    qs_add_test(${prefix}_tests SOURCES ${sources} LIBS ${ARG_LIBS})
  endif()
endfunction()

# Asio, nlohmann/json and GoogleTest take seconds to parse, in nearly every file; with QS_PCH they
# are parsed once per build. Two donors, because a library is compiled -fPIC and an executable -fPIE
# and g++ takes a precompiled header only under the flags it was made with.
set(qs_pch_common_headers <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
    <string> <string_view> <vector> <asio.hpp> <nlohmann/json.hpp>)

function(qs_define_precompiled_headers)
  if(NOT QS_PCH)
    return()
  endif()
  add_library(qs_pch_library STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
  target_precompile_headers(qs_pch_library PRIVATE ${qs_pch_common_headers})
  target_link_libraries(qs_pch_library PRIVATE nlohmann_json::nlohmann_json OpenSSL::SSL Threads::Threads)
  if(QS_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_executable(qs_pch_test ${PROJECT_SOURCE_DIR}/cmake/pch_donor_main.cpp)
    target_precompile_headers(qs_pch_test PRIVATE ${qs_pch_common_headers} <gtest/gtest.h> <gmock/gmock.h>)
    target_link_libraries(qs_pch_test PRIVATE nlohmann_json::nlohmann_json OpenSSL::SSL Threads::Threads
                          GTest::gmock GTest::gtest)
  endif()
endfunction()

# qs_use_precompiled_headers(<target> LIBRARY|TEST)
function(qs_use_precompiled_headers target kind)
  if(NOT QS_PCH)
    return()
  endif()
  if(kind STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM qs_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM qs_pch_library)
  endif()
endfunction()
