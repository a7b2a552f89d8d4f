// The legacy caller of the test board: a UEFI application that drives the SMM
// driver as pre-OS code does. It finds the software-SMI value the driver
// published, loads EAX..EDI, writes the value to the APM control port and reads
// the registers back, with parameter blocks in the memory the board reserved
// for pre-OS callers. It calls every function, with good blocks and with
// blocks that point into SMRAM or reach its first byte, then shuts the
// interface down and calls once more.
//
// Every request and answer goes to the caller's console port as one line of
// "word key=value ..." (numbers in hex, memory as hex bytes), together with the
// caller memory each call changed, the TCG log found through StatusCheck, the
// TPM's PCRs and the memory-overwrite variable; vm/check_run.py reads it.
#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/hardware.h"
#include "firmware/tcg.h"
#include "tpm/tis.h"
#include "vm/test_platform.h"

namespace {

constexpr UINT16 CallerConsolePort = 0xE9;

// Function numbers of the interface (AH).
enum : UINT8 {
  StatusCheck = 0,
  HashLogExtendEvent = 1,
  PassThroughToTpm = 2,
  ShutdownPreBootInterface = 3,
  HashLogEvent = 4,
  HashAll = 5,
  Tss = 6,
  CompactHashLogExtendEvent = 7,
  MemoryOverwriteRequest = 8,
};

// Where the blocks live inside the reserved caller memory.
constexpr UINTN InputBlockOffset = 0x0000;
constexpr UINTN OutputBlockOffset = 0x1000;
constexpr UINTN EventOffset = 0x2000;
constexpr UINTN DataOffset = 0x3000;
constexpr UINTN DigestOffset = 0x4000;
constexpr UINTN BlockRoom = 0x1000;
constexpr UINT8 Sentinel = 0xA5;

constexpr UINT32 MeasuredPcr = 8;
constexpr UINT32 LoggedPcr = 9;
constexpr UINT32 EvIpl = 0x0D;
constexpr UINT32 TpmAlgSha = 4;
constexpr UINT32 CompactInformativeValue = 0x102;
constexpr UINT32 PcrCount = 24;

// TPM 1.2 command tags and ordinals.
constexpr UINT16 TpmTagRquCommand = 0x00C1;
constexpr UINT32 TpmOrdExtend = 0x14;
constexpr UINT32 TpmOrdPcrRead = 0x15;
constexpr UINT32 TpmOrdGetCapability = 0x65;
constexpr UINT32 TpmCapProperty = 5;
constexpr UINT32 TpmCapPropPcr = 0x101;

struct REGISTERS {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
  UINT32 Esi;
  UINT32 Edi;
};

struct CALLER {
  EFI_SYSTEM_TABLE *SystemTable;
  UINT8 SwSmiValue;
  UINT8 *Memory;  // the reserved caller memory
  UINTN MemorySize;
  UINT8 *Snapshot;  // its content before the current call, in the application's pool
  UINT32 SmramStart;
  UINTN Calls;
};

CALLER Caller;

// ---- the console ----

VOID Put(const char *Text) {
  while (*Text != '\0') {
    IoWrite8(CallerConsolePort, static_cast<UINT8>(*Text++));
  }
}

VOID PutHex(UINT64 Value) {
  constexpr char Digits[] = "0123456789abcdef";
  char Text[19] = "0x";
  UINTN Length = 2;
  int Shift = 60;
  while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) {
    Shift -= 4;
  }
  for (; Shift >= 0; Shift -= 4) {
    Text[Length++] = Digits[(Value >> Shift) & 0xF];
  }
  Text[Length] = '\0';
  Put(Text);
}

VOID PutField(const char *Key, UINT64 Value) {
  Put(" ");
  Put(Key);
  Put("=");
  PutHex(Value);
}

VOID PutBytes(const char *Key, const UINT8 *Bytes, UINTN Length) {
  constexpr char Digits[] = "0123456789abcdef";
  Put(" ");
  Put(Key);
  Put("=");
  for (UINTN Index = 0; Index < Length; Index++) {
    IoWrite8(CallerConsolePort, static_cast<UINT8>(Digits[Bytes[Index] >> 4]));
    IoWrite8(CallerConsolePort, static_cast<UINT8>(Digits[Bytes[Index] & 0xF]));
  }
}

VOID PutRegisters(const REGISTERS &Registers) {
  PutField("eax", Registers.Eax);
  PutField("ebx", Registers.Ebx);
  PutField("ecx", Registers.Ecx);
  PutField("edx", Registers.Edx);
  PutField("esi", Registers.Esi);
  PutField("edi", Registers.Edi);
}

