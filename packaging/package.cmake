# Installation and the Debian package, included by the top CMakeLists.txt.
#
# cmake --install lays out the module, the operator tools, the sample
# installation tool, the service unit, its environment file and the
# monitoring files; cpack -G DEB makes the same into a package, with the
# debug symbols apart in a -dbgsym package (.ddeb) keyed by build id, as
# Debian does. A service install lives below /usr (the unit names its program
# there); stage one with DESTDIR.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)

set(TAQ_PACKAGE_NAME taqvalmoro)
set(TAQ_PACKAGE_MAINTAINER "Taqel Valmoro packaging <valmoro@taqel.example>" CACHE STRING
    "Maintainer of the Debian package: a name and an e-mail address")
# The base directory the unit opens for writing and waits for at boot; it
# must be the TAQEL_DIR of the environment file (a test checks that they
# agree).
set(TAQ_BASE_DIR /Taqel CACHE PATH "Base directory of the service install")

set(TAQ_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
# The documentation folder is named after the package, as Debian wants it.
set(TAQ_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/${TAQ_PACKAGE_NAME})
# The service's environment, where the system keeps such files whatever the
# prefix (the package marks it a configuration file).
set(TAQ_ENVIRONMENT_FILE /etc/default/taqvalmoro)

# --- Build identity -------------------------------------------------------
# A new commit configures the build again, so that --version (TAQ_BUILD_ID,
# top CMakeLists.txt), the package's version and its changelog name the
# revision that was built.
execute_process(COMMAND git rev-parse --git-path HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE taq_git_head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git symbolic-ref -q HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE taq_git_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
foreach(what IN ITEMS "${taq_git_ref}" packed-refs)
  if(what)
    execute_process(COMMAND git rev-parse --git-path ${what}
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE taq_git_file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    list(APPEND taq_git_files ${taq_git_file})
  endif()
endforeach()
foreach(f IN ITEMS ${taq_git_head} ${taq_git_files})
  if(NOT IS_ABSOLUTE "${f}")
    set(f ${CMAKE_SOURCE_DIR}/${f})
  endif()
  if(EXISTS "${f}")
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${f}")
  endif()
endforeach()
# The commit's time (UTC) orders two builds of the same module version; a
# tree without git takes the time of the configuration.
execute_process(COMMAND git log -1 --format=%ct
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE taq_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(taq_commit_time MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} ${taq_commit_time})
endif()
string(TIMESTAMP taq_build_stamp "%Y%m%d%H%M" UTC)
string(TIMESTAMP taq_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
unset(ENV{SOURCE_DATE_EPOCH})
# e.g. 6.2.2.10+git202612140223.550dda3abcde: the module's version, then the
# build identifier that taqvalmoro --version prints.
set(TAQ_PACKAGE_VERSION ${PROJECT_VERSION}+git${taq_build_stamp}.${TAQ_BUILD_ID})

# --- What is installed ----------------------------------------------------
configure_file(${CMAKE_CURRENT_LIST_DIR}/taqvalmoro.service.in ${CMAKE_BINARY_DIR}/packaging/taqvalmoro.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
# Debian wants the changelog compressed without a name or time stamp.
execute_process(COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE taq_gzip_rc)
if(NOT taq_gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the package's changelog")
endif()

install(TARGETS taqvalmoro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The operator's tools; the stand-ins (taqhost, taqswitch) and the stand-in
# administration tool are for trying the module, not for a service host.
foreach(tool taqlog taqmsg taqaudit taqretry taqclean taqstat taqexport taqprods taqini taqsample)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
# A manual page for each installed program, made from its --help.
set(taq_man_taqvalmoro "the Valmoro authorizer module of the Taqel switch")
set(taq_man_taqstat "how the module and each company are doing")
set(taq_man_taqlog "list and check the transaction log")
set(taq_man_taqmsg "the operator messages for the switch's console")
set(taq_man_taqaudit "decipher and print audit files")
set(taq_man_taqretry "the reversals the module still owes the host")
set(taq_man_taqclean "remove old audit, export and log files within the retention rules")
set(taq_man_taqexport "print an export log file")
set(taq_man_taqprods "make, fill and query the product database")
set(taq_man_taqini "protect, unprotect, read and write protected INI files")
set(taq_man_taqsample "lay out a sample switch installation")
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging/man)
set(taq_man_pages)
foreach(tool taqvalmoro taqlog taqmsg taqaudit taqretry taqclean taqstat taqexport taqprods taqini taqsample)
  if(TARGET ${tool})
    set(page ${CMAKE_BINARY_DIR}/packaging/man/${tool}.1.gz)
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_CURRENT_LIST_DIR}/man-page.sh $<TARGET_FILE:${tool}> ${tool} 1 "${taq_man_${tool}}" ${page}
                       DEPENDS ${tool} ${CMAKE_CURRENT_LIST_DIR}/man-page.sh VERBATIM)
    list(APPEND taq_man_pages ${page})
  endif()
endforeach()
add_custom_target(man_pages ALL DEPENDS ${taq_man_pages})
install(FILES ${taq_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/packaging/taqvalmoro.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/taqvalmoro.default DESTINATION /etc/default RENAME taqvalmoro)
install(FILES README.md docs/operating.md docs/troubleshooting.md docs/high-availability.md
              ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${TAQ_DOC_DIR})
# Examples an operator copies into place: the ordering after the switch's
# own units.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/taqvalmoro-override.conf DESTINATION ${TAQ_DOC_DIR}/examples RENAME override.conf)

# The monitoring feed, not enabled by the package: a timer that writes the
# metrics for the node exporter's text-file collector (Debian's folder), and
# the alert rules and dashboard to load into the monitoring system.
set(TAQ_TEXTFILE_DIR /var/lib/prometheus/node-exporter CACHE PATH
    "Folder of the node exporter's text-file collector, written by taqvalmoro-metrics.service")
configure_file(${CMAKE_CURRENT_LIST_DIR}/monitoring/taqvalmoro-metrics.service.in
               ${CMAKE_BINARY_DIR}/packaging/taqvalmoro-metrics.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/taqvalmoro-metrics.service
              ${CMAKE_CURRENT_LIST_DIR}/monitoring/taqvalmoro-metrics.timer
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/monitoring/taqvalmoro-rules.yml
              ${CMAKE_CURRENT_LIST_DIR}/monitoring/taqvalmoro-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${TAQ_PACKAGE_NAME}/monitoring)

# --- The package ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TAQ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${TAQ_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAQ_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAQ_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Taqel Valmoro authorizer module, its operator tools and service unit")
# The extended description; cpack puts the summary before it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The Valmoro authorizer module of the Taqel card-payment switch: it takes the
points of sale's requests from the switch's queues, authorizes them with the
Valmoro host through the switch's driver, keeps the transaction log and
audit file, and reverses what the host must not keep.
.
The package holds the module (taqvalmoro), its systemd unit, the operator
tools (taqstat, taqlog, taqmsg, taqaudit, taqretry, taqclean, taqexport,
taqprods, taqini, taqsample) and the protected-INI library they use. It
makes the service user and group taqel; the service is neither enabled nor
started until its base directory is set up.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The protected-INI library is private to the package (no ldconfig, no
# soname of its own to track): the tools find it by their run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/protini)
# adduser makes the service user; init-system-helpers brings the helpers
# the maintainer scripts call to restart the service on an upgrade.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm
    ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug symbols go to taqvalmoro-dbgsym (/usr/lib/debug/.build-id/...); the
# programs of the package are stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/fix-dbgsym.cmake)
include(CPack)

# --- Checks of the unit ---------------------------------------------------
if(TAQ_TESTS)
  # The unit as systemd reads it, with the built program in place of the
  # installed one.
  add_test(NAME ServiceUnit.SystemdAcceptsTheUnit
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/verify-unit.sh ${CMAKE_BINARY_DIR}/packaging/taqvalmoro.service
                   $<TARGET_FILE:taqvalmoro>)
  set_tests_properties(ServiceUnit.SystemdAcceptsTheUnit PROPERTIES SKIP_RETURN_CODE 77)
  add_test(NAME ServiceUnit.SystemdAcceptsTheMetricsUnit
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/verify-unit.sh ${CMAKE_BINARY_DIR}/packaging/taqvalmoro-metrics.service
                   $<TARGET_FILE:taqstat>)
  set_tests_properties(ServiceUnit.SystemdAcceptsTheMetricsUnit PROPERTIES SKIP_RETURN_CODE 77)
  # What the maintainer scripts do on install, upgrade, removal and purge.
  add_test(NAME ServiceUnit.MaintainerScriptsFollowDebian
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/maintainer-scripts-test.sh ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(ServiceUnit.MaintainerScriptsFollowDebian PROPERTIES SKIP_RETURN_CODE 77)
  # The module under the unit's user, umask, environment file and
  # confinement, serving a sale (as root only), and the metrics feed that the
  # alert rules and the dashboard read.
  add_test(NAME ServiceUnit.ModuleServesConfinedAsTheUnit
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/run-confined.sh ${CMAKE_BINARY_DIR}/packaging/taqvalmoro.service
                   ${CMAKE_CURRENT_LIST_DIR}/taqvalmoro.default ${CMAKE_BINARY_DIR}/confined-run
                   $<TARGET_FILE:taqvalmoro> $<TARGET_FILE:taqsample> $<TARGET_FILE:taqswitch>
                   $<TARGET_FILE:taqhost> $<TARGET_FILE:taqstat>
                   ${CMAKE_CURRENT_LIST_DIR}/monitoring/taqvalmoro-rules.yml
                   ${CMAKE_CURRENT_LIST_DIR}/monitoring/taqvalmoro-dashboard.json)
  set_tests_properties(ServiceUnit.ModuleServesConfinedAsTheUnit PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120
                       ENVIRONMENT "TZ=America/Sao_Paulo")
endif()
