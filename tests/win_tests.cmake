# Tests of the Windows program: its splitting, expansion, number format and
# guess of what is in memory natively, and the real entropy_win.exe of a
# MinGW-w64 build under Wine.

add_executable(win_args_test win_command_line_test.cpp win_wildcard_test.cpp win_fixed_format_test.cpp
                             win_long_path_test.cpp win_memory_probe_test.cpp win_shared_handles_test.cpp)
target_link_libraries(win_args_test PRIVATE entropy_win_args GTest::gtest_main)
gtest_discover_tests(win_args_test PROPERTIES LABELS win)

# The Wine tests need entropy_win.exe and the helper programs of tests/win/
# from a MinGW-w64 build of this tree (preset "mingw"), built before this one.
set(ENTROPY_WIN_BUILD_DIR "" CACHE PATH
    "MinGW-w64 build of this tree for the Wine tests (empty: build/mingw if it has been built)")
set(win_build_dir "${ENTROPY_WIN_BUILD_DIR}")
if(NOT win_build_dir)
  set(win_build_dir ${PROJECT_SOURCE_DIR}/build/mingw)
endif()
set(win_programs
    entropy_win/entropy_win.exe tests/win/launch.exe tests/win/entropy_win_no_memory.exe tests/win/format_check.exe
    tests/win/ansi_code_page.exe tests/win/serve_pipe.exe
    tests/win/kernel_check.exe tests/win/entropy_win_every_thread.exe tests/win/thread_check.exe tests/win/lock_check.exe)
set(win_missing "")
foreach(program IN LISTS win_programs)
  if(NOT EXISTS ${win_build_dir}/${program})
    list(APPEND win_missing ${win_build_dir}/${program})
  endif()
endforeach()

option(ENTROPY_WINE_TESTS "Run the Wine tests of entropy_win" ON)
if(NOT ENTROPY_WINE_TESTS)
  # The sanitizer build: the Windows program is not built with sanitizers, and
  # the release build runs these tests already.
elseif(win_missing AND ENTROPY_WIN_BUILD_DIR)
  message(FATAL_ERROR "ENTROPY_WIN_BUILD_DIR is set, but these programs are missing: ${win_missing}\n"
                      "Build them first: cmake --preset mingw && cmake --build --preset mingw")
elseif(win_missing)
  message(WARNING "Wine tests of entropy_win are not registered: no MinGW-w64 build in ${win_build_dir}. "
                  "Build the preset \"mingw\" first, or set ENTROPY_WIN_BUILD_DIR.")