// ---- caller memory ----

UINT8 *At(UINTN Offset) { return Caller.Memory + Offset; }
UINT32 AddressOf(const VOID *Pointer) { return static_cast<UINT32>(reinterpret_cast<UINTN>(Pointer)); }

VOID Store16(UINT8 *To, UINT16 Value) { CopyMem(To, &Value, sizeof(Value)); }
VOID Store32(UINT8 *To, UINT32 Value) { CopyMem(To, &Value, sizeof(Value)); }
VOID StoreBig16(UINT8 *To, UINT16 Value) {
  To[0] = static_cast<UINT8>(Value >> 8);
  To[1] = static_cast<UINT8>(Value);
}
VOID StoreBig32(UINT8 *To, UINT32 Value) {
  StoreBig16(To, static_cast<UINT16>(Value >> 16));
  StoreBig16(To + 2, static_cast<UINT16>(Value));
}

// Every block area back to the sentinel, so what a call writes shows.
VOID ClearBlocks() { SetMem(Caller.Memory, DigestOffset + BlockRoom, Sentinel); }

UINTN PutText(UINTN Offset, const char *Text) {
  UINTN Length = 0;
  while (Text[Length] != '\0') {
    Length++;
  }
  CopyMem(At(Offset), Text, Length);
  return Length;
}

// Lists the ranges of caller memory that differ from the snapshot.
VOID PutChangedRanges(UINTN Call) {
  UINTN Index = 0;
  while (Index < Caller.MemorySize) {
    if (Caller.Memory[Index] == Caller.Snapshot[Index]) {
      Index++;
      continue;
    }
    const UINTN Start = Index;
    while (Index < Caller.MemorySize && Caller.Memory[Index] != Caller.Snapshot[Index]) {
      Index++;
    }
    Put("changed");
    PutField("call", Call);
    PutField("address", reinterpret_cast<UINTN>(Caller.Memory) + Start);
    PutBytes("before", Caller.Snapshot + Start, Index - Start);
    PutBytes("after", Caller.Memory + Start, Index - Start);
    Put("\n");
  }
}

// ---- the software SMI ----

// AH is the function, AL the SMI value written to the control port. The jump
// ends the instruction block, so the SMI is taken before anything after the
// write can run.
REGISTERS RaiseSwSmi(UINT8 Function, const REGISTERS &In) {
  UINT64 Rax = (In.Eax & 0xFFFF0000U) | (static_cast<UINT32>(Function) << 8) | Caller.SwSmiValue;
  UINT64 Rbx = In.Ebx;
  UINT64 Rcx = In.Ecx;
  UINT64 Rdx = In.Edx;
  UINT64 Rsi = In.Esi;
  UINT64 Rdi = In.Edi;
  __asm__ __volatile__("outb %%al, %[Port]\n\tjmp 1f\n1:"
                       : "+a"(Rax), "+b"(Rbx), "+c"(Rcx), "+d"(Rdx), "+S"(Rsi), "+D"(Rdi)
                       : [Port] "i"(ApmControlPort)
                       : "memory", "cc");
  return {static_cast<UINT32>(Rax), static_cast<UINT32>(Rbx), static_cast<UINT32>(Rcx),
          static_cast<UINT32>(Rdx), static_cast<UINT32>(Rsi), static_cast<UINT32>(Rdi)};
}

// One call: the request, the answer and the caller memory it changed.
REGISTERS Call(const char *Name, UINT8 Function, REGISTERS In) {
  const UINTN Number = ++Caller.Calls;
  In.Eax = (In.Eax & 0xFFFF0000U) | (static_cast<UINT32>(Function) << 8) | Caller.SwSmiValue;
  Put("request");
  PutField("call", Number);
  Put(" name=");
  Put(Name);
  PutField("ah", Function);
  PutRegisters(In);
  Put("\n");
  CopyMem(Caller.Snapshot, Caller.Memory, Caller.MemorySize);
  const REGISTERS Out = RaiseSwSmi(Function, In);
  Put("answer");
  PutField("call", Number);
  PutRegisters(Out);
  Put("\n");
  PutChangedRanges(Number);
  return Out;
}

// A block as the call left it, for the checker.
VOID PutBlock(const char *Name, const UINT8 *Block, UINTN Length) {
  Put("block");
  PutField("call", Caller.Calls);
  Put(" name=");
  Put(Name);
  PutField("address", reinterpret_cast<UINTN>(Block));
  PutBytes("bytes", Block, Length);
  Put("\n");
}

