// The driver's hardware layer in the firmware image: the port instructions,
// uncached register accesses of each width, PAUSE and CPUID. The host build
// defines the same functions over the simulated board (sim/hardware_host.cpp).
#include "firmware/hardware.h"

namespace {

// Keeps the compiler from moving ordinary memory accesses across a register
// access: a TPM command written to memory must be there before tpmGo.
inline VOID CompilerBarrier() { __asm__ __volatile__("" ::: "memory"); }

template <class T>
T MmioRead(UINTN Address) {
  CompilerBarrier();
  const T Value = *reinterpret_cast<const volatile T *>(Address);
  CompilerBarrier();
  return Value;
}

template <class T>
VOID MmioWrite(UINTN Address, T Value) {
  CompilerBarrier();
  *reinterpret_cast<volatile T *>(Address) = Value;
  CompilerBarrier();
}

}  // namespace

UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT16 IoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"(Port) : "memory");
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory"); }

VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

VOID IoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
}

UINT8 MmioRead8(UINTN Address) { return MmioRead<UINT8>(Address); }
UINT16 MmioRead16(UINTN Address) { return MmioRead<UINT16>(Address); }
UINT32 MmioRead32(UINTN Address) { return MmioRead<UINT32>(Address); }
VOID MmioWrite8(UINTN Address, UINT8 Value) { MmioWrite<UINT8>(Address, Value); }
VOID MmioWrite16(UINTN Address, UINT16 Value) { MmioWrite<UINT16>(Address, Value); }
VOID MmioWrite32(UINTN Address, UINT32 Value) { MmioWrite<UINT32>(Address, Value); }

VOID CpuPause() { __asm__ __volatile__("pause" ::: "memory"); }

VOID AsmCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  UINT32 A;
  UINT32 B;
  UINT32 C;
  UINT32 D;
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Leaf), "c"(0));
  if (Eax != nullptr) {
    *Eax = A;
  }
  if (Ebx != nullptr) {
    *Ebx = B;
  }
  if (Ecx != nullptr) {
    *Ecx = C;
  }
  if (Edx != nullptr) {
    *Edx = D;
  }
}
