# Shared build settings, third-party targets and helpers for every subsystem.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

# Each library as an imported target; a missing package fails the configure step with its name.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl is built on OpenSSL here; its libcrypto gives the fastest SHA-256 of the machine.
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)
pkg_check_modules(RUBBERBAND REQUIRED IMPORTED_TARGET rubberband)
# The stretch wrapper replays the stretcher's private rule for its hop increments, and carries
# alignment tables measured on it: both belong to this version of the library.
set(VELMO_RUBBERBAND_VERSION 3.1.2)
if(NOT RUBBERBAND_VERSION VERSION_EQUAL VELMO_RUBBERBAND_VERSION)
  message(FATAL_ERROR "Rubber Band ${RUBBERBAND_VERSION} found; the stretch wrapper is made for "
    "${VELMO_RUBBERBAND_VERSION} (its hop rule and the tables in src/native_audio/io/stretch_alignment.inc)")
endif()
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(ZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLI_DEC REQUIRED IMPORTED_TARGET libbrotlidec)

# asio standalone and the moodycamel queues are header-only.
add_library(velmo_asio INTERFACE)
target_compile_definitions(velmo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(velmo_asio INTERFACE Threads::Threads)
add_library(velmo_queues INTERFACE)
target_include_directories(velmo_queues SYSTEM INTERFACE /usr/include/concurrentqueue /usr/include/readerwriterqueue)

# Warnings and sanitizers for our own targets.
add_library(velmo_options INTERFACE)
target_compile_options(velmo_options INTERFACE -Wall -Wextra)
if(VELMO_WERROR)
  target_compile_options(velmo_options INTERFACE -Werror)
endif()
if(VELMO_SANITIZE STREQUAL "asan")
  target_compile_options(velmo_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velmo_options INTERFACE -fsanitize=address,undefined)
elseif(VELMO_SANITIZE STREQUAL "tsan")
  # asio's fences are outside what the thread sanitizer models; g++ warns about each one.
  target_compile_options(velmo_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(velmo_options INTERFACE -fsanitize=thread)
endif()
target_include_directories(velmo_options INTERFACE ${CMAKE_SOURCE_DIR}/src)
# Source locations (panic reports, __FILE__) name files relative to the source root, never the
# folder the build ran in.
target_compile_options(velmo_options INTERFACE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

# velmo_library(name SOURCES a.cpp ... LIBS x y)
# A static library of our own code, with the shared options.
function(velmo_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC velmo_options ${A_LIBS})
endfunction()

# velmo_test(name SOURCES a.cpp ... LIBS x y [LABELS l] [TIMEOUT s] [ENV K=V ...] [TSAN] [SERIAL])
# A GoogleTest executable; each TEST becomes its own CTest case. TSAN marks threaded tests that the
# thread-sanitizer build runs (that build builds only those); SERIAL keeps a test from running beside others.
function(velmo_test name)
  cmake_parse_arguments(A "TSAN;SERIAL;NO_SANITIZER" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(VELMO_SANITIZE STREQUAL "tsan" AND NOT A_TSAN)
    return()
  endif()
  # Tests that replace the C allocator cannot run beside a sanitizer's own allocator: not even the
  # test discovery run would start, so they are not built there at all.
  if(VELMO_SANITIZE AND A_NO_SANITIZER)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE velmo_options velmo_test_support GTest::gtest GTest::gmock GTest::gtest_main
    ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # A sanitizer build runs the same steps several times slower (an update test that takes 3 s in
  # release took 77-89 s under the address sanitizer), so its bounds are three times as long.
  if(VELMO_SANITIZE)
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  list(APPEND A_ENV "VELMO_BUILD_DIR=${CMAKE_BINARY_DIR}" "VELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # gtest_discover_tests keeps only the first entry of a list-valued ENVIRONMENT property, so the
  # variables reach the test (and its discovery run) through `env` as the test's launcher instead.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${A_ENV}")
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS PROPERTIES ${props})
  # gtest_discover_tests hands a list-valued property on as separate words, so a test would keep
  # only its first label. The labels go onto the discovered tests from a file of their own, which
  # CTest reads after the one that lists them.
  if(A_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# velmo_bench(name SOURCES a.cpp ... LIBS x y)
function(velmo_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE velmo_options benchmark::benchmark ${A_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

