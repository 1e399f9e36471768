# Tests of the release artifacts that tools/package writes to dist/: lintian
# on the Debian package, and both artifacts unpacked, their files checked and
# their programs run (tests/package-check). Registered for the artifacts in
# ENTROPY_DIST_DIR, or in dist/ when that is empty and tools/package has
# written them; tools/run-tests builds them first.
option(ENTROPY_PACKAGE_TESTS "Test the release artifacts of tools/package" ON)
set(ENTROPY_DIST_DIR "" CACHE PATH "Folder with the artifacts of tools/package to test (empty: dist/ if they are there)")
if(NOT ENTROPY_PACKAGE_TESTS)
  # The sanitizer and cross builds: the release build tests the artifacts.
  return()
endif()
set(dist_dir "${ENTROPY_DIST_DIR}")
if(NOT dist_dir)
  set(dist_dir ${PROJECT_SOURCE_DIR}/dist)
endif()

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set(deb ${dist_dir}/entropy_${PROJECT_VERSION}_${deb_arch}.deb)
set(zip ${dist_dir}/entropy_win-${PROJECT_VERSION}-win64.zip)
set(artifacts_missing "")
foreach(artifact IN ITEMS ${deb} ${zip})
  if(NOT EXISTS ${artifact})
    list(APPEND artifacts_missing ${artifact})
  endif()
endforeach()
if(artifacts_missing AND ENTROPY_DIST_DIR)
  message(FATAL_ERROR "ENTROPY_DIST_DIR is set, but ${artifacts_missing} is missing. Build it first: bash tools/package")
elseif(artifacts_missing)
  message(STATUS "Package tests not registered: no artifacts of tools/package in ${dist_dir}")
  return()
endif()
find_program(LINTIAN_PROGRAM lintian REQUIRED)
find_program(MINGW_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)

set(package_check bash ${CMAKE_CURRENT_SOURCE_DIR}/package-check)
set(package_work ${CMAKE_CURRENT_BINARY_DIR}/package)

# No tag at all, the pedantic ones too: any error, warning, info or pedantic
# tag fails; an override holds only with its reason beside it
# (debian/entropy.lintian-overrides).
add_test(NAME package_lintian COMMAND ${LINTIAN_PROGRAM} --pedantic --fail-on error,warning,info,pedantic ${deb})
add_test(NAME package_deb
         COMMAND ${package_check} deb ${deb} ${PROJECT_VERSION} ${package_work}/deb ${PROJECT_SOURCE_DIR})
add_test(NAME package_zip
         COMMAND env OBJDUMP=${MINGW_OBJDUMP}
                 ${package_check} zip ${zip} ${PROJECT_VERSION} ${package_work}/zip ${PROJECT_SOURCE_DIR})
set_tests_properties(package_lintian package_deb package_zip PROPERTIES LABELS package TIMEOUT 300)

# The unpacked entropy_win.exe under Wine, in the prefix of the Wine tests,
# without address randomisation as they are (see wine_run.h).
if(TEST wine_prefix_start)
  add_test(NAME package_zip_wine
           COMMAND ${SETARCH_PROGRAM} -R env WINEPREFIX=${wine_prefix} WINEDEBUG=-all
                   ${package_check} zip-run ${zip} ${PROJECT_VERSION} ${package_work}/zip-run ${WINE_PROGRAM})
  set_tests_properties(package_zip_wine PROPERTIES FIXTURES_REQUIRED wine LABELS package TIMEOUT 120)
else()
  message(WARNING "The Wine test of the Windows zip is not registered: the Wine tests are not (see above).")
endif()
