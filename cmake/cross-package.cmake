# Read by cpack in a cross build. Debian's cross libraries name the target's
# packages with an architecture qualifier (libc6:arm64) or a -ARCH-cross
# suffix (libgcc-s1-arm64-cross); a package installed on the target wants
# their plain names.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(work ${CPACK_XLAT_BINARY_DIR}/shlibdeps)
    file(MAKE_DIRECTORY ${work}/debian)
    file(TOUCH ${work}/debian/control)
    execute_process(
        COMMAND dpkg-shlibdeps -O -l${CPACK_XLAT_SYSROOT}/lib ${CPACK_XLAT_BINARY}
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
