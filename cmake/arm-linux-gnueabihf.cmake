# Cross-builds for 32-bit ARM Linux, hard float (Raspberry Pi OS, Debian
# armhf), with Debian's cross compiler (g++-arm-linux-gnueabihf); the tests
# run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(XLAT_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L ${XLAT_SYSROOT})
set(XLAT_DEBIAN_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
