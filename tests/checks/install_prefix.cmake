# `cmake --install` writes under its prefix and nowhere else, the udev rule included (udev reads
# /usr/local/lib/udev/rules.d too), and the man page it installs names that prefix's rule and
# README, whatever prefix the build was configured with. Everything goes under WORK: as root under
# DESTDIR as well, so that a file that escaped its prefix lands there and never in the running
# system; as a normal user straight into the prefix, as a user installs. With the emulated camera
# installed too (EMULATOR ON), its two programs and their man pages. The build tree is left as it
# was (a root's install must leave no file there that its owner cannot replace), and a relative
# prefix is named whole in the man page. -DBUILD= -DWORK= -DEMULATOR=
file(REMOVE_RECURSE ${WORK})
# Where the installed files are made from; the rest of the tree belongs to the tests running beside.
file(GLOB_RECURSE build_before LIST_DIRECTORIES true ${BUILD}/packaging/*)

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

# The files installed under PREFIX, sorted.
function(files_of prefix out)
  set(files ${prefix}/bin/tarnwick ${prefix}/lib/udev/rules.d/70-tarnwick.rules
            ${prefix}/share/doc/tarnwick/README.md ${prefix}/share/man/man1/tarnwick.1)
  if(EMULATOR)
    list(APPEND files ${prefix}/bin/tarnwick-emulator ${prefix}/bin/tarnwick-usbip ${prefix}/bin/tarnwick-gadget
         ${prefix}/share/man/man1/tarnwick-emulator.1 ${prefix}/share/man/man1/tarnwick-usbip.1
         ${prefix}/share/man/man1/tarnwick-gadget.1)
  endif()
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The installed man page (under DESTDIR) names PREFIX's rule and README.
function(man_names destdir prefix)
  file(READ ${destdir}${prefix}/share/man/man1/tarnwick.1 man)
  foreach(path ${prefix}/lib/udev/rules.d/70-tarnwick.rules ${prefix}/share/doc/tarnwick/README.md)
    string(FIND "${man}" "${path}" at)
    if(at LESS 0)
      message(FATAL_ERROR "the man page installed under ${prefix} does not name ${path}")
    endif()
  endforeach()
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
files_of(${stage} wanted)
expect("a staging prefix" "${installed}" "${wanted}")
man_names("${destdir}" ${stage})
file(GLOB_RECURSE found LIST_DIRECTORIES false ${WORK}/*)
list(SORT found)
list(TRANSFORM installed PREPEND "${destdir}")
expect("files under ${WORK}" "${found}" "${installed}")

# The manifest leaves DESTDIR out.
set(system ${WORK}/system)
foreach(prefix /usr/local /opt/tw)
  install_into(${prefix} ${system} installed)
  files_of(${prefix} wanted)
  expect("the prefix ${prefix}" "${installed}" "${wanted}")
  man_names(${system} ${prefix})
endforeach()
file(GLOB_RECURSE found LIST_DIRECTORIES false ${system}/*)
list(SORT found)
files_of(/usr/local wanted)
files_of(/opt/tw more)
list(APPEND wanted ${more})
list(SORT wanted)
list(TRANSFORM wanted PREPEND "${system}")
expect("files under ${system}" "${found}" "${wanted}")
# A relative prefix installs under the folder the install runs in.
file(MAKE_DIRECTORY ${WORK}/relative)
set(ENV{DESTDIR} "")
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix rel WORKING_DIRECTORY ${WORK}/relative
                RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix rel failed:\n${said}")
endif()
man_names("" ${WORK}/relative/rel)

file(GLOB_RECURSE build_after LIST_DIRECTORIES true ${BUILD}/packaging/*)
expect("the build tree" "${build_after}" "${build_before}")
message(STATUS "installed under each prefix, the man page naming that prefix's rule and README")
