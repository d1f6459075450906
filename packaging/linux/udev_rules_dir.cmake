# The folder the udev rule goes to under `prefix`. udev reads rules from /usr/lib/udev/rules.d and
# /etc/udev/rules.d, never from under /usr/local: the default prefix gets the first, and any other
# prefix (the package's /usr, a staging folder) keeps the rule under itself. Used when configuring,
# for the man page, and when installing, where --prefix may differ.
function(tarnwick_udev_rules_dir prefix out)
  if(prefix STREQUAL "/usr/local")
    set(${out} /usr/lib/udev/rules.d PARENT_SCOPE)
  else()
    set(${out} "${prefix}/lib/udev/rules.d" PARENT_SCOPE)
  endif()
endfunction()
