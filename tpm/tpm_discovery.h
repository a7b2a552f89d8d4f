// The start-up decision whether the legacy TCG functions may use the TPM and
// the event log: the boot-time TCG driver's capability record and log
// position, and the TPM's own permanent flags.
#pragma once

#include "firmware/tcg.h"

// The length the driver takes the log area to have.
inline constexpr UINT32 TCG_LOG_AREA_LENGTH = 0x10000;

// Marks the TCG service available and either opens the interface (TpmBase and
// the log area set from what StatusCheck reports) or shuts it down.
VOID DiscoverTpm(EFI_TCG_PROTOCOL *TcgProtocol);