REGISTERS Blocks(UINT32 InputBlock, UINT32 OutputBlock) { return {0, 0, 0, 0, OutputBlock, InputBlock}; }

// ---- the functions ----

// An event record: header, then the text as its data.
UINT32 BuildEvent(UINT8 *Event, UINT32 PcrIndex, UINT32 EventType, const char *Text) {
  SetMem(Event, sizeof(TCG_PCR_EVENT_HDR), 0);
  Store32(Event + offsetof(TCG_PCR_EVENT_HDR, PCRIndex), PcrIndex);
  Store32(Event + offsetof(TCG_PCR_EVENT_HDR, EventType), EventType);
  const UINTN Length = PutText(static_cast<UINTN>(Event - Caller.Memory) + sizeof(TCG_PCR_EVENT_HDR), Text);
  Store32(Event + offsetof(TCG_PCR_EVENT_HDR, EventSize), static_cast<UINT32>(Length));
  return static_cast<UINT32>(sizeof(TCG_PCR_EVENT_HDR) + Length);
}

// The 28-byte input block of HashLogExtendEvent and HashLogEvent (the field at
// 16 is the event type for HashLogEvent and reserved otherwise).
VOID BuildMeasureBlock(UINT8 *Block, UINT32 Data, UINT32 DataLength, UINT32 PcrIndex, UINT32 EventType,
                       UINT32 Event, UINT32 EventLength) {
  Store16(Block, 28);
  Store16(Block + 2, 0);
  Store32(Block + 4, Data);
  Store32(Block + 8, DataLength);
  Store32(Block + 12, PcrIndex);
  Store32(Block + 16, EventType);
  Store32(Block + 20, Event);
  Store32(Block + 24, EventLength);
}

REGISTERS CallHashLogExtendEvent(const char *Name, UINT32 InputBlock) {
  ClearBlocks();
  const UINT32 DataLength =
      static_cast<UINT32>(PutText(DataOffset, "data measured by HashLogExtendEvent from the legacy caller"));
  const UINT32 EventLength = BuildEvent(At(EventOffset), MeasuredPcr, EvIpl, "HashLogExtendEvent of the VM caller");
  BuildMeasureBlock(At(InputBlockOffset), AddressOf(At(DataOffset)), DataLength, MeasuredPcr, 0,
                    AddressOf(At(EventOffset)), EventLength);
  const REGISTERS Out = Call(Name, HashLogExtendEvent, Blocks(InputBlock, AddressOf(At(OutputBlockOffset))));
  PutBlock("data", At(DataOffset), DataLength);
  PutBlock("event", At(EventOffset), EventLength);
  PutBlock("opb", At(OutputBlockOffset), 28);
  return Out;
}

// PassThroughToTPM of a command built at IPB + 8; the response block is read
// back in full.
REGISTERS CallPassThrough(const char *Name, UINT32 CommandLength, UINT16 OutputLength, UINT32 InputBlock,
                          UINT32 OutputBlock) {
  UINT8 *Block = At(InputBlockOffset);
  Store16(Block, static_cast<UINT16>(8 + CommandLength));
  Store16(Block + 2, 0);
  Store16(Block + 4, OutputLength);
  Store16(Block + 6, 0);
  const REGISTERS Out = Call(Name, PassThroughToTpm, Blocks(InputBlock, OutputBlock));
  PutBlock("ipb", Block, 8 + CommandLength);
  PutBlock("opb", At(OutputBlockOffset), OutputLength);
  return Out;
}

UINT8 *TpmCommand(UINT32 Ordinal, UINT32 Size) {
  ClearBlocks();
  UINT8 *Command = At(InputBlockOffset + 8);
  StoreBig16(Command, TpmTagRquCommand);
  StoreBig32(Command + 2, Size);
  StoreBig32(Command + 6, Ordinal);
  return Command + 10;
}

REGISTERS CallPcrRead(const char *Name, UINT32 Pcr) {
  StoreBig32(TpmCommand(TpmOrdPcrRead, 14), Pcr);
  return CallPassThrough(Name, 14, 64, AddressOf(At(InputBlockOffset)), AddressOf(At(OutputBlockOffset)));
}

