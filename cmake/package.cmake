# Read by cpack. A Debian package names the libraries it needs as found by
# dpkg-shlibdeps (dpkg-dev); without it CPack would make a package that
# depends on nothing, so the package is refused instead.
cmake_policy(SET CMP0109 NEW)  # a program found must be executable
if(CPACK_GENERATOR STREQUAL "DEB")
    find_program(XLAT_SHLIBDEPS dpkg-shlibdeps)
    if(NOT XLAT_SHLIBDEPS)
        message(FATAL_ERROR "dpkg-shlibdeps, which finds the package's dependencies, is missing: "
                            "install dpkg-dev (sudo apt-get install dpkg-dev)")
    endif()
    # A cross build's dependencies are named as on the target (the toolchain
    # file names the architecture and the target's tree). Debian's cross
    # libraries name the target's packages with an architecture qualifier
    # (libc6:arm64) or a -ARCH-cross suffix (libgcc-s1-arm64-cross); a
    # package installed on the target wants their plain names.
    if(CPACK_XLAT_SYSROOT)
        set(work ${CPACK_XLAT_BINARY_DIR}/shlibdeps)
        file(MAKE_DIRECTORY ${work}/debian)
        file(TOUCH ${work}/debian/control)
        execute_process(
            COMMAND ${XLAT_SHLIBDEPS} -O -l${CPACK_XLAT_SYSROOT}/lib ${CPACK_XLAT_BINARY}
            WORKING_DIRECTORY ${work}
            OUTPUT_VARIABLE depends
            OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
        string(REGEX REPLACE "^shlibs:Depends=" "" depends "${depends}")
        string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" "" depends "${depends}")
        string(REPLACE "-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}-cross" "" depends "${depends}")
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    endif()
endif()
