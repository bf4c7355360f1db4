# Fails the build unless the image and its static data leave at least 4 KiB
# of stack below the end of the 64 KiB segment (DOS starts SP at FFFEh),
# and says how much is left.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${NM} could not list ${ELF}")
endif()
string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] __bss_start\n" _ "${symbols}")
set(bss_start "0x${CMAKE_MATCH_1}")
string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] __bss_end\n" _ "${symbols}")
set(bss_end "0x${CMAKE_MATCH_1}")
math(EXPR image "${bss_start} - 0x100")
math(EXPR data "${bss_end} - ${bss_start}")
math(EXPR room "0xFFFE - ${bss_end}")
# The least block DOS may give it (xlat.ld's __memory_paragraphs): the
# manuals state it.
math(EXPR block "(${bss_end} + 4096 + 15) / 16 * 16")
message(STATUS "${NAME}: image ${image} bytes, zeroed data ${data} bytes, stack room ${room} bytes; "
               "runs in a block of ${block} bytes or more")
if(room LESS 4096)
    # Removed, so that the next build links it again and fails again.
    file(REMOVE ${ELF})
    message(FATAL_ERROR "${NAME} leaves ${room} bytes of stack; it needs at least 4096")
endif()
