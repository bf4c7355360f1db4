# The driver built again for the fault tests: the host layer as the product
# has it, and the run with its calls of the file operations pointed at the
# injector (through_injector.h, included first). The layer and every call
# table keep one source and one name; only the run is built twice.
#
#   xlat_injected_driver(NAME HOST_ERROR_SOURCE LAYER_SOURCE...)
#
# HOST_ERROR_SOURCE is the file of inject/ that sets the host's error;
# LAYER_SOURCE the host layer's, beside the driver's shared sources.
function(xlat_injected_driver name host_error)
    set(inject ${PROJECT_SOURCE_DIR}/tests/inject)
    set(shared ${XLAT_DRIVER_SOURCES})
    list(REMOVE_ITEM shared ${PROJECT_SOURCE_DIR}/driver/run.cpp)
    add_library(${name}_run OBJECT ${PROJECT_SOURCE_DIR}/driver/run.cpp)
    target_compile_options(${name}_run PRIVATE -include ${inject}/through_injector.h)
    target_include_directories(${name}_run PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name}_run PRIVATE XLAT_VERSION="${PROJECT_VERSION}")
    target_link_libraries(${name}_run PRIVATE xlat_cipher xlat_warnings)
    add_library(${name} STATIC $<TARGET_OBJECTS:${name}_run> ${inject}/injector.cpp ${inject}/${host_error}
        ${shared} ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_compile_definitions(${name} PRIVATE XLAT_VERSION="${PROJECT_VERSION}")
    target_link_libraries(${name} PUBLIC xlat_cipher PRIVATE xlat_warnings)
endfunction()
