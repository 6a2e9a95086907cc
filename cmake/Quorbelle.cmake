# Shared build helpers: one place for warnings, sanitizers, precompiled headers,
# tests, benchmarks and fuzz targets, so area CMakeLists stay a few lines long.

find_program(QB_CCACHE ccache)
if(QB_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${QB_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QB_CCACHE})
endif()

set(QB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow-uncaptured-local -Wnon-virtual-dtor
      -Wno-missing-field-initializers -Wno-gnu-zero-variadic-macro-arguments)
endif()
if(QB_WERROR)
  list(APPEND QB_WARNINGS -Werror)
endif()

set(QB_SANITIZE_FLAGS "")
if(QB_SANITIZE)
  set(QB_SANITIZE_FLAGS -fsanitize=${QB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${QB_SANITIZE_FLAGS})
  add_link_options(${QB_SANITIZE_FLAGS})
endif()

# Asio defaults that every target shares, so precompiled headers stay valid.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME
                        BOOST_ASIO_HAS_CO_AWAIT)

set(QB_PCH_ASIO <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
set(QB_PCH_BEAST <boost/beast.hpp>)
set(QB_PCH_JSON <nlohmann/json.hpp>)

# qb_library(NAME SOURCES a.cc b.cc DEPS x y [PCH asio|beast|json ...])
function(qb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  _qb_pch(${name} "${A_PCH}")
endfunction()

# qb_test(NAME SOURCES a_test.cc DEPS lib [PCH ...] [LABELS ...]) — one GoogleTest binary per area.
function(qb_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;PCH;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  _qb_pch(${name} "${A_PCH}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR};QB_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qb_benchmark(NAME SOURCES ... DEPS ...) — built with the tree, never run by ctest.
function(qb_benchmark name)
  if(NOT QB_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  _qb_pch(${name} "${A_PCH}")
endfunction()

# qb_fuzz(NAME SOURCE file.cc DEPS ... CORPUS dir)
# With QB_FUZZ (clang) the target links libFuzzer. Otherwise it links a small driver
# that feeds every file of the corpus once, and ctest runs that as a regression test.
function(qb_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCE})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(QB_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE qb_fuzz_driver)
    if(A_CORPUS)
      add_test(NAME fuzz_corpus.${name} COMMAND ${name} ${A_CORPUS})
      set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
    endif()
  endif()
endfunction()

function(_qb_pch target kinds)
  foreach(kind IN LISTS kinds)
    string(TOUPPER ${kind} K)
    target_precompile_headers(${target} PRIVATE ${QB_PCH_${K}})
  endforeach()
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
function(qb_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
