# Every subsystem is one static library built from the .cpp files of its folder, and one test
# executable built from tests/<name>. Adding a file needs no edit here.

set(OBRIK_PCH_HEADERS
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <nlohmann/json.hpp> <spdlog/spdlog.h>
  <string> <vector> <map> <memory> <optional> <functional> <filesystem>)

# obrik_subsystem(<name> DEPS <other subsystems or targets>)
function(obrik_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A subsystem that so far has only headers.
    add_library(obrik_${name} INTERFACE)
    target_include_directories(obrik_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(obrik_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(obrik_${name} STATIC ${sources})
  target_include_directories(obrik_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(obrik_${name} PUBLIC ${ARG_DEPS})
  target_precompile_headers(obrik_${name} PRIVATE ${OBRIK_PCH_HEADERS})
endfunction()

# obrik_tests(<name> DEPS <targets>): tests/<name>/*.cpp → <name>_tests, registered with CTest.
function(obrik_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} obrik_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name}_tests PRIVATE ${OBRIK_PCH_HEADERS} <gtest/gtest.h>)
  target_compile_definitions(${name}_tests PRIVATE
    OBRIK_DAEMON_BINARY="$<TARGET_FILE:obrik-daemon>"
    OBRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OBRIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
