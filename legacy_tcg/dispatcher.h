// The one entry of the legacy TCG interface: the software-SMI handler, the
// function numbers, the return-code table and the save-state accessors that
// every function handler uses.
#pragma once

#include "firmware/pi_smm.h"

// Function numbers, taken from AH.
enum LEGACY_TCG_FUNCTION : UINT8 {
  TCG_StatusCheck = 0,
  TCG_HashLogExtendEvent = 1,
  TCG_PassThroughToTPM = 2,
  TCG_ShutdownPreBootInterface = 3,
  TCG_HashLogEvent = 4,
  TCG_HashAll = 5,
  TCG_TSS = 6,
  TCG_CompactHashLogExtendEvent = 7,
  TCG_MemoryOverwriteRequest = 8,
  LEGACY_TCG_FUNCTION_COUNT = 9,
};

// TCG PC return codes (low 16 bits of EAX).
inline constexpr UINT32 TCG_PC_OK = 0;
inline constexpr UINT32 TCG_PC_TPMERROR = 1;
inline constexpr UINT32 TCG_PC_LOGOVERFLOW = 2;
inline constexpr UINT32 TCG_PC_UNSUPPORTED = 3;

// "TCPA" in memory order, returned in EBX by StatusCheck.
inline constexpr UINT32 TCG_STATUS_CHECK_SIGNATURE = 0x41504354;

// Bytes the error header of a failed AH 1, 2 or 4 is validated on.
inline constexpr UINT64 ERROR_HEADER_VALIDATED_LENGTH = 5;
// The error header: OPBLength 4, Reserved 0, as one little-endian UINT32.
inline constexpr UINT32 ERROR_HEADER_VALUE = 4;

inline constexpr UINTN TCG_RETURN_CODE_COUNT = 28;
// The return code of a status number with no entry of its own.
inline constexpr UINT32 TCG_RETURN_CODE_OTHER = 0x00010001;
extern const UINT32 TcgReturnCodeTable[TCG_RETURN_CODE_COUNT];
extern const UINT8 FunctionHasOutputBlock[LEGACY_TCG_FUNCTION_COUNT];

// A function handler: reads its registers, validates and does its work, and
// returns a status; it never writes EAX.
using LEGACY_TCG_HANDLER = EFI_STATUS (*)(UINTN CpuIndex);

// The TCG return code for a status (error bit ignored).
UINT32 TcgReturnCode(EFI_STATUS Status);

// The low 32 bits of a saved register of the interrupted processor into
// *Value. EFI_INVALID_PARAMETER, *Value untouched, when the save state cannot
// be read: a handler then fails before it touches caller memory.
[[nodiscard]] EFI_STATUS ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, UINT32 *Value);
EFI_STATUS WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, UINT32 Value);

EFI_STATUS EFIAPI LegacyTcgSmiHandler(EFI_HANDLE DispatchHandle, const VOID *Context, VOID *CommBuffer,
                                      UINTN *CommBufferSize);
