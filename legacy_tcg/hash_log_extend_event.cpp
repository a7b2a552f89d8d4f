// AH 1, HashLogExtendEvent: not served yet.

#include "legacy_tcg/function_handlers.h"

EFI_STATUS LegacyHashLogExtendEvent(UINTN /*CpuIndex*/) { return EFI_UNSUPPORTED; }
