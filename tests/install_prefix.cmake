# `cmake --install` into a prefix of its own writes there and nowhere else; into the default prefix,
# /usr/local, it puts the udev rule where udev reads it. Everything goes under WORK: as root under
# DESTDIR as well, so that a file that escaped its prefix lands there and never in the running
# system; as a normal user straight into the prefix, as a user installs. With the emulated camera
# installed too (EMULATOR ON), its two programs and their man pages. -DBUILD= -DWORK= -DEMULATOR=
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

# The files installed under PREFIX, sorted; the udev rule in RULES_DIR.
function(files_of prefix rules_dir out)
  set(files ${prefix}/bin/tarnwick ${rules_dir}/70-tarnwick.rules ${prefix}/share/doc/tarnwick/README.md
            ${prefix}/share/man/man1/tarnwick.1)
  if(EMULATOR)
    list(APPEND files ${prefix}/bin/camera-emulator ${prefix}/bin/camera-usbip
         ${prefix}/share/man/man1/camera-emulator.1 ${prefix}/share/man/man1/camera-usbip.1)
  endif()
  list(SORT files)
  set(${out} "${files}" PARENT_SCOPE)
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
files_of(${stage} ${stage}/lib/udev/rules.d wanted)
expect("a staging prefix" "${installed}" "${wanted}")
file(GLOB_RECURSE found LIST_DIRECTORIES false ${WORK}/*)
list(SORT found)
list(TRANSFORM installed PREPEND "${destdir}")
expect("files under ${WORK}" "${found}" "${installed}")

# The manifest leaves DESTDIR out.
set(system ${WORK}/system)
install_into(/usr/local ${system} installed)
files_of(/usr/local /usr/lib/udev/rules.d wanted)
expect("the default prefix" "${installed}" "${wanted}")
file(GLOB_RECURSE found LIST_DIRECTORIES false ${system}/*)
list(SORT found)
list(TRANSFORM installed PREPEND "${system}")
expect("files under ${system}" "${found}" "${installed}")
message(STATUS "installed under each prefix, and the rule where udev reads it for /usr/local")
