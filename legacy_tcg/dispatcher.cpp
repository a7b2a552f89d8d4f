#include "legacy_tcg/dispatcher.h"

#include "firmware/base_lib.h"
#include "firmware/handles.h"
#include "firmware/tcg_service_state.h"
#include "legacy_tcg/function_handlers.h"
#include "smm/buffer_validation.h"
#include "tcg_log/event_log.h"

const UINT32 TcgReturnCodeTable[TCG_RETURN_CODE_COUNT] = {
    0x00000000,  //  0 EFI_SUCCESS
    0x00000001,  //  1 EFI_LOAD_ERROR
    0x00190001,  //  2 EFI_INVALID_PARAMETER
    0x00000003,  //  3 EFI_UNSUPPORTED
    0x00190001,  //  4 EFI_BAD_BUFFER_SIZE
    0x00170001,  //  5 EFI_BUFFER_TOO_SMALL
    0x00010001,  //  6 EFI_NOT_READY
    0x00040001,  //  7 EFI_DEVICE_ERROR
    0x00010001,  //  8 EFI_WRITE_PROTECTED
    0x00000002,  //  9 EFI_OUT_OF_RESOURCES
    0x00010001,  // 10 EFI_VOLUME_CORRUPTED
    0x00010001,  // 11 EFI_VOLUME_FULL
    0x00230001,  // 12 EFI_NO_MEDIA
    0x00010001,  // 13 EFI_MEDIA_CHANGED
    0x00010001,  // 14 EFI_NOT_FOUND
    0x000A0001,  // 15 EFI_ACCESS_DENIED
    0x00030001,  // 16 EFI_NO_RESPONSE
    0x00010001,  // 17 EFI_NO_MAPPING
    0x00130001,  // 18 EFI_TIMEOUT
    0x00210001,  // 19 EFI_NOT_STARTED
    0x00010001,  // 20 EFI_ALREADY_STARTED
    0x00150001,  // 21 EFI_ABORTED
    0x00010001,  // 22 EFI_ICMP_ERROR
    0x00010001,  // 23 EFI_TFTP_ERROR
    0x00010001,  // 24 EFI_PROTOCOL_ERROR
    0x00010001,  // 25 EFI_INCOMPATIBLE_VERSION
    0x00010001,  // 26 EFI_SECURITY_VIOLATION
    0x00010001,  // 27 EFI_CRC_ERROR
};

const UINT8 FunctionHasOutputBlock[LEGACY_TCG_FUNCTION_COUNT] = {0, 1, 1, 0, 1, 0, 0, 0, 0};

namespace {

// The handlers of the functions served outside this file, by AH. AH 0, 3 and
// 6 are answered by the dispatcher itself.
constexpr LEGACY_TCG_HANDLER LegacyFunctionTable[LEGACY_TCG_FUNCTION_COUNT] = {
    nullptr,                          // 0 StatusCheck: dispatcher
    LegacyHashLogExtendEvent,         // 1
    LegacyPassThroughToTpm,           // 2
    nullptr,                          // 3 ShutdownPreBootInterface: dispatcher
    LegacyHashLogEvent,               // 4
    LegacyHashAll,                    // 5
    nullptr,                          // 6 TSS: refused
    LegacyCompactHashLogExtendEvent,  // 7
    LegacyMemoryOverwriteRequest,     // 8
};

// The function number from AH. A request whose AX cannot be read is unknown:
// it is answered as AH 9 and up are.
UINT8 ReadRequestedFunction(UINTN CpuIndex) {
  UINT16 Ax = 0;
  if (SmmCpu == nullptr || EFI_ERROR(SmmCpu->ReadSaveState(SmmCpu, sizeof(Ax), EFI_SMM_SAVE_STATE_REGISTER_RAX,
                                                           CpuIndex, &Ax))) {
    return LEGACY_TCG_FUNCTION_COUNT;
  }
  return static_cast<UINT8>(Ax >> 8);
}

VOID WriteSavedCx(UINTN CpuIndex, UINT16 Cx) {
  if (SmmCpu != nullptr) {
    (VOID) SmmCpu->WriteSaveState(SmmCpu, sizeof(Cx), EFI_SMM_SAVE_STATE_REGISTER_RCX, CpuIndex, &Cx);
  }
}

bool InterfaceIsShutDown() { return (TcgServiceState.InterfaceShutdown & INTERFACE_SHUTDOWN_BIT) != 0; }

// AH 0: the interface's version and the log's position, in EBX, CX, EDX, ESI, EDI.
VOID StatusCheck(UINTN CpuIndex) {
  const TCG_EFI_BOOT_SERVICE_CAPABILITY &Capability = TcgServiceState.TcgCapability;
  const UINT16 Version =
      static_cast<UINT16>(Capability.ProtocolSpecVersion.Major * 256 + Capability.ProtocolSpecVersion.Minor);
  const UINT32 LastEvent =
      Capability.TPMDeactivatedFlag != 0 ? 0 : static_cast<UINT32>(TcgServiceState.LastEventAddress);
  (VOID) WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RBX, CpuIndex, TCG_STATUS_CHECK_SIGNATURE);
  WriteSavedCx(CpuIndex, Version);
  (VOID) WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDX, CpuIndex, 0);
  (VOID) WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI, CpuIndex,
                                static_cast<UINT32>(TcgServiceState.TcpaTable.Lasa));
  (VOID) WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RDI, CpuIndex, LastEvent);
}

