# Runs before the Debian package is made: a package says who maintains it, and only whoever
# publishes it can say that.
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "set TARNWICK_PACKAGE_MAINTAINER to \"Name <address>\" when configuring the package "
                      "(now: \"${CPACK_DEBIAN_PACKAGE_MAINTAINER}\")")
endif()
