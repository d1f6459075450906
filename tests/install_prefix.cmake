# `cmake --install` into a prefix of its own writes there and nowhere else; into the default prefix,
# /usr/local, it puts the udev rule where udev reads it. Everything goes under WORK: as root under
# DESTDIR as well, so that a file that escaped its prefix lands there and never in the running
# system; as a normal user straight into the prefix, as a user installs. -DBUILD= -DWORK=
file(REMOVE_RECURSE ${WORK})

# Installs the build into `prefix` under `destdir`; returns what was installed, sorted.
function(install_into prefix destdir out)
  set(ENV{DESTDIR} "${destdir}")
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix} RESULT_VARIABLE status
                  OUTPUT_VARIABLE said ERROR_VARIABLE said)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install --prefix ${prefix} with DESTDIR '${destdir}' failed:\n${said}")
  endif()
  file(STRINGS ${BUILD}/install_manifest.txt installed)
  list(SORT installed)
  set(${out} "${installed}" PARENT_SCOPE)
endfunction()

function(expect what got want)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n  " got "${got}")
    string(REPLACE ";" "\n  " want "${want}")
    message(FATAL_ERROR "${what}, installed:\n  ${got}\nexpected:\n  ${want}")
  endif()
endfunction()

execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(destdir "")
if(uid STREQUAL "0")
  set(destdir ${WORK}/root)
endif()
set(stage ${WORK}/stage)
install_into(${stage} "${destdir}" installed)
expect("a staging prefix" "${installed}"
       "${stage}/bin/tarnwick;${stage}/lib/udev/rules.d/70-tarnwick.rules;${stage}/share/doc/tarnwick/README.md;${stage}/share/man/man1/tarnwick.1")
file(GLOB_RECURSE found LIST_DIRECTORIES false ${WORK}/*)
list(SORT found)
list(TRANSFORM installed PREPEND "${destdir}")
expect("files under ${WORK}" "${found}" "${installed}")

# The manifest leaves DESTDIR out.
set(system ${WORK}/system)
install_into(/usr/local ${system} installed)
expect("the default prefix" "${installed}"
       "/usr/lib/udev/rules.d/70-tarnwick.rules;/usr/local/bin/tarnwick;/usr/local/share/doc/tarnwick/README.md;/usr/local/share/man/man1/tarnwick.1")
file(GLOB_RECURSE found LIST_DIRECTORIES false ${system}/*)
list(SORT found)
list(TRANSFORM installed PREPEND "${system}")
expect("files under ${system}" "${found}" "${installed}")
message(STATUS "installed under each prefix, and the rule where udev reads it for /usr/local")
