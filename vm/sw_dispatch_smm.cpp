// The test board's software-SMI dispatcher: EFI_SMM_SW_DISPATCH2_PROTOCOL over
// the SMM core's root SMI handlers, for a board whose firmware has none. The
// board raises an SMI on every write to the APM control port; the root handler
// reads that port (and the status port), finds the handler registered for the
// value and calls it with an EFI_SMM_SW_CONTEXT naming the processor that
// raised the SMI.
//
// The board broadcasts the SMI to every processor and keeps no record of the
// raiser (the save state has no I/O information), so the raiser is found from
// the code it ran: a processor that raised the SMI by writing the control port
// stopped right behind that write. The SMI is taken at the end of the
// emulator's translated block, so behind the write means either the two bytes
// of "out %al, $0xb2" (the block ended there) or those followed by a short jump
// to the next instruction, which callers put there to end the block. Exactly
// one processor must match; otherwise nothing is dispatched and the firmware
// log says so: a value left in the port raises nothing. Once SMM is locked,
// memory outside SMRAM that the End-of-DXE memory map does not list as
// reserved, runtime or ACPI NVS memory is not SMM's to read (the SMM core
// faults on it), so code is read only there and a processor stopped anywhere
// else is not the raiser: callers raise from such memory, as legacy code does.
// A chipset that sets the APM status bit on a control-port write has it cleared
// as the SMI is served; QEMU's ICH9 model never sets it (the register reads 0),
// so on this board the bit cannot tell a control-port SMI from another and the
// raiser is the only proof.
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

// What SMM may read once locked: the End-of-DXE map's reserved, runtime and
// ACPI NVS ranges. Until the map is taken, everything may be read.
struct READABLE_RANGE {
  UINT64 Start;
  UINT64 End;
};
constexpr UINTN MaximumReadableRanges = 128;
READABLE_RANGE ReadableRanges[MaximumReadableRanges];
UINTN ReadableRangeCount;
bool MapTaken;

// The firmware's debug console, where the dispatcher says what it found.
constexpr UINT16 FirmwareConsolePort = 0x402;
alignas(8) UINT8 MapBuffer[32768];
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

constexpr UINT8 OutToControlPort[] = {0xE6, static_cast<UINT8>(ApmControlPort)};
constexpr UINT8 JumpToNext[] = {0xEB, 0x00};
constexpr UINTN NoProcessor = ~UINTN{0};

bool IsReadable(UINT64 Address, UINT64 Length) {
  if (!MapTaken) {
    return true;
  }
  for (UINTN Index = 0; Index < ReadableRangeCount; Index++) {
    const READABLE_RANGE &Range = ReadableRanges[Index];
    if (Address >= Range.Start && Address < Range.End && Length <= Range.End - Address) {
      return true;
    }
  }
  return false;
}

EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID * /*Protocol*/, VOID * /*Interface*/, EFI_HANDLE /*Handle*/) {
  UINTN MapSize = sizeof(MapBuffer);
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  auto *Map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(MapBuffer);
  MapTaken = true;  // a map that cannot be read leaves nothing readable
  if (EFI_ERROR(BootServices->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion)) ||
      DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return EFI_SUCCESS;
  }
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize && ReadableRangeCount < MaximumReadableRanges;
       Offset += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(MapBuffer + Offset);
    if (Descriptor->Type == EfiReservedMemoryType || Descriptor->Type == EfiRuntimeServicesCode ||
        Descriptor->Type == EfiRuntimeServicesData || Descriptor->Type == EfiACPIMemoryNVS) {
      ReadableRanges[ReadableRangeCount++] = {Descriptor->PhysicalStart,
                                              Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE};
    }
  }
  ConsolePut(FirmwareConsolePort, "VmSwDispatchSmm: memory map taken");
  ConsolePutField(FirmwareConsolePort, "readable_ranges", ReadableRangeCount);
  ConsolePut(FirmwareConsolePort, "\n");
  return EFI_SUCCESS;
}

bool BytesAt(UINT64 Address, const UINT8 *Bytes, UINTN Length) {
  const auto *Code = static_cast<const UINT8 *>(PhysicalToPointer(Address));
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Code[Index] != Bytes[Index]) {
      return false;
    }
  }
  return true;
}

bool StoppedBehindControlPortWrite(UINT64 Rip) {
  constexpr UINTN Out = sizeof(OutToControlPort);
  constexpr UINTN Jump = sizeof(JumpToNext);
  if (Rip < Out + Jump || Rip >> 32 != 0 || !IsReadable(Rip - Out - Jump, Out + Jump)) {
    return false;  // callers run in identity-mapped memory below 4 GiB, where
                   // SMM may read
  }
  return BytesAt(Rip - Out, OutToControlPort, Out) ||
         (BytesAt(Rip - Out - Jump, OutToControlPort, Out) && BytesAt(Rip - Jump, JumpToNext, Jump));
}

// The one processor that stopped behind a write to the control port, or
// NoProcessor when none or several did.
UINTN FindRaiser(UINTN *Matches) {
  UINTN Raiser = NoProcessor;
  *Matches = 0;
  for (UINTN Cpu = 0; Cpu < Smst->NumberOfCpus; Cpu++) {
    UINT64 Rip = 0;
    if (EFI_ERROR(SmmCpu->ReadSaveState(SmmCpu, sizeof(Rip), SaveStateRip, Cpu, &Rip))) {
      continue;  // not in SMM for this SMI
    }
    if (StoppedBehindControlPortWrite(Rip)) {
      Raiser = Cpu;
      ++*Matches;
    }
  }
  return *Matches == 1 ? Raiser : NoProcessor;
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
  UINTN Matches = 0;
  const UINTN Raiser = FindRaiser(&Matches);
  ConsolePut(FirmwareConsolePort, "VmSwDispatchSmm: dispatch");
  ConsolePutField(FirmwareConsolePort, "value", Command);
  ConsolePutField(FirmwareConsolePort, "raiser", Raiser);
  ConsolePutField(FirmwareConsolePort, "matches", Matches);
  ConsolePutField(FirmwareConsolePort, "executing", Smst->CurrentlyExecutingCpu);
  ConsolePutField(FirmwareConsolePort, "cpus", Smst->NumberOfCpus);
  ConsolePutField(FirmwareConsolePort, "smi_sts", SmiStatus);
  ConsolePut(FirmwareConsolePort, "\n");
  if (Raiser == NoProcessor) {
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }
  EFI_SMM_SW_CONTEXT SwContext = {Raiser, Command, IoRead8(ApmStatusPort)};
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
