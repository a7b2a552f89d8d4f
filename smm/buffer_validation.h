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
// GCD entries of memory-mapped I/O, refused once SMM is locked.
extern EFI_GCD_MEMORY_SPACE_DESCRIPTOR *MmioRanges;
extern UINT64 MmioRangeCount;
// The event log area the boot-time TCG driver reported (length 0: none),
// whether or not the driver opened it: the boot's record, which a caller may
// read but never have the driver overwrite.
extern EFI_PHYSICAL_ADDRESS ReportedLogAreaStart;
extern UINT64 ReportedLogAreaLength;

// TRUE when the Length bytes at Buffer may be used by the SMI handler. The
// device windows the driver itself reaches (the PCI Express configuration
// window and the TPM's TIS pages) are refused in every state.
[[nodiscard]] BOOLEAN IsBufferOutsideSmramValid(EFI_PHYSICAL_ADDRESS Buffer, UINT64 Length);

// TRUE when the driver may write the Length bytes at Buffer on a caller's
// behalf: the range passes the test above and keeps out of the reported event
// log area.
[[nodiscard]] BOOLEAN IsCallerOutputBufferValid(EFI_PHYSICAL_ADDRESS Buffer, UINT64 Length);