REGISTERS CallHashAll(const char *Name, UINT32 Data, UINT32 DataLength) {
  UINT8 *Block = At(InputBlockOffset);
  Store16(Block, 16);
  Store16(Block + 2, 0);
  Store32(Block + 4, Data);
  Store32(Block + 8, DataLength);
  Store32(Block + 12, TpmAlgSha);
  const REGISTERS Out = Call(Name, HashAll, Blocks(AddressOf(Block), AddressOf(At(DigestOffset))));
  // Data outside caller memory (SMRAM, for the refused call) is not the caller's to read.
  const UINT32 Memory = AddressOf(Caller.Memory);
  if (Data >= Memory && DataLength <= Caller.MemorySize && Data - Memory <= Caller.MemorySize - DataLength) {
    PutBlock("data", static_cast<const UINT8 *>(PhysicalToPointer(Data)), DataLength);
  }
  PutBlock("digest", At(DigestOffset), SHA1_DIGEST_SIZE);
  return Out;
}

REGISTERS CallMemoryOverwriteRequest(const char *Name, UINT32 InputBlock, UINT8 Value) {
  ClearBlocks();
  UINT8 *Block = At(InputBlockOffset);
  Store16(Block, 5);
  Store16(Block + 2, 0);
  Block[4] = Value;
  return Call(Name, MemoryOverwriteRequest, Blocks(InputBlock, 0));
}

VOID PutMemoryOverwriteVariable(const char *Kind) {
  auto *RuntimeServices = static_cast<EFI_RUNTIME_SERVICES *>(Caller.SystemTable->RuntimeServices);
  UINT8 Value = 0;
  UINT32 Attributes = 0;
  UINTN Size = sizeof(Value);
  const EFI_STATUS Status = RuntimeServices->GetVariable(u"MemoryOverwriteRequestControl",
                                                         &gMemoryOverwriteControlDataGuid, &Attributes, &Size, &Value);
  Put(Kind);
  PutField("call", Caller.Calls);
  PutField("status", Status);
  PutField("attributes", Attributes);
  PutField("size", Size);
  PutField("value", Value);
  Put("\n");
}

// The log from StatusCheck's ESI (its start) to the end of the record at EDI.
VOID PutLog(const REGISTERS &Status) {
  if (Status.Esi == 0 || Status.Edi < Status.Esi) {
    Put("log-missing\n");
    return;
  }
  const UINT8 *Start = static_cast<const UINT8 *>(PhysicalToPointer(Status.Esi));
  const UINT8 *Last = static_cast<const UINT8 *>(PhysicalToPointer(Status.Edi));
  const UINTN Length = static_cast<UINTN>(Last - Start) + sizeof(TCG_PCR_EVENT_HDR) +
                       ReadUnaligned32(Last + offsetof(TCG_PCR_EVENT_HDR, EventSize));
  constexpr UINTN LineBytes = 64;
  for (UINTN Offset = 0; Offset < Length; Offset += LineBytes) {
    Put("log");
    PutField("address", Status.Esi + Offset);
    PutBytes("bytes", Start + Offset, Length - Offset < LineBytes ? Length - Offset : LineBytes);
    Put("\n");
  }
}

// The TPM's TIS registers of locality 0 as the firmware left them, read
// without side effects (not the FIFO): what the simulated TPM has to show.
VOID PutTisRegisters() {
  Put("tis");
  PutField("access", MmioRead8(TPM_TIS_BASE + 0x00));
  PutField("int_enable", MmioRead32(TPM_TIS_BASE + 0x08));
  PutField("int_vector", MmioRead8(TPM_TIS_BASE + 0x0C));
  PutField("int_status", MmioRead32(TPM_TIS_BASE + 0x10));
  PutField("intf_capability", MmioRead32(TPM_TIS_BASE + 0x14));
  PutField("sts", MmioRead32(TPM_TIS_BASE + TPM_STS));
  PutField("did_vid", MmioRead32(TPM_TIS_BASE + 0xF00));
  PutField("rid", MmioRead8(TPM_TIS_BASE + 0xF04));
  Put("\n");
}

// ---- the run ----

