// The function handlers of the legacy TCG interface, one for each of AH 1, 2,
// 4, 5, 7 and 8, each in its own file. The dispatcher calls them with the
// index of the processor whose saved registers carry the request, after its
// own checks have passed; a handler reads its registers itself, validates
// every caller range before touching it, and never writes EAX.
#pragma once

#include "firmware/uefi_types.h"

EFI_STATUS LegacyHashLogExtendEvent(UINTN CpuIndex);         // AH 1
EFI_STATUS LegacyPassThroughToTpm(UINTN CpuIndex);           // AH 2
EFI_STATUS LegacyHashLogEvent(UINTN CpuIndex);               // AH 4
EFI_STATUS LegacyHashAll(UINTN CpuIndex);                    // AH 5
EFI_STATUS LegacyCompactHashLogExtendEvent(UINTN CpuIndex);  // AH 7
EFI_STATUS LegacyMemoryOverwriteRequest(UINTN CpuIndex);     // AH 8
