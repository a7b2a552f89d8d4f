// AH 1, HashLogExtendEvent: the caller's event record gets the SHA-1 of its
// data as Digest, the PCR it names is extended with it, the record is appended
// to the log and the digest handed back in the output block.

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"
#include "legacy_tcg/caller_blocks.h"
#include "legacy_tcg/function_handlers.h"
#include "smm/buffer_validation.h"
#include "tcg_log/measure.h"

namespace {

#pragma pack(push, 1)
struct HASH_LOG_EXTEND_EVENT_IPB {
  UINT16 IPBLength;
  UINT16 Reserved;
  UINT32 HashDataPtr;
  UINT32 HashDataLen;  // 0: the event carries its digest already
  UINT32 PCRIndex;
  UINT32 Reserved2;
  UINT32 LogDataPtr;
  UINT32 LogDataLen;  // 32 + the event's EventSize
};
struct HASH_LOG_EXTEND_EVENT_OPB {
  UINT16 OPBLength;
  UINT16 Reserved;  // the caller's, never written
  UINT32 EventNumber;
  UINT8 HashValue[SHA1_DIGEST_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(HASH_LOG_EXTEND_EVENT_IPB) == 28);
static_assert(offsetof(HASH_LOG_EXTEND_EVENT_IPB, HashDataPtr) == 4);
static_assert(offsetof(HASH_LOG_EXTEND_EVENT_IPB, PCRIndex) == 12);
static_assert(offsetof(HASH_LOG_EXTEND_EVENT_IPB, LogDataPtr) == 20);
static_assert(sizeof(HASH_LOG_EXTEND_EVENT_OPB) == 28);
static_assert(offsetof(HASH_LOG_EXTEND_EVENT_OPB, EventNumber) == 4);
static_assert(offsetof(HASH_LOG_EXTEND_EVENT_OPB, HashValue) == 8);

// Everything but Reserved: OPBLength 28, EventNumber 0 (no events are
// counted), HashValue the digest extended and logged.
VOID WriteOutputBlock(UINT32 Opb, const UINT8 *Digest) {
  auto *Block = static_cast<UINT8 *>(PhysicalToPointer(Opb));
  const UINT16 OpbLength = sizeof(HASH_LOG_EXTEND_EVENT_OPB);
  const UINT32 EventNumber = 0;
  CopyMem(Block + offsetof(HASH_LOG_EXTEND_EVENT_OPB, OPBLength), &OpbLength, sizeof(OpbLength));
  CopyMem(Block + offsetof(HASH_LOG_EXTEND_EVENT_OPB, EventNumber), &EventNumber, sizeof(EventNumber));
  CopyMem(Block + offsetof(HASH_LOG_EXTEND_EVENT_OPB, HashValue), Digest, SHA1_DIGEST_SIZE);
}

}  // namespace

EFI_STATUS LegacyHashLogExtendEvent(UINTN CpuIndex) {
  HASH_LOG_EXTEND_EVENT_IPB Input;
  UINT32 Opb = 0;
  RETURN_ON_ERROR(LegacyTakeInputBlock(CpuIndex, sizeof(HASH_LOG_EXTEND_EVENT_OPB), &Input, sizeof(Input), &Opb));
  TCG_PCR_EVENT_HDR Event;
  // Any length, even with no data pointer, gives the record a new Digest.
  RETURN_ON_ERROR(
      LegacyTakeEventHeader(Input.LogDataPtr, Input.LogDataLen, Input.PCRIndex, Input.HashDataLen != 0, &Event));
  if (Input.HashDataLen != 0 && Input.HashDataPtr != 0 &&
      !IsBufferOutsideSmramValid(Input.HashDataPtr, Input.HashDataLen)) {
    return EFI_INVALID_PARAMETER;
  }
  if (TcgServiceState.TcgCapability.TPMDeactivatedFlag != 0) {
    return EFI_DEVICE_ERROR;
  }
  RETURN_ON_ERROR(TpmExtendAndLog(PhysicalToPointer(Input.HashDataPtr), Input.HashDataLen, &Event,
                                  LegacyEventData(Input.LogDataPtr), LegacyEventDigest(Input.LogDataPtr)));
  WriteOutputBlock(Opb, Event.Digest);
  return EFI_SUCCESS;
}
