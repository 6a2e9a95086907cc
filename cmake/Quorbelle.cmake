# Shared build helpers: one place for warnings, sanitizers, precompiled headers,
# tests, benchmarks and fuzz targets, so area CMakeLists stay a few lines long.

# Half the tree compiles against a precompiled header, which ccache takes only when
# told that the header's macros and time stamps may be trusted (sloppiness) and when
# the compiler names the header in its preprocessed output (-fpch-preprocess, g++);
# without both, every such compile missed the cache and a warm rebuild of an
# unchanged tree rebuilt about half of it.
find_program(QB_CCACHE ccache)
if(QB_CCACHE)
  set(QB_CCACHE_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${QB_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${QB_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QB_CCACHE_LAUNCHER})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-Xclang -fno-pch-timestamp)
  endif()
endif()

# lld links the tree's hundred-odd test binaries several times faster than ld.bfd,
# whose links were a large share of a cold build. Without it (not installed, or
# -DQB_LLD=OFF) the compiler's default linker does.
option(QB_LLD "Link with lld where the compiler can" ON)
if(QB_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld QB_HAVE_LLD)
  if(QB_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# g++ 12 reports a mismatched new/delete inside every Asio coroutine frame (a known
# false positive of its coroutine lowering), so that one warning is off for g++.
set(QB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers
    -Wno-mismatched-new-delete)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow-uncaptured-local -Wnon-virtual-dtor
      -Wno-missing-field-initializers -Wno-gnu-zero-variadic-macro-arguments)
endif()
if(QB_WERROR)
  list(APPEND QB_WARNINGS -Werror)
endif()
# A unity build (CI's, to cut its compile time) puts several sources of a target into
# one translation unit, so a test's types in an anonymous namespace sit in an included
# file, where g++ warns of every template instance that holds one.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QB_WARNINGS -Wno-subobject-linkage)
endif()

set(QB_SANITIZE_FLAGS "")
if(QB_SANITIZE)
  set(QB_SANITIZE_FLAGS -fsanitize=${QB_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the function-type check inside coroutine frames.
    list(APPEND QB_SANITIZE_FLAGS -fno-sanitize=function)
  endif()
  add_compile_options(${QB_SANITIZE_FLAGS})
  add_link_options(${QB_SANITIZE_FLAGS})
endif()

# Fuzz builds instrument every library for coverage, not only the fuzz targets
# own files: otherwise libFuzzer sees nothing of the parsers it drives.
if(QB_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Asio defaults that every target shares, so precompiled headers stay valid.
# Asio's and Beast's compiled parts are built once, in qb_asio and qb_beast
# (core/boost): every target of the helpers below links qb_asio, and a target that
# uses Beast or Asio's TLS names qb_beast or qb_asio_ssl among its DEPS.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_DATE_TIME
                        BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_SEPARATE_COMPILATION
                        BOOST_BEAST_SEPARATE_COMPILATION)
# For the same reason -pthread everywhere: GTK's flags bring it (and the _REENTRANT
# it defines, which Boost's configuration reads) into the targets that link the
# window, and every part of the tree runs threads anyway.
add_compile_options(-pthread)

set(QB_PCH_ASIO <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp>)
set(QB_PCH_BEAST <boost/beast.hpp>)
set(QB_PCH_JSON <nlohmann/json.hpp>)


# Several developers share one working tree: a CMakeLists may name a file that is
# still being written. Outside CI such a target is skipped with a warning so that
# everyone else can still configure; in CI a missing file is an error.
function(_qb_sources_present out)
  set(ok TRUE)
  foreach(src IN LISTS ARGN)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${path}" AND NOT path MATCHES "^${CMAKE_BINARY_DIR}")
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "missing source ${path}")
      endif()
      message(WARNING "skipping target: missing source ${path}")
      set(ok FALSE)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# Optimisation flags for code that only has to build and pass, never to be fast: the
# tests and the test-only libraries (names ending in "_testing"). CI sets it to -O0,
# which takes about 30% off their compile time (most of the tree's); the code under
# test keeps the build's own flags, and so do the benchmarks, which are built to be
# run. Empty: the build's flags.
set(QB_TEST_OPTIMIZE "" CACHE STRING "Optimisation flags for tests and test libraries")
# The same for the benchmarks, for a build that only has to prove they compile (CI):
# empty keeps the build's own flags, which a build made to run them needs.
set(QB_BENCHMARK_OPTIMIZE "" CACHE STRING "Optimisation flags for benchmarks")

function(_qb_test_flavour target)
  if(QB_TEST_OPTIMIZE)
    separate_arguments(flags UNIX_COMMAND "${QB_TEST_OPTIMIZE}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

# Sources that a unity build compiles on their own: each defines, in an anonymous
# namespace, a name that another source of its target defines too (a small helper or
# constant of the same name), which one translation unit cannot hold twice.
# cmake/unity_solo.txt lists them, one path from the source root per line.
if(CMAKE_UNITY_BUILD)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/unity_solo.txt QB_UNITY_SOLO REGEX "^[^#]")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/unity_solo.txt)
endif()