else()
  find_program(WINE_PROGRAM wine REQUIRED)
  find_program(WINESERVER_PROGRAM wineserver REQUIRED)
  find_program(MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
  # Every Wine process of the tests runs without address randomisation: with
  # it, Debian's wine64 now and then fails its own start (see wine_run.h).
  find_program(SETARCH_PROGRAM setarch REQUIRED)
  set(wine_prefix ${CMAKE_CURRENT_BINARY_DIR}/wine-prefix)

  # One fresh prefix and one wine server for the whole run.
  add_test(NAME wine_prefix_start COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win/wine-prefix start ${wine_prefix})
  add_test(NAME wine_prefix_stop COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win/wine-prefix stop ${wine_prefix})
  set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine LABELS wine TIMEOUT 300)
  set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine LABELS wine)

  # A relocatable image that loads at a random high address, with DEP.
  add_test(NAME hardening_entropy_win
           COMMAND env OBJDUMP=${MINGW_OBJDUMP} bash ${PROJECT_SOURCE_DIR}/tools/check-hardening pe
                   ${win_build_dir}/entropy_win/entropy_win.exe)
  set_tests_properties(hardening_entropy_win PROPERTIES LABELS wine)

  # Every counting kernel this processor runs, as built for Windows, against
  # the plain loop; and no aligned wide vector move in the programs, which
  # the stack MinGW-w64 gives them would make fault.
  add_test(NAME wine_kernel_check
           COMMAND ${SETARCH_PROGRAM} -R env WINEPREFIX=${wine_prefix} WINEDEBUG=-all ${WINE_PROGRAM}
                   ${win_build_dir}/tests/win/kernel_check.exe)
  set_tests_properties(wine_kernel_check PROPERTIES FIXTURES_REQUIRED wine LABELS wine TIMEOUT 300)
  add_test(NAME win_vector_alignment
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win/check-vector-alignment ${MINGW_OBJDUMP}
                   ${win_build_dir}/entropy_win/entropy_win.exe ${win_build_dir}/tests/win/kernel_check.exe)
  set_tests_properties(win_vector_alignment PROPERTIES LABELS wine)

  add_test(NAME wine_lock_check
           COMMAND ${SETARCH_PROGRAM} -R env WINEPREFIX=${wine_prefix} WINEDEBUG=-all ${WINE_PROGRAM}
                   ${win_build_dir}/tests/win/lock_check.exe)
  set_tests_properties(wine_lock_check PROPERTIES FIXTURES_REQUIRED wine LABELS wine TIMEOUT 120)

  add_test(NAME wine_thread_check
           COMMAND ${SETARCH_PROGRAM} -R env WINEPREFIX=${wine_prefix} WINEDEBUG=-all ${WINE_PROGRAM}
                   ${win_build_dir}/tests/win/thread_check.exe)
  set_tests_properties(wine_thread_check PROPERTIES FIXTURES_REQUIRED wine LABELS wine TIMEOUT 120)

  add_test(NAME wine_format_check
           COMMAND ${SETARCH_PROGRAM} -R env WINEPREFIX=${wine_prefix} WINEDEBUG=-all ${WINE_PROGRAM}
                   ${win_build_dir}/tests/win/format_check.exe)
  set_tests_properties(wine_format_check PROPERTIES FIXTURES_REQUIRED wine LABELS wine TIMEOUT 120)

  add_executable(win_cli_test win_cli_test.cpp win_hostile_test.cpp win_descriptors_test.cpp win_runner_test.cpp)
  target_compile_definitions(win_cli_test PRIVATE
      WINE_PROGRAM="${WINE_PROGRAM}"
      WINE_PREFIX="${wine_prefix}"
      MINGW_OBJDUMP="${MINGW_OBJDUMP}"
      ENTROPY_WIN_EXE="${win_build_dir}/entropy_win/entropy_win.exe"
      LAUNCH_EXE="${win_build_dir}/tests/win/launch.exe"
      SERVE_PIPE_EXE="${win_build_dir}/tests/win/serve_pipe.exe"
      NO_MEMORY_EXE="${win_build_dir}/tests/win/entropy_win_no_memory.exe"
      EVERY_THREAD_EXE="${win_build_dir}/tests/win/entropy_win_every_thread.exe"
      SETARCH_PROGRAM="${SETARCH_PROGRAM}")
  target_link_libraries(win_cli_test PRIVATE test_support GTest::gtest_main)
  gtest_discover_tests(win_cli_test TEST_FILTER "-WinCliLarge.*"
                       PROPERTIES FIXTURES_REQUIRED wine LABELS wine TIMEOUT 120)
  gtest_discover_tests(win_cli_test TEST_FILTER "WinCliLarge.*"
                       PROPERTIES FIXTURES_REQUIRED wine LABELS large TIMEOUT 600)

  # entropy_win.exe under qemu-x86_64's models of older processors, through
  # Wine's own 64-bit loader (the wine script starts it; qemu needs the ELF).
  find_program(WINE64_LOADER wine64 PATHS /usr/lib/wine /usr/lib64/wine /usr/lib/x86_64-linux-gnu/wine NO_DEFAULT_PATH)
  if(NOT WINE64_LOADER)
    set(WINE64_LOADER "")
  endif()
  add_executable(win_cpu_models_test win_cpu_models_test.cpp)
  target_compile_definitions(win_cpu_models_test PRIVATE
      WINE64_LOADER="${WINE64_LOADER}"
      WINE_PREFIX="${wine_prefix}"
      ENTROPY_WIN_EXE="${win_build_dir}/entropy_win/entropy_win.exe"
      KERNEL_CHECK_EXE="${win_build_dir}/tests/win/kernel_check.exe")
  target_link_libraries(win_cpu_models_test PRIVATE test_support GTest::gtest_main)
  gtest_discover_tests(win_cpu_models_test PROPERTIES FIXTURES_REQUIRED wine LABELS wine TIMEOUT 120)

  # Double-byte names under the Japanese locale (ANSI code page 932). The
  # locale checks come first: when they fail, the cases are not run, so that
  # a missing locale is not mistaken for the program's fault.
  add_executable(win_japanese_test win_japanese_test.cpp)
  target_compile_definitions(win_japanese_test PRIVATE
      WINE_PROGRAM="${WINE_PROGRAM}"
      WINE_PREFIX="${wine_prefix}"
      ENTROPY_WIN_EXE="${win_build_dir}/entropy_win/entropy_win.exe"
      LAUNCH_EXE="${win_build_dir}/tests/win/launch.exe"
      ANSI_CODE_PAGE_EXE="${win_build_dir}/tests/win/ansi_code_page.exe"
      SETARCH_PROGRAM="${SETARCH_PROGRAM}")
  target_link_libraries(win_japanese_test PRIVATE test_support GTest::gtest_main)
  gtest_discover_tests(win_japanese_test TEST_FILTER "WinJapaneseLocale.*"
                       PROPERTIES FIXTURES_REQUIRED wine FIXTURES_SETUP wine_japanese LABELS wine TIMEOUT 120)
  # The cases need the prefix through the locale checks; its server stops
  # after them too.
  gtest_discover_tests(win_japanese_test TEST_FILTER "-WinJapaneseLocale.*"
                       PROPERTIES FIXTURES_REQUIRED wine_japanese LABELS wine TIMEOUT 120)
  set_property(TEST wine_prefix_stop APPEND PROPERTY FIXTURES_CLEANUP wine_japanese)
endif()
