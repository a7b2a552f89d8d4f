// The hardware layer: the only way the driver reaches ports, memory-mapped
// registers and processor instructions. Firmware builds define these with the
// real instructions; the host platform defines them over its simulated board.
#pragma once

#include "firmware/uefi_types.h"

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
VOID IoWrite32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// The PAUSE spin-loop hint.
VOID CpuPause();

// CPUID of a leaf (sub-leaf 0); any output pointer may be null.
VOID AsmCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx);

// A resumption point for one non-local exit.
struct BASE_LIBRARY_JUMP_BUFFER {
  UINT64 Rbx;
  UINT64 Rsp;
  UINT64 Rbp;
  UINT64 Rdi;
  UINT64 Rsi;
  UINT64 R12;
  UINT64 R13;
  UINT64 R14;
  UINT64 R15;
  UINT64 Rip;
  UINT64 MxCsr;
  UINT8 XmmBuffer[160];
};
static_assert(sizeof(BASE_LIBRARY_JUMP_BUFFER) == 248);

// Returns 0 when the point is saved, and the value passed to LongJump when
// control comes back to it.
extern "C" UINTN SetJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer) __attribute__((returns_twice));
extern "C" [[noreturn]] VOID LongJump(BASE_LIBRARY_JUMP_BUFFER *JumpBuffer, UINTN Value);
