/*
 * Copies a caller's event header, then accepts the record only if that copy agrees with the given
 * length and PCR.
 */
#include "legacy_tcg/caller_event.h"

#include "firmware/base_lib.h"
#include "smm/buffer_validation.h"

EFI_STATUS LegacyTakeEventHeader(UINT32 LogDataPtr, UINT32 LogDataLen, UINT32 PcrIndex, TCG_PCR_EVENT_HDR *Header) {
  if (!IsBufferOutsideSmramValid(LogDataPtr, sizeof(TCG_PCR_EVENT_HDR))) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Header, PhysicalToPointer(LogDataPtr), sizeof(*Header));
  // Five bytes of event data need LogDataLen 37; on a mismatch *Header has already been
  // overwritten.
  if (LogDataLen < sizeof(TCG_PCR_EVENT_HDR) ||
      LogDataLen != UINT64{sizeof(TCG_PCR_EVENT_HDR)} + Header->EventSize || Header->PCRIndex != PcrIndex) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsBufferOutsideSmramValid(LogDataPtr, LogDataLen)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
