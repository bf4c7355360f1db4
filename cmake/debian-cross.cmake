# What every Debian cross toolchain here shares: libraries and headers from
# the target's tree under XLAT_SYSROOT, programs from the build machine, and
# a Debian package for the target's architecture.
set(CMAKE_FIND_ROOT_PATH ${XLAT_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${XLAT_DEBIAN_ARCHITECTURE})