EFI_STATUS RunFunction(UINT8 Function, UINTN CpuIndex) {
  if (InterfaceIsShutDown()) {
    return EFI_NOT_STARTED;
  }
  switch (Function) {
    case TCG_ShutdownPreBootInterface:
      TcgServiceState.InterfaceShutdown |= INTERFACE_SHUTDOWN_BIT;
      return EFI_SUCCESS;
    case TCG_TSS:
      return EFI_UNSUPPORTED;
    default:
      break;
  }
  const LEGACY_TCG_HANDLER Handler = LegacyFunctionTable[Function];
  return Handler != nullptr ? Handler(CpuIndex) : EFI_UNSUPPORTED;
}

// Steps 4 to 7 of an SMI for AH 0 to 8.
EFI_STATUS ServeFunction(UINT8 Function, UINTN CpuIndex) {
  if (TcgServiceState.TcgAvailable == 0) {
    return EFI_NO_MEDIA;
  }
  TcgLogFindLastEvent();
  if (Function == TCG_StatusCheck) {
    StatusCheck(CpuIndex);
    return InterfaceIsShutDown() ? EFI_NOT_STARTED : EFI_SUCCESS;
  }
  return RunFunction(Function, CpuIndex);
}

// A failed AH 1, 2 or 4 tells its caller through OPBLength 4 in a valid OPB;
// an OPB address that cannot be read, or a header that would land in the
// event log, gets nothing.
VOID WriteErrorHeader(UINTN CpuIndex) {
  UINT32 OutputBlock = 0;
  if (EFI_ERROR(ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RSI, CpuIndex, &OutputBlock))) {
    return;
  }
  if (IsCallerOutputBufferValid(OutputBlock, ERROR_HEADER_VALIDATED_LENGTH)) {
    WriteUnaligned32(PhysicalToPointer(OutputBlock), ERROR_HEADER_VALUE);
  }
}

}  // namespace

UINT32 TcgReturnCode(EFI_STATUS Status) {
  const UINTN Number = StatusCodeNumber(Status);
  return Number < TCG_RETURN_CODE_COUNT ? TcgReturnCodeTable[Number] : TCG_RETURN_CODE_OTHER;
}

EFI_STATUS ReadSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, UINT32 *Value) {
  UINT32 Read = 0;
  if (SmmCpu == nullptr || EFI_ERROR(SmmCpu->ReadSaveState(SmmCpu, sizeof(Read), Register, CpuIndex, &Read))) {
    return EFI_INVALID_PARAMETER;
  }
  *Value = Read;
  return EFI_SUCCESS;
}

EFI_STATUS WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, UINT32 Value) {
  if (SmmCpu == nullptr) {
    return EFI_NOT_READY;
  }
  return SmmCpu->WriteSaveState(SmmCpu, sizeof(Value), Register, CpuIndex, &Value);
}

EFI_STATUS EFIAPI LegacyTcgSmiHandler(EFI_HANDLE /*DispatchHandle*/, const VOID * /*Context*/, VOID *CommBuffer,
                                      UINTN * /*CommBufferSize*/) {
  if (CommBuffer == nullptr) {
    return EFI_SUCCESS;  // no processor named: nothing to answer
  }
  const UINTN CpuIndex = static_cast<const EFI_SMM_SW_CONTEXT *>(CommBuffer)->SwSmiCpuIndex;
  const UINT8 Function = ReadRequestedFunction(CpuIndex);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  if (Function < LEGACY_TCG_FUNCTION_COUNT) {
    Status = ServeFunction(Function, CpuIndex);
    if (EFI_ERROR(Status) && FunctionHasOutputBlock[Function] != 0) {
      WriteErrorHeader(CpuIndex);
    }
  }
  (VOID) WriteSaveStateRegister(EFI_SMM_SAVE_STATE_REGISTER_RAX, CpuIndex, TcgReturnCode(Status));
  return EFI_SUCCESS;
}
