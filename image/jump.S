// SetJump and LongJump for the firmware image, in the UEFI calling convention
// (first argument in RCX, second in RDX). The buffer is
// BASE_LIBRARY_JUMP_BUFFER of firmware/hardware.h: the registers that
// convention makes callee-saved, the return point, MXCSR, the x87 control
// word and XMM6 to XMM15. STMXCSR fills only the low 4 bytes of the 8-byte
// MXCSR field; the x87 control word takes the 2 bytes behind them, so the
// layout stays the one of firmware/hardware.h.
// The buffer need not be 16-byte aligned, so the XMM registers move unaligned.

#define JB_RBX 0x00
#define JB_RSP 0x08
#define JB_RBP 0x10
#define JB_RDI 0x18
#define JB_RSI 0x20
#define JB_R12 0x28
#define JB_R13 0x30
#define JB_R14 0x38
#define JB_R15 0x40
#define JB_RIP 0x48
#define JB_MXCSR 0x50
#define JB_FPU_CONTROL 0x54
#define JB_XMM 0x58

  .text

// UINTN SetJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer): 0 now, the LongJump value later.
  .globl SetJump
  .p2align 4
SetJump:
  movq %rbx, JB_RBX(%rcx)
  leaq 8(%rsp), %rax                // the stack pointer once this call has returned
  movq %rax, JB_RSP(%rcx)
  movq %rbp, JB_RBP(%rcx)
  movq %rdi, JB_RDI(%rcx)
  movq %rsi, JB_RSI(%rcx)
  movq %r12, JB_R12(%rcx)
  movq %r13, JB_R13(%rcx)
  movq %r14, JB_R14(%rcx)
  movq %r15, JB_R15(%rcx)
  movq (%rsp), %rax                 // the return address
  movq %rax, JB_RIP(%rcx)
  stmxcsr JB_MXCSR(%rcx)
  fnstcw JB_FPU_CONTROL(%rcx)
  movdqu %xmm6, JB_XMM + 0x00(%rcx)
  movdqu %xmm7, JB_XMM + 0x10(%rcx)
  movdqu %xmm8, JB_XMM + 0x20(%rcx)
  movdqu %xmm9, JB_XMM + 0x30(%rcx)
  movdqu %xmm10, JB_XMM + 0x40(%rcx)
  movdqu %xmm11, JB_XMM + 0x50(%rcx)
  movdqu %xmm12, JB_XMM + 0x60(%rcx)
  movdqu %xmm13, JB_XMM + 0x70(%rcx)
  movdqu %xmm14, JB_XMM + 0x80(%rcx)
  movdqu %xmm15, JB_XMM + 0x90(%rcx)
  xorl %eax, %eax
  ret

// VOID LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value): SetJump returns Value.
  .globl LongJump
  .p2align 4
LongJump:
  movq %rdx, %rax
  movq JB_RBX(%rcx), %rbx
  movq JB_RBP(%rcx), %rbp
  movq JB_RDI(%rcx), %rdi
  movq JB_RSI(%rcx), %rsi
  movq JB_R12(%rcx), %r12
  movq JB_R13(%rcx), %r13
  movq JB_R14(%rcx), %r14
  movq JB_R15(%rcx), %r15
  ldmxcsr JB_MXCSR(%rcx)
  fldcw JB_FPU_CONTROL(%rcx)
  movdqu JB_XMM + 0x00(%rcx), %xmm6
  movdqu JB_XMM + 0x10(%rcx), %xmm7
  movdqu JB_XMM + 0x20(%rcx), %xmm8
  movdqu JB_XMM + 0x30(%rcx), %xmm9
  movdqu JB_XMM + 0x40(%rcx), %xmm10
  movdqu JB_XMM + 0x50(%rcx), %xmm11
  movdqu JB_XMM + 0x60(%rcx), %xmm12
  movdqu JB_XMM + 0x70(%rcx), %xmm13
  movdqu JB_XMM + 0x80(%rcx), %xmm14
  movdqu JB_XMM + 0x90(%rcx), %xmm15
  movq JB_RSP(%rcx), %rsp
  jmpq *JB_RIP(%rcx)
