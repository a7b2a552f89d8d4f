// AH 8, MemoryOverwriteRequest: not served yet.

#include "legacy_tcg/function_handlers.h"

EFI_STATUS LegacyMemoryOverwriteRequest(UINTN /*CpuIndex*/) { return EFI_UNSUPPORTED; }
