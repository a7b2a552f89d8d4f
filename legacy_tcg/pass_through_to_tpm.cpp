// AH 2, PassThroughToTPM: a whole TPM 1.2 command from the caller's input
// block goes to the TPM unchanged, and the response comes back into the
// caller's output block. The driver checks only that the block lengths agree
// with each other and with the command's own size, and validates the memory;
// the response, the TPM's return code included, is the caller's to read.

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"
#include "legacy_tcg/dispatcher.h"
#include "legacy_tcg/function_handlers.h"
#include "smm/buffer_validation.h"
#include "tpm/tpm_command.h"

namespace {

#pragma pack(push, 1)
// The input block's fixed part; the command (TPMOperandIn) follows it.
struct PASS_THROUGH_INPUT_HEADER {
  UINT16 IPBLength;  // 8 + the command's length
  UINT16 Reserved1;
  UINT16 OPBLength;  // the size of the caller's output block, its header included
  UINT16 Reserved2;
};
// The output block's header; the response (TPMOperandOut) follows it.
struct PASS_THROUGH_OUTPUT_HEADER {
  UINT16 OPBLength;  // 4 + the response bytes stored
  UINT16 Reserved;   // the caller's: never written on success
};
#pragma pack(pop)
static_assert(sizeof(PASS_THROUGH_INPUT_HEADER) == 8);
static_assert(offsetof(PASS_THROUGH_INPUT_HEADER, OPBLength) == 4);
static_assert(sizeof(PASS_THROUGH_OUTPUT_HEADER) == 4);

constexpr UINT64 INPUT_HEADER_SIZE = sizeof(PASS_THROUGH_INPUT_HEADER);
constexpr UINT64 OUTPUT_HEADER_SIZE = sizeof(PASS_THROUGH_OUTPUT_HEADER);
// Validated before any field is read: each header and the first byte behind
// it, and the command's TPM header.
constexpr UINT64 OUTPUT_FIXED_LENGTH = OUTPUT_HEADER_SIZE + 1;
constexpr UINT64 INPUT_FIXED_LENGTH = INPUT_HEADER_SIZE + 1;

// The length test reads the low half of the command's big-endian paramSize
// (IPB bytes 12 and 13); its high half is not examined.
constexpr UINT64 PARAM_SIZE_LOW_HALF = INPUT_HEADER_SIZE + offsetof(TpmHeaderRecord, paramSize) + 2;

// The response's length, from the driver's own copy of it: TpmCommandBuffer
// keeps the response that the exchange received and checked, so the caller
// cannot change it after the store.
UINT32 ReceivedResponseLength() {
  return TpmReadBigEndian(TpmCommandBuffer + offsetof(TpmHeaderRecord, paramSize), sizeof(UINT32));
}

}  // namespace

EFI_STATUS LegacyPassThroughToTpm(UINTN CpuIndex) {
  UINT32 InputBlock = 0;
  UINT32 OutputBlock = 0;
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI, CpuIndex, &InputBlock));
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI, CpuIndex, &OutputBlock));
  if (!IsCallerOutputBufferValid(OutputBlock, OUTPUT_FIXED_LENGTH) ||
      !IsBufferOutsideSmramValid(InputBlock, INPUT_FIXED_LENGTH) ||
      !IsBufferOutsideSmramValid(UINT64{InputBlock} + INPUT_HEADER_SIZE, TPM_HEADER_SIZE)) {
    return EFI_INVALID_PARAMETER;
  }

  // Every field is read once, here; the values read are the values checked and used.
  const UINT8 *Input = static_cast<const UINT8 *>(PhysicalToPointer(InputBlock));
  const UINT32 InputLength = ReadUnaligned16(Input + offsetof(PASS_THROUGH_INPUT_HEADER, IPBLength));
  const UINT32 OutputLength = ReadUnaligned16(Input + offsetof(PASS_THROUGH_INPUT_HEADER, OPBLength));
  const UINT32 CommandSize = TpmReadBigEndian(Input + PARAM_SIZE_LOW_HALF, sizeof(UINT16));

  if (InputLength <= INPUT_HEADER_SIZE || InputLength != CommandSize + INPUT_HEADER_SIZE ||
      OutputLength <= OUTPUT_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  if (!IsCallerOutputBufferValid(OutputBlock, OutputLength) || !IsBufferOutsideSmramValid(InputBlock, InputLength)) {
    return EFI_INVALID_PARAMETER;
  }

  UINT8 *Output = static_cast<UINT8 *>(PhysicalToPointer(OutputBlock));
  RETURN_ON_ERROR(TpmCommand(TcgServiceState.TpmBase, "%r%/%r", Input + INPUT_HEADER_SIZE,
                             UINTN{InputLength - INPUT_HEADER_SIZE}, Output + OUTPUT_HEADER_SIZE,
                             UINTN{OutputLength - OUTPUT_HEADER_SIZE}));

  // The bytes stored: the whole response, or as much as the output block holds.
  UINT32 Stored = ReceivedResponseLength() + OUTPUT_HEADER_SIZE;
  if (Stored > OutputLength) {
    Stored = OutputLength;
  }
  const UINT16 StoredLength = static_cast<UINT16>(Stored);
  CopyMem(Output + offsetof(PASS_THROUGH_OUTPUT_HEADER, OPBLength), &StoredLength, sizeof(StoredLength));
  return EFI_SUCCESS;
}
