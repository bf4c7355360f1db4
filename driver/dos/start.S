// Start-up of XLAT.COM. DOS enters at offset 100h with CS = DS = ES = SS =
// the PSP's segment and SP near the top of the 64 KiB segment.
//
// Everything before cpu_ok must run on an 8086 (no 32-bit registers or
// prefixes, no 186/286 instructions, only short conditional jumps), except
// from cpu_286 to no_386, which only a 286 or later reaches and which runs
// on a 286. A host test disassembles this file and holds it to that.

    .code16
    .section .start, "ax"
    .globl _start
_start:
    pushf                       // DOS's flags, put back once the check is done
    // An 8086 keeps FLAGS bits 12-15 set; a 286 in real mode keeps them
    // clear; a 386 lets the IOPL and NT bits be set.
    pushf
    pop %ax
    and $0x0fff, %ax
    push %ax
    popf
    pushf
    pop %ax
    and $0xf000, %ax
    cmp $0xf000, %ax
    je no_386
    mov $0x7000, %ax
    push %ax
    popf
    pushf
    pop %ax
    test $0x7000, %ax
    jnz cpu_ok

    // Not an 8086: a 286 in real mode, or a 386 in virtual-8086 mode under
    // a memory manager, where POPF may not set those bits. A 286 has no
    // such mode: the machine status word's PE bit tells them apart.
    .globl cpu_286
cpu_286:
    smsw %ax
    test $1, %al
    jnz cpu_ok

    // 8086 code again, reached from both checks.
    .globl no_386
no_386:
    mov $no_386_message, %dx
    mov $0x09, %ah
    int $0x21
    mov $0x4c01, %ax
    int $0x21

    .globl cpu_ok
cpu_ok:
    popf
    cld
    // DOS gives a .COM its largest free block; the PSP's word at 2 is the
    // segment just past it. SP says nothing: DOSBox starts every .COM at
    // FFFEh, however small the block. The data and the stack must fit in
    // it, the stack then put at its top.
    mov 0x2, %ax
    mov %cs, %bx
    sub %bx, %ax
    jb 1f
    cmp $0x1000, %ax
    jae 2f
    cmp $__memory_paragraphs, %ax
    jb 1f
    shl $4, %ax
    sub $2, %ax
    mov %ax, %sp
    jmp 2f
1:
    mov $no_memory_message, %dx
    mov $0x09, %ah
    int $0x21
    mov $0x4c01, %ax
    int $0x21
2:
    // The compiled code addresses the stack through ESP and EBP.
    movzwl %sp, %esp
    xorl %ebp, %ebp

    // DOS leaves memory as it was: .bss must be zeroed.
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    xor %al, %al
    rep stosb

    // The shell parsed the second argument, the key, into FCB 2 (PSP 6Ch,
    // upper-cased); nothing here needs that copy.
    mov $0x6c, %di
    mov $0x80 - 0x6c, %cx
    rep stosb

    // The command tail (PSP 80h: length, text, CR) is split in place at
    // spaces and tabs; the key stays where the run loop wipes it.
    movzbw 0x80, %cx
    cmp $126, %cx
    jbe 3f
    mov $126, %cx
3:  mov $0x81, %si
    mov %si, %bx
    add %cx, %bx
    movb $0, (%bx)
    movl $program_name, argv
    mov $argv + 4, %di
    movl $1, %ebx               // argc
next_argument:
    lodsb
    test %al, %al
    jz arguments_done
    cmp $' ', %al
    je blank
    cmp $'\t', %al
    je blank
    lea -1(%si), %ax
    movzwl %ax, %eax
    movl %eax, (%di)
    add $4, %di
    incl %ebx
in_argument:
    lodsb
    test %al, %al
    jz arguments_done
    cmp $' ', %al
    je blank
    cmp $'\t', %al
    jne in_argument
blank:
    movb $0, -1(%si)
    jmp next_argument
arguments_done:
    movl $0, (%di)

    pushl $argv
    pushl %ebx
    calll main
    // main ends the process itself; should it return, its status goes out.
    mov $0x4c, %ah
    int $0x21

// Ctrl-C (INT 23h) and Ctrl-Break (INT 1Bh, while the run holds it): noted,
// and the interrupted call resumes. DS may not be ours here.
    .globl dos_break_handler
dos_break_handler:
    movb $1, %cs:dos_break_flag
    iret

// A critical error (a write-protected or missing disk) fails the DOS call
// instead of asking "Abort, Retry, Fail?"; its code (DI) is kept for the
// diagnostic.
    .globl dos_critical_error_handler
dos_critical_error_handler:
    push %ax
    mov %di, %ax
    mov %al, %cs:dos_critical_error
    pop %ax
    mov $3, %al
    iret

    .section .rodata
no_386_message:
    .ascii "This program requires a 386 or later.\r\n$"
no_memory_message:
    .ascii "Not enough memory.\r\n$"
program_name:
    .asciz "XLAT"

    .data
    .globl dos_break_flag
dos_break_flag:
    .byte 0
    .globl dos_critical_error
dos_critical_error:
    .byte 0

    .bss
    .balign 4
// The program's name, up to 63 arguments from 126 characters, and a null.
argv:
    .skip 4 * 65

    .section .note.GNU-stack, "", @progbits
