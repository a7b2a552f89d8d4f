// The TCG 1.2 event log area that the boot-time TCG driver owns: a rescan of
// the records it holds, and the append of one event behind the last.
#pragma once

#include "firmware/tcg.h"

// Recomputes LastEventAddress and LogBytesUsed from what the area holds now.
VOID TcgLogFindLastEvent();

// Appends a 32-byte header and its EventSize bytes of data, which need not
// follow the header in memory. EFI_OUT_OF_RESOURCES when the event does not fit.
[[nodiscard]] EFI_STATUS TcgLogAppendEvent(const TCG_PCR_EVENT_HDR *EventHeader, const UINT8 *EventData);
