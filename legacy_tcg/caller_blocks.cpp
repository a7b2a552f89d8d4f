/*
 * A handler takes its parameter block with the first function, then passes fields of that copy to
 * the second, which checks the event record they point to.
 */
#include "legacy_tcg/caller_blocks.h"

#include "firmware/base_lib.h"
#include "legacy_tcg/dispatcher.h"
#include "smm/buffer_validation.h"

EFI_STATUS LegacyTakeInputBlock(UINTN CpuIndex, UINT64 OpbSize, VOID *Ipb, UINTN IpbSize, UINT32 *Opb) {
  UINT32 InputBlock = 0;
  UINT32 OutputBlock = 0;
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI, CpuIndex, &InputBlock));
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI, CpuIndex, &OutputBlock));
  // Both ranges are tested before the copy, so a refusal leaves *Ipb and *Opb unwritten.
  if (!IsCallerOutputBufferValid(OutputBlock, OpbSize) || !IsBufferOutsideSmramValid(InputBlock, IpbSize)) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Ipb, PhysicalToPointer(InputBlock), IpbSize);
  *Opb = OutputBlock;
  return EFI_SUCCESS;
}

EFI_STATUS LegacyTakeEventHeader(UINT32 LogDataPtr, UINT32 LogDataLen, UINT32 PcrIndex, BOOLEAN FillsDigest,
                                 TCG_PCR_EVENT_HDR *Header) {
  if (!IsBufferOutsideSmramValid(LogDataPtr, sizeof(TCG_PCR_EVENT_HDR))) {
    return EFI_INVALID_PARAMETER;
  }
  CopyMem(Header, PhysicalToPointer(LogDataPtr), sizeof(*Header));
  // The sum is 64-bit and cannot wrap: EventSize 0xFFFFFFF0 gives 0x100000010, which no 32-bit
  // LogDataLen equals.
  if (LogDataLen < sizeof(TCG_PCR_EVENT_HDR) ||
      LogDataLen != UINT64{sizeof(TCG_PCR_EVENT_HDR)} + Header->EventSize || Header->PCRIndex != PcrIndex) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsBufferOutsideSmramValid(LogDataPtr, LogDataLen)) {
    return EFI_INVALID_PARAMETER;
  }
  // The tests above cover reading; a handler that hashes later writes 20 bytes into this field.
  if (FillsDigest && !IsCallerOutputBufferValid(UINT64{LogDataPtr} + offsetof(TCG_PCR_EVENT_HDR, Digest),
                                                SHA1_DIGEST_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}
