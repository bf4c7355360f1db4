/* XLAT.COM: one flat image loaded at offset 100h of its segment, followed
   by the zeroed data and the stack, all within 64 KiB. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The PSP lies at the start of the segment. */
dos_psp = 0;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(2);
        __bss_end = .;
    }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) }
}

/* The least block DOS may give the program, in paragraphs: the image, its
   zeroed data and the stack (the 4 KiB that stack_room.cmake asks for),
   checked at start-up. */
__stack_need = 4096;
__memory_paragraphs = (__bss_end + __stack_need + 15) / 16;

/* Nothing runs static constructors. */
ASSERT(SIZEOF(.init_array) == 0, "XLAT.COM has static constructors, which nothing would run")
/* The stack's room is checked after the link (stack_room.cmake), which also
   says how much is left. */