EFI_STATUS FindPlatform() {
  EFI_BOOT_SERVICES *BootServices = Caller.SystemTable->BootServices;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = nullptr;
  RETURN_ON_ERROR(BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&SmmAccess)));
  UINTN MapSize = 0;
  SmmAccess->GetCapabilities(SmmAccess, &MapSize, nullptr);
  EFI_SMRAM_DESCRIPTOR *Map = nullptr;
  RETURN_ON_ERROR(BootServices->AllocatePool(EfiBootServicesData, MapSize, reinterpret_cast<VOID **>(&Map)));
  RETURN_ON_ERROR(SmmAccess->GetCapabilities(SmmAccess, &MapSize, Map));
  UINT64 SmramStart = ~UINT64{0};
  for (UINTN Index = 0; Index < MapSize / sizeof(EFI_SMRAM_DESCRIPTOR); Index++) {
    Put("smram");
    PutField("start", Map[Index].CpuStart);
    PutField("size", Map[Index].PhysicalSize);
    PutField("state", Map[Index].RegionState);
    Put("\n");
    if (Map[Index].CpuStart < SmramStart) {
      SmramStart = Map[Index].CpuStart;
    }
  }
  if (SmramStart >> 32 != 0) {
    return EFI_NOT_FOUND;
  }

  UINT8 *SwSmiValue = nullptr;
  VM_CALLER_MEMORY_PROTOCOL *Memory = nullptr;
  RETURN_ON_ERROR(BootServices->LocateProtocol(&gTcgLegacySwSmiProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&SwSmiValue)));
  RETURN_ON_ERROR(BootServices->LocateProtocol(&gVmCallerMemoryProtocolGuid, nullptr,
                                               reinterpret_cast<VOID **>(&Memory)));
  Caller.SwSmiValue = *SwSmiValue;
  Caller.Memory = static_cast<UINT8 *>(PhysicalToPointer(Memory->Base));
  Caller.MemorySize = Memory->Size;
  RETURN_ON_ERROR(BootServices->AllocatePool(EfiBootServicesData, Caller.MemorySize,
                                             reinterpret_cast<VOID **>(&Caller.Snapshot)));
  Caller.SmramStart = static_cast<UINT32>(SmramStart);
  Put("platform");
  PutField("swsmi", Caller.SwSmiValue);
  PutField("memory", Memory->Base);
  PutField("memory_size", Memory->Size);
  PutField("smram_start", Caller.SmramStart);
  Put("\n");
  SetMem(Caller.Memory, Caller.MemorySize, Sentinel);
  return EFI_SUCCESS;
}

VOID MeasureAndPassThrough() {
  const UINT32 Ipb = AddressOf(At(InputBlockOffset));
  const UINT32 Opb = AddressOf(At(OutputBlockOffset));
  Call("status-check", StatusCheck, {});

  CallHashLogExtendEvent("hash-log-extend-event", Ipb);
  CallPcrRead("pass-through-pcr-read", MeasuredPcr);

  UINT8 *Parameters = TpmCommand(TpmOrdGetCapability, 22);
  StoreBig32(Parameters, TpmCapProperty);
  StoreBig32(Parameters + 4, 4);
  StoreBig32(Parameters + 8, TpmCapPropPcr);
  CallPassThrough("pass-through-get-capability", 22, 64, Ipb, Opb);

  ClearBlocks();
  const UINT32 HashAllLength = static_cast<UINT32>(PutText(DataOffset, "data hashed by HashAll"));
  CallHashAll("hash-all", AddressOf(At(DataOffset)), HashAllLength);

  // HashLogEvent logs without extending; the caller extends the PCR itself.
  ClearBlocks();
  const UINT32 LoggedLength = static_cast<UINT32>(PutText(DataOffset, "data logged by HashLogEvent"));
  const UINT32 EventLength = BuildEvent(At(EventOffset), LoggedPcr, EvIpl, "HashLogEvent of the VM caller");
  BuildMeasureBlock(At(InputBlockOffset), AddressOf(At(DataOffset)), LoggedLength, LoggedPcr, EvIpl,
                    AddressOf(At(EventOffset)), EventLength);
  Call("hash-log-event", HashLogEvent, Blocks(Ipb, Opb));
  PutBlock("data", At(DataOffset), LoggedLength);
  PutBlock("event", At(EventOffset), EventLength);
  PutBlock("opb", At(OutputBlockOffset), 8);
  UINT8 LoggedDigest[SHA1_DIGEST_SIZE];
  CopyMem(LoggedDigest, At(EventOffset + offsetof(TCG_PCR_EVENT_HDR, Digest)), sizeof(LoggedDigest));
  Parameters = TpmCommand(TpmOrdExtend, 34);
  StoreBig32(Parameters, LoggedPcr);
  CopyMem(Parameters + 4, LoggedDigest, sizeof(LoggedDigest));
  CallPassThrough("pass-through-extend", 34, 64, Ipb, Opb);

  ClearBlocks();
  const UINT32 CompactLength = static_cast<UINT32>(PutText(DataOffset, "data of CompactHashLogExtendEvent"));
  Call("compact-hash-log-extend-event", CompactHashLogExtendEvent,
       {0, 0xDEADBEEF, CompactLength, MeasuredPcr, CompactInformativeValue, AddressOf(At(DataOffset))});
  PutBlock("data", At(DataOffset), CompactLength);

  // Read first too: the byte written must not be what the variable already held.
  PutMemoryOverwriteVariable("mor-before");
  CallMemoryOverwriteRequest("memory-overwrite-request", Ipb, 0x01);
  PutMemoryOverwriteVariable("mor");

  ClearBlocks();
  Call("tss", Tss, Blocks(Ipb, Opb));
  Call("unknown-function-9", 9, Blocks(Ipb, Opb));
  Call("unknown-function-255", 0xFF, Blocks(Ipb, Opb));
}

