# XLAT.COM for MS-DOS: the host's own g++ and GNU ld, producing 386 code
# for real mode, linked into a flat tiny-model image at offset 100h.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(XLAT_DOS ON)

# GCC's own freestanding headers and ours: the host's C++ headers want a
# 32-bit C library that the build does not need.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m16 -print-file-name=include
                OUTPUT_VARIABLE XLAT_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(XLAT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

set(XLAT_DOS_MACHINE "-m16 -march=i386")
set(CMAKE_CXX_FLAGS_INIT
    "${XLAT_DOS_MACHINE} -ffreestanding -fno-exceptions -fno-rtti -fno-pic -fno-stack-protector -nostdlib \
-nostdinc -nostdinc++ -isystem ${XLAT_SOURCE_DIR}/driver/dos/include -isystem ${XLAT_GCC_INCLUDE} \
-ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${XLAT_DOS_MACHINE}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -no-pie -Wl,--gc-sections -Wl,--build-id=none -Wl,--no-warn-rwx-segments")
