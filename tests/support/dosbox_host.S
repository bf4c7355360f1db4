// XLATHOST.COM, for the DOSBox suite: starts a program (XLAT.COM) by DOS's
// EXEC, with its own command tail, and adds what a user at the keyboard
// would: keys typed ahead into the BIOS keyboard buffer, Ctrl-C or
// Ctrl-Break pressed, or the same keys typed again, at the program's Nth
// call of one INT 21h function (an open, 3Dh, or a look at the keyboard,
// 0Bh), and standard
// error (handle 2, which the shell cannot redirect) into a file. Then it
// checks that the program put the Ctrl-Break vector (INT 1Bh) back, which
// DOS does not do for a program, and ends with the program's status.
//
// The suite writes each run's settings into its copy, after the signature.

    .code16
    .text
    .globl _start
_start:
    jmp main

    .balign 2
    .ascii "XLATHOST"
program:        .skip 64        // the program's path, zero-ended
errors:         .skip 64        // standard error's file; empty: left alone
key_count:      .word 0
keys:           .skip 2 * 15    // BIOS words: scan code high, character low
press_at:       .word 0         // the call during which a key is pressed; 0: none
press:          .word 0         // 1: Ctrl-C, typed; 2: Ctrl-Break, as the BIOS raises it;
                                // 3: the keys, typed again
press_counting: .word 0x3d      // the function whose calls are counted, in AH

main:
    cld
    mov $stack_top, %sp
    // Our block down to the image, so that the program gets the rest.
    mov $end_of_image, %bx
    add $15, %bx
    shr $4, %bx
    mov $0x4a, %ah
    int $0x21
    jc failed

    cmpb $0, errors
    je 1f
    mov $0x3c00, %ax
    xor %cx, %cx
    mov $errors, %dx
    int $0x21
    jc failed
    mov %ax, %bx
    mov $2, %cx
    mov $0x46, %ah
    int $0x21
    jc failed
    mov $0x3e, %ah
    int $0x21
1:
    mov $keys, %si
    mov key_count, %di
2:  test %di, %di
    jz 3f
    lodsw
    mov %ax, %cx
    mov $0x05, %ah
    int $0x16
    dec %di
    jmp 2b
3:
    mov $0x351b, %ax
    int $0x21
    mov %bx, old1b
    mov %es, old1b + 2
    cmpw $0, press_at
    je 4f
    mov $0x3521, %ax
    int $0x21
    mov %bx, old21
    mov %es, old21 + 2
    mov $0x2521, %ax
    mov $hook21, %dx
    int $0x21
4:
    push %cs
    pop %es
    mov %cs, tail + 2
    mov %cs, fcb1 + 2
    mov %cs, fcb2 + 2
    mov %sp, saved_sp
    mov $program, %dx
    mov $exec_block, %bx
    mov $0x4b00, %ax
    int $0x21
    // DOS may return with any stack and data segment; CF is the EXEC's.
    cli
    mov %cs, %ax
    mov %ax, %ss
    mov %cs:saved_sp, %sp
    sti
    mov %ax, %ds
    mov %ax, %es
    jc failed

    cmpw $0, press_at
    je 5f
    push %ds
    lds old21, %dx
    mov $0x2521, %ax
    int $0x21
    pop %ds
5:
    mov $0x351b, %ax
    int $0x21
    cmp old1b, %bx
    jne changed
    mov %es, %ax
    cmp old1b + 2, %ax
    je 6f
changed:
    mov $0x40, %ah
    mov $1, %bx
    mov $changed_end - changed_message, %cx
    mov $changed_message, %dx
    int $0x21
    push %ds
    lds old1b, %dx
    mov $0x251b, %ax
    int $0x21
    pop %ds
6:
    mov $0x4d, %ah
    int $0x21
    mov $0x4c, %ah
    int $0x21

failed:
    mov $0x4c07, %ax
    int $0x21

// Every INT 21h of the program passes here; the Nth call of the function
// counted presses the key.
hook21:
    cmp %cs:press_counting, %ah
    jne chain
    incw %cs:opens
    push %ax
    mov %cs:opens, %ax
    cmp %cs:press_at, %ax
    pop %ax
    jne chain
    cmpw $2, %cs:press
    je ctrl_break
    cmpw $3, %cs:press
    je keys_again
    push %ax
    push %cx
    mov $0x2e03, %cx
    mov $0x05, %ah
    int $0x16
    pop %cx
    pop %ax
    jmp chain
ctrl_break:
    int $0x1b
    jmp chain
keys_again:
    pushf
    push %ax
    push %cx
    push %si
    push %di
    push %ds
    push %cs
    pop %ds
    cld
    mov $keys, %si
    mov key_count, %di
1:  test %di, %di
    jz 2f
    lodsw
    mov %ax, %cx
    mov $0x05, %ah
    int $0x16
    dec %di
    jmp 1b
2:  pop %ds
    pop %di
    pop %si
    pop %cx
    pop %ax
    popf
chain:
    ljmp *%cs:old21

changed_message:
    .ascii "INT 1Bh left changed.\r\n"
changed_end:

    .balign 2
old1b:      .word 0, 0
old21:      .word 0, 0
opens:      .word 0
saved_sp:   .word 0
exec_block: .word 0             // the environment: a copy of ours
tail:       .word 0x80, 0
fcb1:       .word 0x5c, 0
fcb2:       .word 0x6c, 0
    .skip 512
stack_top:
end_of_image:

    .section .note.GNU-stack, "", @progbits
