// The test board's software-SMI dispatcher: EFI_SMM_SW_DISPATCH2_PROTOCOL over
// the SMM core's root SMI handlers, for a board whose firmware has none. The
// board raises an SMI on every write to the APM control port; the root handler
// reads that port (and the status port), finds the handler registered for the
// value and calls it with an EFI_SMM_SW_CONTEXT naming the processor that runs
// it. With one processor that is the processor that raised the SMI; the board
// cannot tell which one raised it when there are several.
#include "firmware/guids.h"
#include "firmware/hardware.h"
#include "vm/test_platform.h"

namespace {

constexpr UINTN MaximumSwValue = 0xFF;
constexpr UINTN AnyFreeValue = ~UINTN{0};

// Values this board's own firmware writes to the control port: 0 for SMM
// communication, 4 for processor hot-plug.
constexpr UINT8 BoardSwValues[] = {0x00, 0x04};

struct SW_REGISTRATION {
  EFI_SMM_HANDLER_ENTRY_POINT2 Function;
  EFI_SMM_SW_REGISTER_CONTEXT Context;
};

EFI_SMM_SYSTEM_TABLE2 *Smst;
SW_REGISTRATION Registrations[MaximumSwValue + 1];

bool IsBoardValue(UINTN Value) {
  for (const UINT8 Reserved : BoardSwValues) {
    if (Value == Reserved) {
      return true;
    }
  }
  return false;
}

bool IsFree(UINTN Value) { return !IsBoardValue(Value) && Registrations[Value].Function == nullptr; }

EFI_STATUS EFIAPI Register(const EFI_SMM_SW_DISPATCH2_PROTOCOL * /*This*/, EFI_SMM_HANDLER_ENTRY_POINT2 Function,
                           EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  if (Function == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Value = RegisterContext->SwSmiInputValue;
  if (Value == AnyFreeValue) {
    Value = 1;
    while (Value <= MaximumSwValue && !IsFree(Value)) {
      Value++;
    }
    if (Value > MaximumSwValue) {
      return EFI_OUT_OF_RESOURCES;
    }
  } else if (Value > MaximumSwValue || !IsFree(Value)) {
    return EFI_INVALID_PARAMETER;
  }
  RegisterContext->SwSmiInputValue = Value;
  Registrations[Value] = {Function, {Value}};
  *DispatchHandle = &Registrations[Value];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL * /*This*/, EFI_HANDLE DispatchHandle) {
  for (SW_REGISTRATION &Registration : Registrations) {
    if (DispatchHandle == &Registration && Registration.Function != nullptr) {
      Registration = {};
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

const EFI_SMM_SW_DISPATCH2_PROTOCOL SwDispatch = {Register, UnRegister, MaximumSwValue};

EFI_STATUS EFIAPI ApmRootHandler(EFI_HANDLE /*DispatchHandle*/, const VOID * /*Context*/, VOID * /*CommBuffer*/,
                                 UINTN * /*CommBufferSize*/) {
  const UINT8 Command = IoRead8(ApmControlPort);
  SW_REGISTRATION &Registration = Registrations[Command];
  if (Registration.Function == nullptr) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  EFI_SMM_SW_CONTEXT SwContext = {Smst->CurrentlyExecutingCpu, Command, IoRead8(ApmStatusPort)};
  UINTN SwContextSize = sizeof(SwContext);
  Registration.Function(&Registration, &Registration.Context, &SwContext, &SwContextSize);
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SwDispatchEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  RETURN_ON_ERROR(SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                            reinterpret_cast<VOID **>(&SmmBase)));
  RETURN_ON_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst));

  EFI_HANDLE RootHandle = nullptr;
  const auto SmiHandlerRegister = reinterpret_cast<EFI_SMM_INTERRUPT_REGISTER>(Smst->SmiHandlerRegister);
  RETURN_ON_ERROR(SmiHandlerRegister(ApmRootHandler, nullptr, &RootHandle));

  EFI_HANDLE ProtocolHandle = nullptr;
  return Smst->SmmInstallProtocolInterface(&ProtocolHandle, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           const_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(&SwDispatch));
}
