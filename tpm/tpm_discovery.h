// The start-up decision whether the legacy TCG functions may use the TPM and
// the event log: the boot-time TCG driver's capability record and log
// position, and the TPM's own permanent flags.
#pragma once

#include "firmware/tcg.h"

// The length the driver takes the log area to have.
inline constexpr UINT32 TCG_LOG_AREA_LENGTH = 0x10000;

// Where StatusCheck says the boot-time TCG driver keeps its event log: the
// area's start (0: no log) and the start of its last event.
struct TCG_LOG_POSITION {
  EFI_PHYSICAL_ADDRESS EventLogLocation;
  EFI_PHYSICAL_ADDRESS EventLogLastEntry;
};

// Marks the TCG service available and either accepts the TPM (TpmBase set)
// or shuts the interface down. Reported receives the log's position as
// StatusCheck gave it, whatever the outcome; the area is opened only by
// OpenLogArea, once the caller has judged it.
VOID DiscoverTpm(EFI_TCG_PROTOCOL *TcgProtocol, TCG_LOG_POSITION *Reported);

// For an accepted TPM, the log area (LASA, LAML) and its bookkeeping from the
// reported position; nothing for a refused TPM or no log location.
VOID OpenLogArea(const TCG_LOG_POSITION &Reported);
