// The test every caller-supplied range passes before the SMI handler touches it,
// and the data it reads: the SMRAM map and address width taken at start-up, and
// the firmware maps captured at End-of-DXE, applied once SMM is locked.
#pragma once

#include "firmware/uefi_types.h"

extern EFI_SMRAM_DESCRIPTOR *SmramRanges;
extern UINT64 SmramRangeCount;
extern UINT64 MaxPhysicalAddress;
extern UINT8 SmmLocked;
extern UINT8 *CapturedMemoryMap;
extern UINT64 CapturedMemoryMapCount;
extern UINT64 CapturedDescriptorSize;
extern EFI_GCD_MEMORY_SPACE_DESCRIPTOR *UntestedReservedRanges;
extern UINT64 UntestedReservedCount;
extern EFI_MEMORY_ATTRIBUTES_TABLE *MemoryAttributesTableCopy;

// TRUE when the Length bytes at Buffer may be used by the SMI handler.
[[nodiscard]] BOOLEAN IsBufferOutsideSmramValid(EFI_PHYSICAL_ADDRESS Buffer, UINT64 Length);
