// What the virtual machine's own firmware modules share: the test board's
// protocol that tells where pre-OS caller memory is, the few firmware services
// the driver itself never calls (so the driver's tables leave them untyped),
// and this board's software-SMI ports. Written from the UEFI 2.x and PI 1.x
// standards.
#pragma once

#include "firmware/pi_smm.h"

// Where the test board reserved memory for pre-OS callers: installed by
// ReserveCallerMemory before End-of-DXE, so that the End-of-DXE memory map
// lists the range as reserved memory.
struct VM_CALLER_MEMORY_PROTOCOL {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Size;
};

// 5A0B7F42-6C1D-4E38-9B2E-3D4F6A7C8E91
inline constexpr EFI_GUID gVmCallerMemoryProtocolGuid = {
    0x5A0B7F42, 0x6C1D, 0x4E38, {0x9B, 0x2E, 0x3D, 0x4F, 0x6A, 0x7C, 0x8E, 0x91}};

// The board's APM control and status ports: a write to the control port raises
// the SMI; the status port carries a byte for the handler.
inline constexpr UINT16 ApmControlPort = 0xB2;
inline constexpr UINT16 ApmStatusPort = 0xB3;

// Status codes of the PI standard's SMI handler results (volume 1, PI status codes).
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = 0x2000000000000000ULL;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = 0x2000000000000001ULL;

// EFI_SMM_SYSTEM_TABLE2.SmiHandlerRegister and SmiHandlerUnRegister; a null
// HandlerType registers a root handler, called for every SMI.
using EFI_SMM_INTERRUPT_REGISTER = EFI_STATUS(EFIAPI *)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                        const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);

// EFI_RUNTIME_SERVICES up to GetVariable, which the caller uses to read back
// the memory-overwrite request; the services before it keep their slots.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
