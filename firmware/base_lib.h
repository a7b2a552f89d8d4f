// Small memory helpers of the driver core. They never assume alignment: caller
// blocks and log records sit at any byte address.
#pragma once

#include "firmware/uefi_types.h"

// Overlap-safe move; a move onto the same address does nothing.
VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value);

inline UINT16 ReadUnaligned16(const VOID *Address) {
  UINT16 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
inline UINT32 ReadUnaligned32(const VOID *Address) {
  UINT32 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
inline UINT64 ReadUnaligned64(const VOID *Address) {
  UINT64 Value;
  __builtin_memcpy(&Value, Address, sizeof(Value));
  return Value;
}
// One store of all four bytes.
inline VOID WriteUnaligned32(VOID *Address, UINT32 Value) { __builtin_memcpy(Address, &Value, sizeof(Value)); }

inline VOID *PhysicalToPointer(EFI_PHYSICAL_ADDRESS Address) {
  return reinterpret_cast<VOID *>(static_cast<UINTN>(Address));
}
