// AH 8, MemoryOverwriteRequest: the caller's byte goes to the one-byte UEFI
// variable "MemoryOverwriteRequestControl" of the TCG Platform Reset Attack
// Mitigation standard, through the SMM variable service. The byte is not
// interpreted: the variable service alone decides whether to take it, and
// its status is the answer.

#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/handles.h"
#include "legacy_tcg/dispatcher.h"
#include "legacy_tcg/function_handlers.h"
#include "smm/buffer_validation.h"

namespace {

#pragma pack(push, 1)
struct MEMORY_OVERWRITE_INPUT_BLOCK {
  UINT16 IPBLength;  // not examined
  UINT16 Reserved;
  UINT8 MorControlValue;
};
#pragma pack(pop)
static_assert(sizeof(MEMORY_OVERWRITE_INPUT_BLOCK) == 5);
static_assert(offsetof(MEMORY_OVERWRITE_INPUT_BLOCK, MorControlValue) == 4);

const CHAR16 MorVariableName[] = u"MemoryOverwriteRequestControl";
constexpr UINT32 MOR_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(MOR_VARIABLE_ATTRIBUTES == 7);

}  // namespace

EFI_STATUS LegacyMemoryOverwriteRequest(UINTN CpuIndex) {
  UINT32 InputBlock = 0;
  RETURN_ON_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI, CpuIndex, &InputBlock));
  if (!IsBufferOutsideSmramValid(InputBlock, sizeof(MEMORY_OVERWRITE_INPUT_BLOCK))) {
    return EFI_INVALID_PARAMETER;
  }
  if (SmmVariable == nullptr) {
    return EFI_NOT_FOUND;  // start-up found no variable service
  }
  // The byte is read once and the service gets that copy, not caller memory
  // that another processor could change while the service reads it.
  const auto *Input = static_cast<const MEMORY_OVERWRITE_INPUT_BLOCK *>(PhysicalToPointer(InputBlock));
  UINT8 MorControlValue = Input->MorControlValue;
  return SmmVariable->SmmSetVariable(const_cast<CHAR16 *>(MorVariableName),
                                     const_cast<EFI_GUID *>(&gMemoryOverwriteControlDataGuid),
                                     MOR_VARIABLE_ATTRIBUTES, sizeof(MorControlValue), &MorControlValue);
}
