// AH 7, CompactHashLogExtendEvent: measuring through registers alone. The
// driver builds the event record itself, in SMRAM: PCR EDX, type 11, the SHA-1
// of the ECX bytes at EDI, and ESI as its four bytes of data; EDX is 1 after
// every success.

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"
#include "legacy_tcg/dispatcher.h"
#include "legacy_tcg/function_handlers.h"
#include "smm/buffer_validation.h"
#include "smm/smm_environment.h"
#include "tcg_log/measure.h"

namespace {

#pragma pack(push, 1)
struct COMPACT_EVENT_RECORD {
  TCG_PCR_EVENT_HDR Header;
  UINT32 Informative;  // ESI
};
#pragma pack(pop)
static_assert(sizeof(COMPACT_EVENT_RECORD) == 36);
static_assert(offsetof(COMPACT_EVENT_RECORD, Informative) == 32);

constexpr UINT32 COMPACT_EVENT_TYPE = 11;
constexpr UINT32 COMPACT_SUCCESS_EDX = 1;

// The SHA-1 of empty input: the Digest of a record measured with ECX 0, so
// that nothing the pool block held before is ever extended or logged.
constexpr UINT8 EMPTY_INPUT_SHA1[SHA1_DIGEST_SIZE] = {0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B, 0x0D, 0x32, 0x55,
                                                      0xBF, 0xEF, 0x95, 0x60, 0x18, 0x90, 0xAF, 0xD8, 0x07, 0x09};

[[nodiscard]] EFI_STATUS MeasureRecord(COMPACT_EVENT_RECORD *Record, UINTN CpuIndex, UINT32 Data, UINT32 Length,
                                       UINT32 Informative) {
  UINT32 PcrIndex = 0;
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDX, CpuIndex, &PcrIndex));
  Record->Header.PCRIndex = PcrIndex;
  Record->Header.EventType = COMPACT_EVENT_TYPE;
  CopyMem(Record->Header.Digest, EMPTY_INPUT_SHA1, SHA1_DIGEST_SIZE);
  Record->Header.EventSize = sizeof(Record->Informative);
  Record->Informative = Informative;
  if (TcgServiceState.TcgCapability.TPMDeactivatedFlag != 0) {
    return EFI_DEVICE_ERROR;
  }
  // The record lies in SMRAM, out of every caller's reach: it is its own copy.
  return TpmExtendAndLog(PhysicalToPointer(Data), Length, &Record->Header, &Record->Informative, nullptr);
}

}  // namespace

EFI_STATUS LegacyCompactHashLogExtendEvent(UINTN CpuIndex) {
  UINT32 Data = 0;
  UINT32 Informative = 0;
  UINT32 Length = 0;
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI, CpuIndex, &Data));
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI, CpuIndex, &Informative));
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RCX, CpuIndex, &Length));
  if (!IsBufferOutsideSmramValid(Data, Length)) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Record = static_cast<COMPACT_EVENT_RECORD *>(SmmAllocateBuffer(sizeof(COMPACT_EVENT_RECORD)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  const EFI_STATUS Status = MeasureRecord(Record, CpuIndex, Data, Length, Informative);
  SmmFreeBuffer(Record);
  RETURN_ON_ERROR(Status);
  (VOID) WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDX, CpuIndex, COMPACT_SUCCESS_EDX);
  return EFI_SUCCESS;
}
