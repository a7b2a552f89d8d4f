// AH 4 and 5, HashLogEvent and HashAll: measuring without the TPM. HashLogEvent
// gives the caller's event record the SHA-1 of its data and appends it to the
// log, no PCR touched; HashAll stores the SHA-1 of a buffer where the caller
// asks.

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"
#include "legacy_tcg/caller_blocks.h"
#include "legacy_tcg/function_handlers.h"
#include "smm/buffer_validation.h"
#include "tcg_log/event_log.h"
#include "tcg_log/measure.h"

namespace {

#pragma pack(push, 1)
struct HASH_LOG_EVENT_IPB {
  UINT16 IPBLength;
  UINT16 Reserved;
  UINT32 HashDataPtr;
  UINT32 HashDataLen;
  UINT32 PCRIndex;
  UINT32 LogEventType;
  UINT32 LogDataPtr;
  UINT32 LogDataLen;  // 32 + the event's EventSize
};
struct HASH_LOG_EVENT_OPB {
  UINT16 OPBLength;
  UINT16 Reserved;
  UINT32 EventNumber;
};
struct HASH_ALL_IPB {
  UINT16 IPBLength;
  UINT16 Reserved;
  UINT32 HashDataPtr;
  UINT32 HashDataLen;
  UINT32 AlgorithmID;
};
#pragma pack(pop)
static_assert(sizeof(HASH_LOG_EVENT_IPB) == 28);
static_assert(offsetof(HASH_LOG_EVENT_IPB, LogEventType) == 16);
static_assert(offsetof(HASH_LOG_EVENT_IPB, LogDataPtr) == 20);
static_assert(sizeof(HASH_LOG_EVENT_OPB) == 8);
static_assert(sizeof(HASH_ALL_IPB) == 16);
static_assert(offsetof(HASH_ALL_IPB, AlgorithmID) == 12);

constexpr UINT32 TPM_ALG_SHA = 4;

}  // namespace

EFI_STATUS LegacyHashLogEvent(UINTN CpuIndex) {
  HASH_LOG_EVENT_IPB Input;
  UINT32 Opb = 0;
  RETURN_ON_ERROR(LegacyTakeInputBlock(CpuIndex, sizeof(HASH_LOG_EVENT_OPB), &Input, sizeof(Input), &Opb));
  TCG_PCR_EVENT_HDR Event;
  // Either data field 0: the event keeps the Digest the caller gave it.
  const BOOLEAN Hashes = Input.HashDataLen != 0 && Input.HashDataPtr != 0;
  RETURN_ON_ERROR(LegacyTakeEventHeader(Input.LogDataPtr, Input.LogDataLen, Input.PCRIndex, Hashes, &Event));
  if (Event.EventType != Input.LogEventType) {
    return EFI_INVALID_PARAMETER;
  }
  if (Hashes) {
    if (!IsBufferOutsideSmramValid(Input.HashDataPtr, Input.HashDataLen)) {
      return EFI_INVALID_PARAMETER;
    }
    RETURN_ON_ERROR(Sha1HashData(PhysicalToPointer(Input.HashDataPtr), Input.HashDataLen, Event.Digest));
    CopyMem(LegacyEventDigest(Input.LogDataPtr), Event.Digest, SHA1_DIGEST_SIZE);
  }
  if (TcgServiceState.TcgCapability.TPMDeactivatedFlag != 0) {
    return EFI_DEVICE_ERROR;
  }
  RETURN_ON_ERROR(TcgLogAppendEvent(&Event, LegacyEventData(Input.LogDataPtr)));
  const HASH_LOG_EVENT_OPB Output = {sizeof(HASH_LOG_EVENT_OPB), 0, 0};
  CopyMem(PhysicalToPointer(Opb), &Output, sizeof(Output));
  return EFI_SUCCESS;
}

EFI_STATUS LegacyHashAll(UINTN CpuIndex) {
  // ESI holds the bare 20-byte digest buffer.
  HASH_ALL_IPB Input;
  UINT32 DigestAddress = 0;
  RETURN_ON_ERROR(LegacyTakeInputBlock(CpuIndex, SHA1_DIGEST_SIZE, &Input, sizeof(Input), &DigestAddress));
  // Validated even when the length is 0.
  if (!IsBufferOutsideSmramValid(Input.HashDataPtr, Input.HashDataLen)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Input.AlgorithmID != TPM_ALG_SHA) {
    return EFI_UNSUPPORTED;
  }
  // An ESI of 0 that passed the test stores the digest nowhere.
  return Sha1HashData(PhysicalToPointer(Input.HashDataPtr), Input.HashDataLen,
                      static_cast<UINT8 *>(PhysicalToPointer(DigestAddress)));
}