// Blocks that point into SMRAM or reach its first byte, and one in the
// application's own pool, which the locked driver must not take either.
VOID RefusedCalls() {
  const UINT32 Smram = Caller.SmramStart;
  const UINT32 Ipb = AddressOf(At(InputBlockOffset));
  const UINT32 Opb = AddressOf(At(OutputBlockOffset));

  CallHashLogExtendEvent("refused-hash-log-extend-event-ipb-in-smram", Smram);

  StoreBig32(TpmCommand(TpmOrdPcrRead, 14), MeasuredPcr);
  CallPassThrough("refused-pass-through-opb-in-smram", 14, 64, Ipb, Smram);
  StoreBig32(TpmCommand(TpmOrdPcrRead, 14), MeasuredPcr);
  CallPassThrough("refused-pass-through-ipb-reaches-smram", 14, 64, Smram - 8, Opb);

  ClearBlocks();
  const UINT32 EventLength = BuildEvent(At(EventOffset), LoggedPcr, EvIpl, "refused HashLogEvent");
  BuildMeasureBlock(At(InputBlockOffset), 0, 0, LoggedPcr, EvIpl, Smram, EventLength);
  Call("refused-hash-log-event-event-in-smram", HashLogEvent, Blocks(Ipb, Opb));

  ClearBlocks();
  CallHashAll("refused-hash-all-data-reaches-smram", Smram - 16, 17);

  ClearBlocks();
  Call("refused-compact-hash-log-extend-event-data-reaches-smram", CompactHashLogExtendEvent,
       {0, 0, 2, MeasuredPcr, CompactInformativeValue, Smram - 1});

  CallMemoryOverwriteRequest("refused-memory-overwrite-request-reaches-smram", Smram - 4, 0x00);
  PutMemoryOverwriteVariable("mor");

  UINT8 *Pool = nullptr;
  if (!EFI_ERROR(Caller.SystemTable->BootServices->AllocatePool(EfiBootServicesData, 64,
                                                                reinterpret_cast<VOID **>(&Pool)))) {
    ClearBlocks();
    PutText(DataOffset, "data");
    Store16(Pool, 16);
    Store32(Pool + 4, AddressOf(At(DataOffset)));
    Store32(Pool + 8, 4);
    Store32(Pool + 12, TpmAlgSha);
    Call("refused-hash-all-ipb-in-application-pool", HashAll, Blocks(AddressOf(Pool), AddressOf(At(DigestOffset))));
  }
}

VOID ReadBack() {
  for (UINT32 Pcr = 0; Pcr < PcrCount; Pcr++) {
    CallPcrRead("pass-through-pcr-read-all", Pcr);
  }
  const REGISTERS Status = Call("status-check-for-log", StatusCheck, {});
  PutLog(Status);
}

VOID ShutDown() {
  Call("shutdown-pre-boot-interface", ShutdownPreBootInterface, {});
  Call("status-check-after-shutdown", StatusCheck, {});
  CallHashLogExtendEvent("hash-log-extend-event-after-shutdown", AddressOf(At(InputBlockOffset)));
  Call("shutdown-pre-boot-interface-again", ShutdownPreBootInterface, {});
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LegacyCallerEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE *SystemTable) {
  Caller.SystemTable = SystemTable;
  Put("caller begin\n");
  const EFI_STATUS Status = FindPlatform();
  if (EFI_ERROR(Status)) {
    Put("caller platform-missing");
    PutField("status", Status);
    Put("\n");
    return Status;
  }
  PutTisRegisters();
  MeasureAndPassThrough();
  RefusedCalls();
  PutTisRegisters();
  ReadBack();
  ShutDown();
  Put("caller end\n");
  return EFI_SUCCESS;
}
