// The event record a caller hands to HashLogExtendEvent and HashLogEvent. Its
// header is read once, into the function's own copy, when it is checked; the
// copy is what the function extends and logs from then on, so a caller (or
// another processor) that changes its record meanwhile changes nothing that
// was checked.
#pragma once

#include "firmware/tcg.h"

// Validates the 32-byte header at LogDataPtr, takes it into *Header and checks
// it against the input block: LogDataLen at least 32 and equal to 32 +
// EventSize, PCRIndex equal to the block's; then validates the whole record.
// EFI_INVALID_PARAMETER, with nothing else read, at the first that fails.
[[nodiscard]] EFI_STATUS LegacyTakeEventHeader(UINT32 LogDataPtr, UINT32 LogDataLen, UINT32 PcrIndex,
                                               TCG_PCR_EVENT_HDR *Header);

// The event data behind a caller's record at LogDataPtr.
inline const UINT8 *LegacyEventData(UINT32 LogDataPtr) {
  return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(LogDataPtr) + sizeof(TCG_PCR_EVENT_HDR));
}
// The Digest field of a caller's record at LogDataPtr.
inline UINT8 *LegacyEventDigest(UINT32 LogDataPtr) {
  return reinterpret_cast<UINT8 *>(static_cast<UINTN>(LogDataPtr) + offsetof(TCG_PCR_EVENT_HDR, Digest));
}