# Source properties belong to the folder that sets them, and a target's sources may
# come from other folders or be added later (target_sources), so every folder that
# defines a target marks the whole list.
function(_qb_unity_solo)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  get_directory_property(done QB_UNITY_SOLO_MARKED)
  if(done)
    return()
  endif()
  set(paths ${QB_UNITY_SOLO})
  list(TRANSFORM paths PREPEND "${PROJECT_SOURCE_DIR}/")
  set_source_files_properties(${paths} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_directory_properties(PROPERTIES QB_UNITY_SOLO_MARKED ON)
endfunction()

# qb_library(NAME SOURCES a.cc b.cc DEPS x y [PCH asio|beast|json ...])
function(qb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  _qb_sources_present(ok ${A_SOURCES})
  if(NOT ok OR NOT A_SOURCES)
    return()
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  _qb_unity_solo()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} qb_asio)
  if(name MATCHES "_testing$")
    _qb_test_flavour(${name})
    _qb_pch(${name} "${A_PCH}" TEST)
  else()
    _qb_pch(${name} "${A_PCH}")
  endif()
endfunction()

# qb_test(NAME [NETNS] SOURCES a_test.cc DEPS lib [PCH ...] [LABELS ...]) — one GoogleTest binary per area.
function(qb_test name)
  cmake_parse_arguments(A "NETNS" "TIMEOUT;RESOURCE_LOCK;RESOURCE_GROUPS" "SOURCES;DEPS;PCH;LABELS" ${ARGN})
  _qb_sources_present(ok ${A_SOURCES})
  if(NOT ok OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _qb_unity_solo()
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qb_asio GTest::gtest GTest::gmock GTest::gtest_main)
  _qb_test_flavour(${name})
  _qb_pch(${name} "${A_PCH}" TEST)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT}
    # One setting per property: a ";" inside a value would split it into two
    # properties on the way through the test discovery.
    ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "QB_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  # Tests that share one resource of the machine run one at a time.
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  # Tests that keep cores busy for long take slots of a resource of run_ctest's
  # (scripts/test.sh), e.g. "heavy:1".
  if(A_RESOURCE_GROUPS)
    list(APPEND props RESOURCE_GROUPS "${A_RESOURCE_GROUPS}")
  endif()
  # NETNS: tests that start the whole application run in a network namespace of
  # their own with loopback only (skipped where none can be made).
  if(A_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/in_netns.sh")
    list(APPEND props SKIP_RETURN_CODE 77)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# qb_test_set(NAME SOURCES dir/a_test.cc ... DEPS lib ... LABEL label): one GoogleTest
# binary of test sources picked from several areas (paths from the source root), out
# of the default build; its tests carry LABEL. For a stage of CI that builds and runs
# a few chosen tests in another configuration, not for an area's own tests.
function(qb_test_set name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;DEPS" ${ARGN})
  list(TRANSFORM A_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
  _qb_sources_present(ok ${A_SOURCES})
  if(NOT ok OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  _qb_unity_solo()
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qb_asio GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${A_LABEL}."
    PROPERTIES TIMEOUT 300 LABELS ${A_LABEL}
    ENVIRONMENT "QB_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    ENVIRONMENT_MODIFICATION "QB_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# qb_benchmark(NAME SOURCES ... DEPS ...) — built with the tree, never run by ctest.
function(qb_benchmark name)
  if(NOT QB_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PCH" ${ARGN})
  _qb_sources_present(ok ${A_SOURCES})
  if(NOT ok OR NOT A_SOURCES)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  _qb_unity_solo()
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qb_asio benchmark::benchmark)
  if(QB_BENCHMARK_OPTIMIZE)
    separate_arguments(flags UNIX_COMMAND "${QB_BENCHMARK_OPTIMIZE}")
    target_compile_options(${name} PRIVATE ${flags})
    _qb_pch(${name} "${A_PCH}" BENCH)
  else()
    _qb_pch(${name} "${A_PCH}")
  endif()
endfunction()

# qb_fuzz(NAME SOURCE file.cc DEPS ... CORPUS dir)
# With QB_FUZZ (clang) the target links libFuzzer. Otherwise it links a small driver
# that feeds every file of the corpus once, and ctest runs that as a regression test.
# Every target has a seed corpus; its folder is written to fuzz_corpora/NAME in the
# build tree, where scripts/fuzz.sh reads it (several targets share one folder).
function(qb_fuzz name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  _qb_sources_present(ok ${A_SOURCE})
  if(NOT ok)
    return()
  endif()
  file(GLOB seeds "${A_CORPUS}/*")
  if(NOT A_CORPUS OR NOT seeds)
    message(FATAL_ERROR "fuzz target ${name} needs a CORPUS folder with seed files (got '${A_CORPUS}')")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz_corpora/${name} "${A_CORPUS}")
  add_executable(${name} ${A_SOURCE})
  target_compile_options(${name} PRIVATE ${QB_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} qb_asio)
  if(QB_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_link_libraries(${name} PRIVATE qb_fuzz_driver)
    add_test(NAME fuzz_corpus.${name} COMMAND ${name} ${A_CORPUS})
    set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()

# Each set of precompiled headers is compiled once for the whole tree, by a holder
# target of its own, and every target that asks for the same set reuses it. Asio
# alone takes several CPU-seconds to precompile and saves well under one per
# source, so a header per target cost more than it saved. Every target shares the
# tree-wide flags, so one header is valid for all of them (-Winvalid-pch with
# -Werror would say otherwise).
# Targets of the test flavour (TEST) with their own optimisation flags share holders
# of their own, compiled with those flags.
# A unity build takes none: with Asio and Beast compiled apart (qb_asio, qb_beast) a
# batch of up to 16 sources parses their headers about as fast as it loads the
# precompiled one (user seconds without/with: 22.7/24.0 for the runtime tests,
# 14.8/14.5 for Kademlia, 14.4/13.6 for the swarm tests), so the four holders, over
# a CPU-minute of a cold build, were all cost.
function(_qb_pch target kinds)
  if(NOT kinds OR CMAKE_UNITY_BUILD)
    return()
  endif()
  set(flavour ${ARGN})
  list(SORT kinds)
  list(REMOVE_DUPLICATES kinds)
  string(JOIN _ key ${kinds})
  set(holder qb_pch_${key})
  set(holder_flags "")
  if(flavour STREQUAL "TEST" AND QB_TEST_OPTIMIZE)
    set(holder qb_pch_${key}_test)
    set(holder_flags "${QB_TEST_OPTIMIZE}")
  elseif(flavour STREQUAL "BENCH" AND QB_BENCHMARK_OPTIMIZE)
    # Benchmarks built with the tests' flags share the tests' header.
    if(QB_BENCHMARK_OPTIMIZE STREQUAL QB_TEST_OPTIMIZE)
      set(holder qb_pch_${key}_test)
    else()
      set(holder qb_pch_${key}_bench)
    endif()
    set(holder_flags "${QB_BENCHMARK_OPTIMIZE}")
  endif()
  if(NOT TARGET ${holder})
    set(src ${PROJECT_BINARY_DIR}/generated/${holder}.cc)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Holder of a precompiled header that other targets reuse.\n")
    endif()
    add_library(${holder} OBJECT ${src})
    target_compile_options(${holder} PRIVATE ${QB_WARNINGS})
    if(holder_flags)
      separate_arguments(flags UNIX_COMMAND "${holder_flags}")
      target_compile_options(${holder} PRIVATE ${flags})
    endif()
    target_link_libraries(${holder} PRIVATE Boost::headers nlohmann_json::nlohmann_json)
    foreach(kind IN LISTS kinds)
      string(TOUPPER ${kind} K)
      target_precompile_headers(${holder} PRIVATE ${QB_PCH_${K}})
    endforeach()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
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
