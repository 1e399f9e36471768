# Tests of the release artifacts that tools/package writes to dist/, as a user
# meets them (tests/package-check): lintian on the Debian packages, every
# artifact unpacked, its files checked and its program run (the arm64 one
# under qemu-aarch64, each tarball's from an empty root, the x86-64 one on
# older processors under qemu-x86_64), and SHA256SUMS checked. Registered for the artifacts in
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

# tools/package builds on amd64 and cross-builds arm64.
set(deb ${dist_dir}/entropy_${PROJECT_VERSION}_amd64.deb)
set(deb_arm64 ${dist_dir}/entropy_${PROJECT_VERSION}_arm64.deb)
set(tarball ${dist_dir}/entropy-${PROJECT_VERSION}-x86_64-linux.tar.gz)
set(tarball_aarch64 ${dist_dir}/entropy-${PROJECT_VERSION}-aarch64-linux.tar.gz)
set(zip ${dist_dir}/entropy_win-${PROJECT_VERSION}-win64.zip)
set(buildinfo ${dist_dir}/entropy_${PROJECT_VERSION}_amd64.buildinfo)
set(artifacts ${deb} ${deb_arm64} ${tarball} ${tarball_aarch64} ${zip} ${buildinfo})
set(artifacts_missing "")
foreach(artifact IN ITEMS ${artifacts} ${dist_dir}/SHA256SUMS)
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
# qemu-user and qemu-user-static.
find_program(QEMU_AARCH64_PROGRAM qemu-aarch64 REQUIRED)
find_program(QEMU_AARCH64_STATIC_PROGRAM qemu-aarch64-static REQUIRED)
find_program(QEMU_X86_64_PROGRAM qemu-x86_64 REQUIRED)

set(package_check bash ${CMAKE_CURRENT_SOURCE_DIR}/package-check)
set(package_work ${CMAKE_CURRENT_BINARY_DIR}/package)

# No tag at all, the pedantic ones too: any error, warning, info or pedantic
# tag fails; an override holds only with its reason beside it
# (debian/entropy.lintian-overrides).
# No tag at all, the pedantic ones too: any error, warning, info or pedantic
# tag fails; an override holds only with its reason beside it
# (debian/entropy.lintian-overrides).
foreach(arch IN ITEMS amd64 arm64)
  add_test(NAME package_lintian_${arch}
           COMMAND ${LINTIAN_PROGRAM} --pedantic --fail-on error,warning,info,pedantic
                   ${dist_dir}/entropy_${PROJECT_VERSION}_${arch}.deb)
endforeach()
add_test(NAME package_deb
         COMMAND ${package_check} deb ${deb} ${PROJECT_VERSION} ${package_work}/deb ${PROJECT_SOURCE_DIR})
# The arm64 entropy under qemu-aarch64, against the amd64 one.
add_test(NAME package_deb_arm64
         COMMAND env QEMU_AARCH64=${QEMU_AARCH64_PROGRAM}
                 ${package_check} deb ${deb_arm64} ${PROJECT_VERSION} ${package_work}/deb-arm64 ${PROJECT_SOURCE_DIR} ${deb})
foreach(cpu_deb IN ITEMS "x86_64|${deb}" "aarch64|${deb_arm64}")
  string(REPLACE "|" ";" cpu_deb "${cpu_deb}")
  list(GET cpu_deb 0 cpu)
  list(GET cpu_deb 1 cpu_deb_file)
  set(cpu_tarball ${dist_dir}/entropy-${PROJECT_VERSION}-${cpu}-linux.tar.gz)
  add_test(NAME package_tarball_${cpu}
           COMMAND ${package_check} tarball ${cpu_tarball} ${PROJECT_VERSION} ${package_work}/tarball-${cpu}
                   ${PROJECT_SOURCE_DIR} ${cpu_deb_file})
  # chroot needs root: skipped (77) without.
  add_test(NAME package_tarball_${cpu}_empty_root
           COMMAND ${package_check} tarball-root ${cpu_tarball} ${PROJECT_VERSION} ${package_work}/root-${cpu}
                   ${QEMU_AARCH64_STATIC_PROGRAM})
  set_tests_properties(package_tarball_${cpu}_empty_root PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
add_test(NAME package_tarball_x86_64_cpu_models
         COMMAND ${package_check} cpu-models ${tarball} ${PROJECT_VERSION} ${package_work}/cpu-models ${QEMU_X86_64_PROGRAM})
set(artifact_names "")
foreach(artifact IN LISTS artifacts)
  get_filename_component(artifact_name ${artifact} NAME)
  list(APPEND artifact_names ${artifact_name})
endforeach()
list(JOIN artifact_names "," artifact_names)
add_test(NAME package_buildinfo
         COMMAND ${package_check} buildinfo ${buildinfo} ${PROJECT_VERSION} ${package_work}/buildinfo
                 ${PROJECT_SOURCE_DIR})
add_test(NAME package_sha256sums
         COMMAND ${package_check} sums ${dist_dir} ${PROJECT_VERSION} ${package_work}/sums "${artifact_names}")
add_test(NAME package_zip
         COMMAND env OBJDUMP=${MINGW_OBJDUMP}
                 ${package_check} zip ${zip} ${PROJECT_VERSION} ${package_work}/zip ${PROJECT_SOURCE_DIR})
set_tests_properties(package_lintian_amd64 package_lintian_arm64 package_deb package_deb_arm64 package_tarball_x86_64
                     package_tarball_aarch64 package_tarball_x86_64_empty_root package_tarball_aarch64_empty_root
                     package_tarball_x86_64_cpu_models package_buildinfo package_sha256sums package_zip
                     PROPERTIES LABELS package TIMEOUT 300)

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
