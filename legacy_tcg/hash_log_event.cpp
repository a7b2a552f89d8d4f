// AH 4 and 5, HashLogEvent and HashAll: not served yet.

#include "legacy_tcg/function_handlers.h"

EFI_STATUS LegacyHashLogEvent(UINTN /*CpuIndex*/) { return EFI_UNSUPPORTED; }
EFI_STATUS LegacyHashAll(UINTN /*CpuIndex*/) { return EFI_UNSUPPORTED; }
