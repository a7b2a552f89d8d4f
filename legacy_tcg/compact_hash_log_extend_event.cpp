// AH 7, CompactHashLogExtendEvent: not served yet.

#include "legacy_tcg/function_handlers.h"

EFI_STATUS LegacyCompactHashLogExtendEvent(UINTN /*CpuIndex*/) { return EFI_UNSUPPORTED; }
