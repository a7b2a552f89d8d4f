// SetJump and LongJump of the hardware layer for the host (System V x86-64).
// The buffer keeps the callee-saved registers, the stack pointer of the
// caller, the return address and MXCSR; offsets follow BASE_LIBRARY_JUMP_BUFFER.
#include <cstddef>

#include "firmware/hardware.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_ASAN 1
#endif
#endif
#if defined(HOST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rsp) == 8);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, Rip) == 72);
static_assert(offsetof(BASE_LIBRARY_JUMP_BUFFER, MxCsr) == 80);

extern "C" __attribute__((naked)) UINTN SetJump(BASE_LIBRARY_JUMP_BUFFER *) {
  __asm__(
      "mov %rbx, 0(%rdi)\n"
      "lea 8(%rsp), %rax\n"
      "mov %rax, 8(%rdi)\n"
      "mov %rbp, 16(%rdi)\n"
      "mov %rdi, 24(%rdi)\n"
      "mov %rsi, 32(%rdi)\n"
      "mov %r12, 40(%rdi)\n"
      "mov %r13, 48(%rdi)\n"
      "mov %r14, 56(%rdi)\n"
      "mov %r15, 64(%rdi)\n"
      "mov (%rsp), %rax\n"
      "mov %rax, 72(%rdi)\n"
      "stmxcsr 80(%rdi)\n"
      "xor %eax, %eax\n"
      "ret\n");
}

extern "C" __attribute__((naked, noreturn)) void SimLongJumpRaw(BASE_LIBRARY_JUMP_BUFFER *, UINTN) {
  __asm__(
      "mov %rsi, %rax\n"
      "mov 0(%rdi), %rbx\n"
      "mov 16(%rdi), %rbp\n"
      "mov 40(%rdi), %r12\n"
      "mov 48(%rdi), %r13\n"
      "mov 56(%rdi), %r14\n"
      "mov 64(%rdi), %r15\n"
      "ldmxcsr 80(%rdi)\n"
      "mov 8(%rdi), %rsp\n"
      "mov 32(%rdi), %rsi\n"
      "mov 72(%rdi), %rdx\n"
      "mov 24(%rdi), %rdi\n"
      "jmp *%rdx\n");
}

extern "C" [[noreturn]] VOID LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value) {
#if defined(HOST_ASAN)
  // The frames jumped over leave their stack poisoning behind unless told.
  __asan_handle_no_return();
#endif
  SimLongJumpRaw(JumpBuffer, Value);
}
