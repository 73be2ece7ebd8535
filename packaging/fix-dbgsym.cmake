# Run by cpack after the packages are made (CPACK_POST_BUILD_SCRIPTS). The
# debug symbols package that cpack makes lists its files in md5sums under
# their paths in cpack's staging folder instead of their paths in the
# package; this rewrites that list, gives the package its documentation as
# Debian's symbol packages have it (a link to the main package's folder,
# whose exact version it depends on: copyright and changelog), and builds
# the package again, owned by root as cpack made it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/fix-dbgsym)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${package} ${tree} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not unpack ${package}")
  endif()
  file(STRINGS ${tree}/DEBIAN/md5sums lines)
  set(fixed "")
  foreach(line IN LISTS lines)
    # "<md5>  <staging folder>/usr/lib/debug/..." -> "<md5>  usr/lib/debug/..."
    string(REGEX REPLACE "^([0-9a-f]+)  .*/(usr/lib/debug/.*)$" "\\1  \\2" line "${line}")
    string(APPEND fixed "${line}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${fixed}")
  get_filename_component(name ${package} NAME)
  string(REGEX REPLACE "_.*$" "" name "${name}")
  string(REGEX REPLACE "-dbgsym$" "" main "${name}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${main} ${tree}/usr/share/doc/${name} SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -b ${tree} ${package}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb could not build ${package} again")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
