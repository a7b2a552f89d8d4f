// The SMM environment the driver captures at load (firmware handles, the SMRAM
// map twice, the physical address width) and the pool and configuration-table
// helpers the rest of the driver shares.
#pragma once

#include "firmware/pi_smm.h"

// The SMRAM map that only chooses the pool a buffer goes back to.
extern EFI_SMRAM_DESCRIPTOR *PoolSmramRanges;
extern UINT64 PoolSmramRangeCount;

// Records the firmware handles, takes both SMRAM maps and works out
// MaxPhysicalAddress. Whatever the firmware does not provide stays null.
VOID SmmEnvironmentInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// A protocol of boot services or of the SMM system table: found only with a
// success status and an interface, else null. Nothing else is called through.
[[nodiscard]] VOID *LocateBootProtocol(const EFI_GUID *Guid);
[[nodiscard]] VOID *LocateSmmProtocol(const EFI_GUID *Guid);

// SMRAM pool, not cleared; null when the pool cannot give it.
[[nodiscard]] VOID *SmmAllocateBuffer(UINTN Size);
// SMRAM pool holding a copy of Size bytes at Source; null when the pool cannot give it.
[[nodiscard]] VOID *SmmAllocateCopy(UINTN Size, const VOID *Source);
// Returns a buffer to the pool it came from: SMRAM pool or boot-services pool.
VOID SmmFreeBuffer(VOID *Buffer);

// TRUE inside a range of the pool's SMRAM table, or of the validation table
// when the pool's could not be obtained.
[[nodiscard]] BOOLEAN IsAddressInSmram(EFI_PHYSICAL_ADDRESS Address);
// The first configuration-table entry with that GUID.
[[nodiscard]] EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table);
