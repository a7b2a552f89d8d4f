// The test board's software-SMI dispatcher: EFI_SMM_SW_DISPATCH2_PROTOCOL over
// the SMM core's root SMI handlers, for a board whose firmware has none. The
// board raises an SMI on every write to the APM control port; the root handler
// reads that port (and the status port), finds the handler registered for the
// value and calls it with an EFI_SMM_SW_CONTEXT naming the processor that
// raised the SMI.
//
// The board broadcasts the SMI to every processor and keeps no record of the
// raiser (the save state has no I/O information), so the raising code tells
// it: before its write to the control port it sets the processor's byte of
// the raise mailbox (indexed by initial APIC ID), with the request already in
// its registers. At every SMI of a registered value the dispatcher serves each
// processor in SMM whose byte is set, clearing the byte first, and reads no
// other memory outside SMRAM: no code, whatever the processors were running.
// Processors that raise at once are each served once, in the SMI that finds
// them marked; one served before its own write reached the port raises an SMI
// that finds no mark, as does a value left in the port or a raise made
// without the raising code: such an SMI is logged as unattributed and serves
// nobody. A chipset that sets the APM status bit on a control-port write has
// it cleared as the SMI is served; QEMU's ICH9 model never sets it (the
// register reads 0), so on this board the bit cannot tell a control-port SMI
// from another and the mailbox is the only proof.
#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/hardware.h"
#include "vm/console.h"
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
EFI_SMM_CPU_PROTOCOL *SmmCpu;
EFI_BOOT_SERVICES *BootServices;

// The raise mailbox, learnt at End-of-DXE from the board's caller-memory
// protocol; reserved memory, which SMM may read after the lock.
volatile UINT8 *RaiseMailbox;
// The firmware's debug console, where the dispatcher says what it found.
constexpr UINT16 FirmwareConsolePort = 0x402;
SW_REGISTRATION Registrations[MaximumSwValue + 1];
constexpr UINTN NoProcessor = ~UINTN{0};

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

EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID * /*Protocol*/, VOID * /*Interface*/, EFI_HANDLE /*Handle*/) {
  VM_CALLER_MEMORY_PROTOCOL *CallerMemory = nullptr;
  if (!EFI_ERROR(BootServices->LocateProtocol(&gVmCallerMemoryProtocolGuid, nullptr,
                                              reinterpret_cast<VOID **>(&CallerMemory))) &&
      CallerMemory->RaiseMailbox != 0 && CallerMemory->RaiseMailbox >> 32 == 0) {
    RaiseMailbox = static_cast<volatile UINT8 *>(PhysicalToPointer(CallerMemory->RaiseMailbox));
  }
  ConsolePut(FirmwareConsolePort, "VmSwDispatchSmm: raise mailbox");
  ConsolePutField(FirmwareConsolePort, "address", reinterpret_cast<UINTN>(RaiseMailbox));
  ConsolePut(FirmwareConsolePort, "\n");
  return EFI_SUCCESS;
}

VOID PutDispatch(const char *What, UINTN Command, UINTN Raiser, UINT32 SmiStatus) {
  ConsolePut(FirmwareConsolePort, "VmSwDispatchSmm: ");
  ConsolePut(FirmwareConsolePort, What);
  ConsolePutField(FirmwareConsolePort, "value", Command);
  ConsolePutField(FirmwareConsolePort, "raiser", Raiser);
  ConsolePutField(FirmwareConsolePort, "executing", Smst->CurrentlyExecutingCpu);
  ConsolePutField(FirmwareConsolePort, "cpus", Smst->NumberOfCpus);
  ConsolePutField(FirmwareConsolePort, "smi_sts", SmiStatus);
  ConsolePut(FirmwareConsolePort, "\n");
}

EFI_STATUS EFIAPI ApmRootHandler(EFI_HANDLE /*DispatchHandle*/, const VOID * /*Context*/, VOID * /*CommBuffer*/,
                                 UINTN * /*CommBufferSize*/) {
  const UINT32 SmiStatus = IoRead32(SmiStatusPort);
  const UINT8 Command = IoRead8(ApmControlPort);
  SW_REGISTRATION &Registration = Registrations[Command];
  if (Registration.Function == nullptr) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;  // another root handler's value;
                                               // it clears the bit
  }
  if ((SmiStatus & SmiStatusApm) != 0) {
    IoWrite32(SmiStatusPort,
              SmiStatusApm);  // served: the next SMI must set it again
  }
  if (SmmCpu == nullptr &&
      EFI_ERROR(Smst->SmmLocateProtocol(&gEfiSmmCpuProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SmmCpu)))) {
    SmmCpu = nullptr;
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }
  UINTN Served = 0;
  for (UINTN Cpu = 0; RaiseMailbox != nullptr && Cpu < Smst->NumberOfCpus; Cpu++) {
    UINT64 ApicId = 0;
    if (EFI_ERROR(SmmCpu->ReadSaveState(SmmCpu, sizeof(ApicId), SaveStateProcessorId, Cpu, &ApicId)) ||
        ApicId >= RaiseMailboxSize || RaiseMailbox[ApicId] == 0) {
      continue;  // not in SMM for this SMI, or not raising
    }
    RaiseMailbox[ApicId] = 0;
    Served++;
    PutDispatch("dispatch", Command, Cpu, SmiStatus);
    EFI_SMM_SW_CONTEXT SwContext = {Cpu, Command, IoRead8(ApmStatusPort)};
    UINTN SwContextSize = sizeof(SwContext);
    Registration.Function(&Registration, &Registration.Context, &SwContext, &SwContextSize);
  }
  if (Served == 0) {
    PutDispatch("unattributed", Command, NoProcessor, SmiStatus);
  }
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SwDispatchEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_SMM_BASE2_PROTOCOL *SmmBase = nullptr;
  RETURN_ON_ERROR(SystemTable->BootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                                            reinterpret_cast<VOID **>(&SmmBase)));
  RETURN_ON_ERROR(SmmBase->GetSmstLocation(SmmBase, &Smst));
  BootServices = SystemTable->BootServices;
  VOID *Registration = nullptr;
  RETURN_ON_ERROR(Smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, OnEndOfDxe, &Registration));

  EFI_HANDLE RootHandle = nullptr;
  const auto SmiHandlerRegister = reinterpret_cast<EFI_SMM_INTERRUPT_REGISTER>(Smst->SmiHandlerRegister);
  RETURN_ON_ERROR(SmiHandlerRegister(ApmRootHandler, nullptr, &RootHandle));

  EFI_HANDLE ProtocolHandle = nullptr;
  return Smst->SmmInstallProtocolInterface(&ProtocolHandle, &gEfiSmmSwDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                           const_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(&SwDispatch));
}
