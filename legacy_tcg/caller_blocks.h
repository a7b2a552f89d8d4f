// What a caller hands to the measuring functions: its parameter blocks, and
// the event record of HashLogExtendEvent and HashLogEvent. Each is read once,
// into the function's own copy, when it is checked; the copy is what the
// function uses from then on, so a caller (or another processor) that changes
// its memory meanwhile changes nothing that was checked.
#pragma once

#include "firmware/base_lib.h"
#include "firmware/tcg.h"

// Reads EDI and ESI, validates the output block at ESI on OpbSize bytes as a
// range the driver writes, then the input block at EDI on IpbSize bytes, and
// takes the input block into *Ipb. EFI_INVALID_PARAMETER when a register
// cannot be read or a block is refused, before any caller memory is touched.
[[nodiscard]] EFI_STATUS LegacyTakeInputBlock(UINTN CpuIndex, UINT64 OpbSize, VOID *Ipb, UINTN IpbSize, UINT32 *Opb);

// Validates the 32-byte header at LogDataPtr, takes it into *Header and checks
// it against the input block: LogDataLen at least 32 and equal to 32 +
// EventSize, PCRIndex equal to the block's; then validates the whole record
// and, when the call is to fill in its Digest, that field as a range the
// driver writes. EFI_INVALID_PARAMETER, with nothing else read, at the first
// that fails.
[[nodiscard]] EFI_STATUS LegacyTakeEventHeader(UINT32 LogDataPtr, UINT32 LogDataLen, UINT32 PcrIndex,
                                               BOOLEAN FillsDigest, TCG_PCR_EVENT_HDR *Header);

// The event data behind a caller's record at LogDataPtr.
inline const UINT8 *LegacyEventData(UINT32 LogDataPtr) {
  return static_cast<const UINT8 *>(PhysicalToPointer(LogDataPtr)) + sizeof(TCG_PCR_EVENT_HDR);
}
// The Digest field of a caller's record at LogDataPtr.
inline UINT8 *LegacyEventDigest(UINT32 LogDataPtr) {
  return static_cast<UINT8 *>(PhysicalToPointer(LogDataPtr)) + offsetof(TCG_PCR_EVENT_HDR, Digest);
}
