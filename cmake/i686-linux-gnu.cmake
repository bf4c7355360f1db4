# Cross-builds for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu). An x86-64 machine runs the result natively once it
# has the 32-bit runtime (libc6-i386, lib32stdc++6).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(XLAT_SYSROOT /usr/i686-linux-gnu)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(XLAT_DEBIAN_ARCHITECTURE i386)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
