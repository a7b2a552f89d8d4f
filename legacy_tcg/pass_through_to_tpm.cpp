// AH 2, PassThroughToTPM: not served yet.

#include "legacy_tcg/function_handlers.h"

EFI_STATUS LegacyPassThroughToTpm(UINTN /*CpuIndex*/) { return EFI_UNSUPPORTED; }
