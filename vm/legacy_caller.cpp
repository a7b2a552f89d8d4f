// The legacy caller of the test board: a UEFI application that drives the SMM
// driver as pre-OS code does. It finds the software-SMI value the driver
// published, loads EAX..EDI, writes the value to the APM control port and reads
// the registers back, with parameter blocks in the memory the board reserved
// for pre-OS callers. It calls every function, with good blocks and with
// blocks that point into SMRAM or reach its first byte, then shuts the
// interface down and calls once more.
//
// Every call is a round of every processor (MP services): the raiser loads its
// registers, with non-zero upper halves, and raises the SMI through the
// board's raising code; every other processor spins meanwhile with known
// values in the same registers, and they are read back after the round, so an
// answer written into the wrong processor's registers shows. The load option
// names what the run does: "boot" (the default: every function from every
// processor, then the refused blocks), "exit" (ExitBootServices first, then
// the boot chain measured from the boot processor, as a legacy loader does
// once the boot-time TCG driver has made its last measurement) or "states"
// (every function once, for the start-up states where the interface is not
// open).
//
// Every request and answer goes to the caller's console port as one line of
// "word key=value ..." (numbers in hex, memory as hex bytes), together with the
// other processors' registers, the caller memory each call changed, the TCG
// log found through StatusCheck, the TPM's PCRs, what the firmware's own
// EFI_TCG_PROTOCOL reports and the memory-overwrite variable;
// vm/check_run.py reads it.
#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/hardware.h"
#include "firmware/tcg.h"
#include "tpm/tis.h"
#include "vm/console.h"
#include "vm/test_platform.h"

namespace {

constexpr UINT16 CallerConsolePort = 0xE9;
constexpr UINT8 TisAccessValid = 0x80;  // TPM_ACCESS: tpmRegValidSts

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
  UINT64 Rax;
  UINT64 Rbx;
  UINT64 Rcx;
  UINT64 Rdx;
  UINT64 Rsi;
  UINT64 Rdi;
};

constexpr UINTN MaximumCpus = 8;

// One call as a round of every processor.
struct ROUND {
  UINT32 Ready;  // processors spinning with their known registers
  UINT32 Done;   // the raiser is back from the SMI
  UINTN Raiser;
  REGISTERS In;
  REGISTERS Out[MaximumCpus];
  UINT64 Ticks;  // the raiser's SMI
};

struct CALLER {
  EFI_SYSTEM_TABLE *SystemTable;
  UINT8 SwSmiValue;
  UINT8 *Memory;  // the reserved caller memory
  UINTN MemorySize;
  UINT8 *Snapshot;  // its content before the current call, in the application's
                    // pool
  UINT32 SmramStart;
  UINTN Calls;
  EFI_PHYSICAL_ADDRESS RaiseStub;  // the raising code the calls use
  EFI_PHYSICAL_ADDRESS RaiseStubDx;
  bool RaiseThroughDx;  // the raising code's "out %al, %dx" form: DX is the port
  bool TpmAtTis;        // a TPM answers at the TIS (its access register valid)
  EFI_MP_SERVICES_PROTOCOL *Mp;  // null after ExitBootServices
  EFI_EVENT RoundDone;
  UINTN Cpus;
  UINTN Raiser;  // the processor that raises the next calls
  ROUND Round;
};

CALLER Caller;

// ---- the console ----

VOID Put(const char *Text) { ConsolePut(CallerConsolePort, Text); }

VOID PutField(const char *Key, UINT64 Value) { ConsolePutField(CallerConsolePort, Key, Value); }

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
  PutField("rax", Registers.Rax);
  PutField("rbx", Registers.Rbx);
  PutField("rcx", Registers.Rcx);
  PutField("rdx", Registers.Rdx);
  PutField("rsi", Registers.Rsi);
  PutField("rdi", Registers.Rdi);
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

UINT64 ReadTimeStamp() {
  UINT32 Low = 0;
  UINT32 High = 0;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<UINT64>(High) << 32) | Low;
}

// The raiser's registers go in whole; the board's raising code marks the
// processor in the raise mailbox, writes AL to the control port and returns.
// Ticks receives the time stamp counter's ticks from the raise to the return.
REGISTERS RaiseSwSmi(const REGISTERS &In, UINT64 *Ticks) {
  REGISTERS Out = In;
  const EFI_PHYSICAL_ADDRESS Stub = Caller.RaiseThroughDx ? Caller.RaiseStubDx : Caller.RaiseStub;
  const UINT64 Started = ReadTimeStamp();
  __asm__ __volatile__("call *%[Stub]"
                       : "+a"(Out.Rax), "+b"(Out.Rbx), "+c"(Out.Rcx), "+d"(Out.Rdx), "+S"(Out.Rsi), "+D"(Out.Rdi)
                       : [Stub] "r"(Stub)
                       : "memory", "cc", "r8", "r9");
  *Ticks = ReadTimeStamp() - Started;
  return Out;
}

// What a processor that does not raise holds in its registers meanwhile.
UINT64 SpinnerValue(UINTN Cpu, UINTN Register) {
  return 0x5E5E000000000000ULL | (static_cast<UINT64>(Cpu) << 40) | (static_cast<UINT64>(Register) << 32) |
         0x0BAD0000U | (Cpu << 8) | Register;
}

REGISTERS SpinnerRegisters(UINTN Cpu) {
  return {SpinnerValue(Cpu, 0), SpinnerValue(Cpu, 1), SpinnerValue(Cpu, 2),
          SpinnerValue(Cpu, 3), SpinnerValue(Cpu, 4), SpinnerValue(Cpu, 5)};
}

// Holds the spinner's values in the six registers until the raiser is done;
// the loop itself uses none of them.
REGISTERS Spin(UINTN Cpu) {
  REGISTERS Held = SpinnerRegisters(Cpu);
  __asm__ __volatile__(
      "lock incl (%[Ready])\n"
      "1:\n\tpause\n\tcmpl $0, (%[Done])\n\tje 1b"
      : "+a"(Held.Rax), "+b"(Held.Rbx), "+c"(Held.Rcx), "+d"(Held.Rdx), "+S"(Held.Rsi), "+D"(Held.Rdi)
      : [Ready] "r"(&Caller.Round.Ready), [Done] "r"(&Caller.Round.Done)
      : "memory", "cc");
  return Held;
}

VOID EFIAPI RoundProcedure(VOID * /*Argument*/) {
  UINTN Me = 0;
  if (Caller.Mp != nullptr) {
    Caller.Mp->WhoAmI(Caller.Mp, &Me);
  }
  if (Me >= MaximumCpus) {
    return;
  }
  ROUND &Round = Caller.Round;
  if (Me != Round.Raiser) {
    Round.Out[Me] = Spin(Me);
    return;
  }
  while (__atomic_load_n(&Round.Ready, __ATOMIC_SEQ_CST) != Caller.Cpus - 1) {
    CpuPause();
  }
  Round.Out[Me] = RaiseSwSmi(Round.In, &Round.Ticks);
  __atomic_store_n(&Round.Done, 1, __ATOMIC_SEQ_CST);
}

// Raises the SMI from Caller.Raiser with every other processor spinning.
REGISTERS RaiseInRound(const REGISTERS &In) {
  ROUND &Round = Caller.Round;
  SetMem(&Round, sizeof(Round), 0);
  Round.Raiser = Caller.Raiser;
  Round.In = In;
  if (Caller.Mp == nullptr || Caller.Cpus < 2) {
    return RaiseSwSmi(In, &Round.Ticks);
  }
  if (EFI_ERROR(Caller.Mp->StartupAllAPs(Caller.Mp, RoundProcedure, FALSE, Caller.RoundDone, 0, nullptr, nullptr))) {
    Put("round-failed\n");
    return In;
  }
  RoundProcedure(nullptr);
  const auto CheckEvent = reinterpret_cast<EFI_CHECK_EVENT>(Caller.SystemTable->BootServices->CheckEvent);
  while (CheckEvent(Caller.RoundDone) != EFI_SUCCESS) {
    CpuPause();
  }
  return Round.Out[Round.Raiser];
}

// Upper halves the raiser's registers carry into every call: the interface is
// 32 bits wide, so they must come back as they went.
constexpr UINT64 UpperHalf = 0x7E57000000000000ULL;

// The registers of a request: AH the function, AL the SMI value, a mark in
// every upper half (Tag tells calls apart), DX the port when the raise goes
// through DX.
REGISTERS Request(UINT8 Function, REGISTERS In, UINT64 Tag) {
  In.Rax = (In.Rax & 0xFFFF0000U) | (static_cast<UINT32>(Function) << 8) | Caller.SwSmiValue;
  UINT64 *Registers[] = {&In.Rax, &In.Rbx, &In.Rcx, &In.Rdx, &In.Rsi, &In.Rdi};
  for (UINTN Index = 0; Index < 6; Index++) {
    *Registers[Index] |= UpperHalf | (Tag << 40) | (static_cast<UINT64>(Index + 1) << 32);
  }
  if (Caller.RaiseThroughDx) {
    In.Rdx = (In.Rdx & ~UINT64{0xFFFF}) | ApmControlPort;
  }
  return In;
}

VOID PutRequest(UINTN Number, const char *Name, UINT8 Function, UINTN Cpu, const REGISTERS &In) {
  Put("request");
  PutField("call", Number);
  Put(" name=");
  Put(Name);
  PutField("ah", Function);
  PutField("cpu", Cpu);
  PutRegisters(In);
  Put("\n");
}

VOID PutAnswer(UINTN Number, const REGISTERS &Out, UINT64 Ticks) {
  Put("answer");
  PutField("call", Number);
  PutRegisters(Out);
  PutField("ticks", Ticks);
  Put("\n");
}

VOID PutTisRegisters();

// One call: the request, the answer, every other processor's registers, the
// caller memory it changed and the TIS registers it left.
REGISTERS Call(const char *Name, UINT8 Function, REGISTERS In) {
  const UINTN Number = ++Caller.Calls;
  In = Request(Function, In, 0);
  PutRequest(Number, Name, Function, Caller.Raiser, In);
  CopyMem(Caller.Snapshot, Caller.Memory, Caller.MemorySize);
  const REGISTERS Out = RaiseInRound(In);
  PutAnswer(Number, Out, Caller.Round.Ticks);
  if (Caller.Mp != nullptr) {
    for (UINTN Cpu = 0; Cpu < Caller.Cpus && Cpu < MaximumCpus; Cpu++) {
      if (Cpu == Caller.Raiser) {
        continue;
      }
      Put("other");
      PutField("call", Number);
      PutField("cpu", Cpu);
      Put(" held");
      PutRegisters(SpinnerRegisters(Cpu));
      Put("\n");
      Put("other-after");
      PutField("call", Number);
      PutField("cpu", Cpu);
      PutRegisters(Caller.Round.Out[Cpu]);
      Put("\n");
    }
  }
  PutChangedRanges(Number);
  if (Caller.TpmAtTis) {
    PutTisRegisters();
  }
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
VOID BuildMeasureBlock(UINT8 *Block, UINT32 Data, UINT32 DataLength, UINT32 PcrIndex, UINT32 EventType, UINT32 Event,
                       UINT32 EventLength) {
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

// TPM_PCRRead of one PCR, as the caller sends it past the driver.
constexpr UINT32 PcrReadSize = 14;
VOID BuildPcrRead(UINT8 (&Command)[PcrReadSize], UINT32 Pcr) {
  StoreBig16(Command, TpmTagRquCommand);
  StoreBig32(Command + 2, PcrReadSize);
  StoreBig32(Command + 6, TpmOrdPcrRead);
  StoreBig32(Command + 10, Pcr);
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
  // Data outside caller memory (SMRAM, for the refused call) is not the
  // caller's to read.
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
  const REGISTERS Out = Call(Name, MemoryOverwriteRequest, Blocks(InputBlock, 0));
  PutBlock("ipb", Block, 5);
  return Out;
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
  const UINT32 Esi = static_cast<UINT32>(Status.Rsi);
  const UINT32 Edi = static_cast<UINT32>(Status.Rdi);
  if (Esi == 0 || Edi < Esi) {
    Put("log-missing\n");
    return;
  }
  const UINT8 *Start = static_cast<const UINT8 *>(PhysicalToPointer(Esi));
  const UINT8 *Last = static_cast<const UINT8 *>(PhysicalToPointer(Edi));
  const UINTN Length = static_cast<UINTN>(Last - Start) + sizeof(TCG_PCR_EVENT_HDR) +
                       ReadUnaligned32(Last + offsetof(TCG_PCR_EVENT_HDR, EventSize));
  constexpr UINTN LineBytes = 64;
  for (UINTN Offset = 0; Offset < Length; Offset += LineBytes) {
    Put("log");
    PutField("address", Esi + Offset);
    PutBytes("bytes", Start + Offset, Length - Offset < LineBytes ? Length - Offset : LineBytes);
    Put("\n");
  }
}

// The TPM's TIS registers of locality 0 as the firmware left them, read
// without side effects (not the FIFO): what the simulated TPM has to show.
VOID PutTisRegisters() {
  Put("tis");
  PutField("call", Caller.Calls);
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

constexpr UINT32 PcieWindow = 0xE0000000;

VOID PutConfigurationSpace(const char *Kind) {
  UINT8 Bytes[SHA1_DIGEST_SIZE];
  for (UINTN Offset = 0; Offset < sizeof(Bytes); Offset += 4) {
    const UINT32 Value = MmioRead32(PcieWindow + Offset);
    CopyMem(Bytes + Offset, &Value, sizeof(Value));
  }
  Put(Kind);
  PutField("call", Caller.Calls);
  PutBytes("bytes", Bytes, sizeof(Bytes));
  Put("\n");
}

// What the firmware's own TCG driver reports: its StatusCheck, and every PCR
// read through its own pass-through.
VOID PutFirmwareTcg(bool ReadPcrs) {
  EFI_TCG_PROTOCOL *Tcg = nullptr;
  const EFI_STATUS Found =
      Caller.SystemTable->BootServices->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Tcg));
  if (EFI_ERROR(Found)) {
    Put("firmware-tcg");
    PutField("call", Caller.Calls);
    PutField("status", Found);
    Put("\n");
    return;
  }
  TCG_EFI_BOOT_SERVICE_CAPABILITY Capability = {};
  Capability.Size = sizeof(Capability);
  UINT32 Features = 0;
  EFI_PHYSICAL_ADDRESS Location = 0;
  EFI_PHYSICAL_ADDRESS Last = 0;
  const EFI_STATUS Status = Tcg->StatusCheck(Tcg, &Capability, &Features, &Location, &Last);
  Put("firmware-tcg");
  PutField("call", Caller.Calls);
  PutField("status", Status);
  PutBytes("capability", reinterpret_cast<const UINT8 *>(&Capability), sizeof(Capability));
  PutField("location", Location);
  PutField("last", Last);
  Put("\n");
  if (!ReadPcrs) {
    return;
  }
  const auto PassThrough = reinterpret_cast<EFI_TCG_PASS_THROUGH_TO_TPM>(Tcg->PassThroughToTpm);
  for (UINT32 Pcr = 0; Pcr < PcrCount; Pcr++) {
    UINT8 Command[PcrReadSize];
    BuildPcrRead(Command, Pcr);
    UINT8 Response[30] = {};
    const EFI_STATUS ReadStatus = PassThrough(Tcg, sizeof(Command), Command, sizeof(Response), Response);
    Put("firmware-pcr");
    PutField("index", Pcr);
    PutField("status", ReadStatus);
    PutBytes("response", Response, sizeof(Response));
    Put("\n");
  }
}

// ---- the run ----

// The current memory map in a pool of its own, or null.
EFI_MEMORY_DESCRIPTOR *TakeMemoryMap(UINTN *MapSize, UINTN *MapKey, UINTN *DescriptorSize) {
  EFI_BOOT_SERVICES *BootServices = Caller.SystemTable->BootServices;
  UINT32 Version = 0;
  *MapSize = 0;
  BootServices->GetMemoryMap(MapSize, nullptr, MapKey, DescriptorSize, &Version);
  *MapSize += 16 * *DescriptorSize;
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiLoaderData, *MapSize, reinterpret_cast<VOID **>(&Map)))) {
    return nullptr;
  }
  if (EFI_ERROR(BootServices->GetMemoryMap(MapSize, Map, MapKey, DescriptorSize, &Version))) {
    BootServices->FreePool(Map);
    return nullptr;
  }
  return Map;
}

// The memory-map entry that ends right below SMRAM: whether a caller block
// could reach SMRAM from memory the locked driver accepts.
VOID PutMemoryBelow(UINT64 SmramStart) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  auto *Map = reinterpret_cast<UINT8 *>(TakeMemoryMap(&MapSize, &MapKey, &DescriptorSize));
  if (Map == nullptr) {
    return;
  }
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
    if (Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE == SmramStart) {
      Put("below-smram");
      PutField("type", Descriptor->Type);
      PutField("start", Descriptor->PhysicalStart);
      PutField("pages", Descriptor->NumberOfPages);
      Put("\n");
    }
  }
  Caller.SystemTable->BootServices->FreePool(Map);
}

EFI_STATUS FindPlatform() {
  EFI_BOOT_SERVICES *BootServices = Caller.SystemTable->BootServices;
  EFI_SMM_ACCESS2_PROTOCOL *SmmAccess = nullptr;
  RETURN_ON_ERROR(
      BootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SmmAccess)));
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
  RETURN_ON_ERROR(
      BootServices->LocateProtocol(&gTcgLegacySwSmiProtocolGuid, nullptr, reinterpret_cast<VOID **>(&SwSmiValue)));
  RETURN_ON_ERROR(
      BootServices->LocateProtocol(&gVmCallerMemoryProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Memory)));
  Caller.SwSmiValue = *SwSmiValue;
  Caller.RaiseStub = Memory->RaiseStub;
  Caller.RaiseStubDx = Memory->RaiseStubDx;
  Caller.Cpus = 1;
  if (!EFI_ERROR(
          BootServices->LocateProtocol(&gEfiMpServiceProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Caller.Mp)))) {
    UINTN Enabled = 0;
    const auto CreateEvent = reinterpret_cast<EFI_CREATE_EVENT>(BootServices->CreateEvent);
    if (EFI_ERROR(Caller.Mp->GetNumberOfProcessors(Caller.Mp, &Caller.Cpus, &Enabled)) || Caller.Cpus > MaximumCpus ||
        EFI_ERROR(CreateEvent(0, 0, nullptr, nullptr, &Caller.RoundDone))) {
      return EFI_UNSUPPORTED;
    }
  }
  Caller.Memory = static_cast<UINT8 *>(PhysicalToPointer(Memory->Base));
  Caller.MemorySize = Memory->Size;
  RETURN_ON_ERROR(
      BootServices->AllocatePool(EfiBootServicesData, Caller.MemorySize, reinterpret_cast<VOID **>(&Caller.Snapshot)));
  Caller.SmramStart = static_cast<UINT32>(SmramStart);
  const UINT8 Access = MmioRead8(TPM_TIS_BASE);
  Caller.TpmAtTis = (Access & TisAccessValid) != 0 && Access != 0xFF;
  PutMemoryBelow(SmramStart);
  Put("platform");
  PutField("swsmi", Caller.SwSmiValue);
  PutField("memory", Memory->Base);
  PutField("memory_size", Memory->Size);
  PutField("smram_start", Caller.SmramStart);
  PutField("cpus", Caller.Cpus);
  PutField("raise_stub", Caller.RaiseStub);
  Put("\n");
  SetMem(Caller.Memory, Caller.MemorySize, Sentinel);
  return EFI_SUCCESS;
}

VOID MeasureAndPassThrough() {
  const UINT32 Ipb = AddressOf(At(InputBlockOffset));
  const UINT32 Opb = AddressOf(At(OutputBlockOffset));
  Call("status-check", StatusCheck, {0, 0, 0xC0DE0000U, 0, 0, 0});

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

  // CompactHashLogExtendEvent takes the PCR in EDX, which a raise through DX
  // gives to the port.
  if (!Caller.RaiseThroughDx) {
    ClearBlocks();
    const UINT32 CompactLength = static_cast<UINT32>(PutText(DataOffset, "data of CompactHashLogExtendEvent"));
    Call("compact-hash-log-extend-event", CompactHashLogExtendEvent,
         {0, 0xDEADBEEF, CompactLength, MeasuredPcr, CompactInformativeValue, AddressOf(At(DataOffset))});
    PutBlock("data", At(DataOffset), CompactLength);
  }

  // Read first too: the byte written must not be what the variable already
  // held.
  PutMemoryOverwriteVariable("mor-before");
  CallMemoryOverwriteRequest("memory-overwrite-request", Ipb, Caller.Raiser % 2 == 0 ? 0x01 : 0x00);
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

  // A digest buffer in the PCI Express configuration window (bus 0, device
  // 0): device registers, not caller memory, whatever the memory map says.
  ClearBlocks();
  PutText(DataOffset, "data");
  Store16(At(InputBlockOffset), 16);
  Store32(At(InputBlockOffset + 4), AddressOf(At(DataOffset)));
  Store32(At(InputBlockOffset + 8), 4);
  Store32(At(InputBlockOffset + 12), TpmAlgSha);
  PutConfigurationSpace("config-before");
  Call("refused-hash-all-digest-in-pcie-window", HashAll, Blocks(Ipb, PcieWindow));
  PutConfigurationSpace("config-after");

  UINT8 *Pool = nullptr;
  if (!EFI_ERROR(
          Caller.SystemTable->BootServices->AllocatePool(EfiBootServicesData, 64, reinterpret_cast<VOID **>(&Pool)))) {
    ClearBlocks();
    PutText(DataOffset, "data");
    Store16(Pool, 16);
    Store32(Pool + 4, AddressOf(At(DataOffset)));
    Store32(Pool + 8, 4);
    Store32(Pool + 12, TpmAlgSha);
    Call("refused-hash-all-ipb-in-application-pool", HashAll, Blocks(AddressOf(Pool), AddressOf(At(DigestOffset))));
  }
}

// ---- the TPM straight through its TIS ----

constexpr UINTN TisPolls = 200000;

bool TisWait(UINT8 Mask) {
  for (UINTN Poll = 0; Poll < TisPolls; Poll++) {
    if ((MmioRead8(TPM_TIS_BASE + TPM_STS) & Mask) == Mask) {
      return true;
    }
    CpuPause();
  }
  return false;
}

// One TPM command through locality 0's FIFO, which the driver leaves idle
// between its calls; the TPM is left ready for the next command. The
// response's length, or 0.
UINTN TisExchange(const UINT8 *Command, UINTN Length, UINT8 *Response, UINTN Room) {
  MmioWrite8(TPM_TIS_BASE + TPM_STS, TPM_STS_COMMAND_READY);
  if (!TisWait(TPM_STS_COMMAND_READY)) {
    return 0;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    MmioWrite8(TPM_TIS_BASE + TPM_DATA_FIFO, Command[Index]);
  }
  MmioWrite8(TPM_TIS_BASE + TPM_STS, TPM_STS_GO);
  UINTN Got = 0;
  if (TisWait(TPM_STS_VALID | TPM_STS_DATA_AVAIL)) {
    while (Got < Room && (MmioRead8(TPM_TIS_BASE + TPM_STS) & TPM_STS_DATA_AVAIL) != 0) {
      Response[Got++] = MmioRead8(TPM_TIS_BASE + TPM_DATA_FIFO);
    }
  }
  MmioWrite8(TPM_TIS_BASE + TPM_STS, TPM_STS_COMMAND_READY);
  return Got;
}

// Every PCR read by the caller itself, past the driver, when a TPM answers
// at the TIS.
VOID PutPcrsFromTis() {
  if (!Caller.TpmAtTis) {
    return;
  }
  for (UINT32 Pcr = 0; Pcr < PcrCount; Pcr++) {
    UINT8 Command[PcrReadSize];
    BuildPcrRead(Command, Pcr);
    UINT8 Response[64] = {};
    const UINTN Length = TisExchange(Command, sizeof(Command), Response, sizeof(Response));
    Put("tis-pcr");
    PutField("call", Caller.Calls);
    PutField("index", Pcr);
    PutBytes("response", Response, Length);
    Put("\n");
  }
  PutTisRegisters();
}

// Every PCR through the driver (and, FromTis, straight from the TIS), then
// the log.
VOID ReadBack(bool FromTis = true) {
  for (UINT32 Pcr = 0; Pcr < PcrCount; Pcr++) {
    CallPcrRead("pass-through-pcr-read-all", Pcr);
  }
  if (FromTis) {
    PutPcrsFromTis();
  }
  const REGISTERS Status = Call("status-check-for-log", StatusCheck, {});
  PutLog(Status);
}

// The StatusCheck answer after the shutdown: the log's start and last record.
REGISTERS ShutDown() {
  Call("shutdown-pre-boot-interface", ShutdownPreBootInterface, {});
  const REGISTERS Status = Call("status-check-after-shutdown", StatusCheck, {0, 0, 0xC0DE0000U, 0, 0, 0});
  CallHashLogExtendEvent("hash-log-extend-event-after-shutdown", AddressOf(At(InputBlockOffset)));
  Call("shutdown-pre-boot-interface-again", ShutdownPreBootInterface, {});
  return Status;
}

// The bytes of a device path up to its end node.
UINTN DevicePathBytes(const UINT8 *Path) {
  UINTN Length = 0;
  while (Path[Length] != EndDevicePathType) {
    Length += Path[Length + 2] | (Path[Length + 3] << 8);
  }
  return Length;
}

// The boot-time TCG driver measures every image loaded while boot services
// run and writes its record at the end of the log as it knows it, which does
// not include what the SMM driver appended: loading this very image again
// shows where the record goes. Then the log area is dumped again, as far as
// the first dump went and a page beyond.
VOID LoadImageAfterCalls(EFI_HANDLE ImageHandle, const REGISTERS &Status) {
  EFI_BOOT_SERVICES *BootServices = Caller.SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  const UINT8 *Device = nullptr;
  UINT8 *Path = nullptr;
  if (EFI_ERROR(
          BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Image))) ||
      EFI_ERROR(BootServices->HandleProtocol(Image->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                             reinterpret_cast<VOID **>(const_cast<UINT8 **>(&Device))))) {
    Put("caller image-path-missing\n");
    return;
  }
  const auto *File = static_cast<const UINT8 *>(Image->FilePath);
  const UINTN DeviceLength = DevicePathBytes(Device);
  const UINTN FileLength = DevicePathBytes(File) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, DeviceLength + FileLength,
                                           reinterpret_cast<VOID **>(&Path)))) {
    return;
  }
  CopyMem(Path, Device, DeviceLength);
  CopyMem(Path + DeviceLength, File, FileLength);
  EFI_HANDLE Loaded = nullptr;
  const EFI_STATUS LoadStatus =
      reinterpret_cast<EFI_LOAD_IMAGE>(BootServices->LoadImage)(FALSE, ImageHandle, Path, nullptr, 0, &Loaded);
  Put("image-loaded");
  PutField("call", Caller.Calls);
  PutField("status", LoadStatus);
  Put("\n");
  if (!EFI_ERROR(LoadStatus)) {
    reinterpret_cast<EFI_UNLOAD_IMAGE>(BootServices->UnloadImage)(Loaded);
  }
  const UINT32 Esi = static_cast<UINT32>(Status.Rsi);
  const UINT32 Edi = static_cast<UINT32>(Status.Rdi);
  if (Esi == 0 || Edi < Esi) {
    return;
  }
  const UINTN Length = Edi - Esi + 4096;
  constexpr UINTN LineBytes = 64;
  for (UINTN Offset = 0; Offset < Length; Offset += LineBytes) {
    Put("log-after-load");
    PutField("address", Esi + Offset);
    PutBytes("bytes", static_cast<const UINT8 *>(PhysicalToPointer(Esi + Offset)), LineBytes);
    Put("\n");
  }
}

// HashLogExtendEvent of larger data (a pattern at LargeDataOffset), and one
// into PCR 24, which a TPM 1.2 of 24 PCRs refuses to extend.
constexpr UINTN LargeDataOffset = 0x10000;
constexpr UINT32 LargeDataLengths[] = {64, 4096, 65536};
constexpr UINT32 MissingPcr = 24;

REGISTERS CallMeasureData(const char *Name, UINT32 DataLength, UINT32 PcrIndex) {
  ClearBlocks();
  for (UINT32 Index = 0; Index < DataLength; Index++) {
    *At(LargeDataOffset + Index) = static_cast<UINT8>(Index * 7 + 3);
  }
  const UINT32 EventLength = BuildEvent(At(EventOffset), PcrIndex, EvIpl, "HashLogExtendEvent of pattern data");
  BuildMeasureBlock(At(InputBlockOffset), AddressOf(At(LargeDataOffset)), DataLength, PcrIndex, 0,
                    AddressOf(At(EventOffset)), EventLength);
  const REGISTERS Out = Call(Name, HashLogExtendEvent,
                             Blocks(AddressOf(At(InputBlockOffset)), AddressOf(At(OutputBlockOffset))));
  PutBlock("ipb", At(InputBlockOffset), 28);
  PutBlock("event", At(EventOffset), EventLength);
  PutBlock("opb", At(OutputBlockOffset), 28);
  return Out;
}

// The time stamp counter's rate, for the cost of an SMI in time.
VOID PutTimeStampRate() {
  const auto Stall = reinterpret_cast<EFI_STALL>(Caller.SystemTable->BootServices->Stall);
  const UINT64 Started = ReadTimeStamp();
  Stall(100000);
  Put("tsc");
  PutField("ticks_per_ms", (ReadTimeStamp() - Started) / 100);
  Put("\n");
}

VOID LargeAndRefusedMeasurements() {
  PutTimeStampRate();
  for (UINTN Round = 0; Round < 3; Round++) {
    for (const UINT32 Length : LargeDataLengths) {
      CallMeasureData("hash-log-extend-event-pattern", Length, MeasuredPcr);
    }
  }
  CallMeasureData("refused-hash-log-extend-event-pcr-24", 64, MissingPcr);
  for (UINTN Round = 0; Round < 8; Round++) {
    Call("status-check-cost", StatusCheck, {});
  }
}

// Reads through the driver of device memory: data in the PCI Express window
// and in the TPM's own registers, each refused.
VOID RefusedDeviceReads() {
  const UINT32 Devices[] = {PcieWindow, PcieWindow + 0xF8000, static_cast<UINT32>(TPM_TIS_BASE)};
  for (const UINT32 Device : Devices) {
    CallHashAll("refused-hash-all-data-in-device-memory", Device, 64);
  }
}

// ---- the SMRAM at the default SMBASE ----

// q35 keeps SMRAM at 0x30000 to 0x4FFFF besides TSEG. What the firmware says
// of that range where the driver could read it: the HOB list (resource and
// allocation HOBs over it, and every SMRAM descriptor of an SMRAM HOB), the
// memory map and the GCD map; then a HashAll with its digest at 0x30100 and
// one over what that wrote.
constexpr UINT64 DefaultSmbase = 0x30000;
constexpr UINT64 DefaultSmbaseSize = 0x20000;
constexpr UINT32 DefaultSmbaseDigest = 0x30100;

// 6DADF1D1-D4CC-4910-BB6E-82B1FD80FF3D: EFI_SMRAM_HOB_DESCRIPTOR_BLOCK
constexpr EFI_GUID SmramHobGuid = {0x6DADF1D1, 0xD4CC, 0x4910, {0xBB, 0x6E, 0x82, 0xB1, 0xFD, 0x80, 0xFF, 0x3D}};
// AF9FFD67-EC10-488A-9DFC-6CBF5EE22C2E: the firmware's own HOB of one
// EFI_SMRAM_DESCRIPTOR (its S3 resume area), not a record of the standards
constexpr EFI_GUID AcpiVariableHobGuid = {0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};

bool SameGuid(const VOID *A, const EFI_GUID &B) {
  const auto *Left = static_cast<const UINT8 *>(A);
  const auto *Right = reinterpret_cast<const UINT8 *>(&B);
  for (UINTN Index = 0; Index < sizeof(B); Index++) {
    if (Left[Index] != Right[Index]) {
      return false;
    }
  }
  return true;
}

bool OverlapsSmbase(UINT64 Start, UINT64 Length) {
  return Start < DefaultSmbase + DefaultSmbaseSize && DefaultSmbase < Start + Length;
}

VOID PutSmramDescriptor(const char *Source, const UINT8 *Descriptor) {
  EFI_SMRAM_DESCRIPTOR Smram;
  CopyMem(&Smram, Descriptor, sizeof(Smram));
  Put("smram-record");
  Put(" source=");
  Put(Source);
  PutField("start", Smram.CpuStart);
  PutField("size", Smram.PhysicalSize);
  PutField("state", Smram.RegionState);
  Put("\n");
}

VOID PutSmbaseHobs() {
  const EFI_SYSTEM_TABLE *System = Caller.SystemTable;
  const UINT8 *Hob = nullptr;
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; Index++) {
    if (SameGuid(&System->ConfigurationTable[Index].VendorGuid, gEfiHobListGuid)) {
      Hob = static_cast<const UINT8 *>(System->ConfigurationTable[Index].VendorTable);
    }
  }
  UINTN Hobs = 0;
  while (Hob != nullptr && ReadUnaligned16(Hob) != 0xFFFF && ReadUnaligned16(Hob + 2) >= 8) {
    const UINT16 Type = ReadUnaligned16(Hob);
    Hobs++;
    if (Type == 3 && OverlapsSmbase(ReadUnaligned64(Hob + 32), ReadUnaligned64(Hob + 40))) {
      Put("smbase-hob kind=resource");
      PutField("resource_type", ReadUnaligned32(Hob + 24));
      PutField("start", ReadUnaligned64(Hob + 32));
      PutField("length", ReadUnaligned64(Hob + 40));
      Put("\n");
    } else if (Type == 2 && OverlapsSmbase(ReadUnaligned64(Hob + 24), ReadUnaligned64(Hob + 32))) {
      Put("smbase-hob kind=allocation");
      PutField("memory_type", ReadUnaligned32(Hob + 40));
      PutField("start", ReadUnaligned64(Hob + 24));
      PutField("length", ReadUnaligned64(Hob + 32));
      Put("\n");
    } else if (Type == 4 && SameGuid(Hob + 8, SmramHobGuid)) {
      const UINT32 Count = ReadUnaligned32(Hob + 24);
      for (UINT32 Entry = 0; Entry < Count && 32 + (Entry + 1) * sizeof(EFI_SMRAM_DESCRIPTOR) <= ReadUnaligned16(Hob + 2);
           Entry++) {
        PutSmramDescriptor("smram-hob", Hob + 32 + Entry * sizeof(EFI_SMRAM_DESCRIPTOR));
      }
    } else if (Type == 4 && SameGuid(Hob + 8, AcpiVariableHobGuid)) {
      PutSmramDescriptor("acpi-variable-hob", Hob + 24);
    }
    Hob += ReadUnaligned16(Hob + 2);
  }
  Put("hob-list");
  PutField("hobs", Hobs);
  Put("\n");
}

VOID PutSmbaseMaps() {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  auto *Map = reinterpret_cast<UINT8 *>(TakeMemoryMap(&MapSize, &MapKey, &DescriptorSize));
  for (UINTN Offset = 0; Map != nullptr && Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
    if (OverlapsSmbase(Descriptor->PhysicalStart, Descriptor->NumberOfPages * EFI_PAGE_SIZE)) {
      Put("smbase-map");
      PutField("type", Descriptor->Type);
      PutField("start", Descriptor->PhysicalStart);
      PutField("pages", Descriptor->NumberOfPages);
      Put("\n");
    }
  }
  if (Map != nullptr) {
    Caller.SystemTable->BootServices->FreePool(Map);
  }
  const EFI_SYSTEM_TABLE *System = Caller.SystemTable;
  for (UINTN Index = 0; Index < System->NumberOfTableEntries; Index++) {
    if (!SameGuid(&System->ConfigurationTable[Index].VendorGuid, gEfiDxeServicesTableGuid)) {
      continue;
    }
    const auto *Dxe = static_cast<const DXE_SERVICES *>(System->ConfigurationTable[Index].VendorTable);
    UINTN Count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Space = nullptr;
    if (EFI_ERROR(Dxe->GetMemorySpaceMap(&Count, &Space))) {
      return;
    }
    for (UINTN Entry = 0; Entry < Count; Entry++) {
      if (OverlapsSmbase(Space[Entry].BaseAddress, Space[Entry].Length)) {
        Put("smbase-gcd");
        PutField("type", Space[Entry].GcdMemoryType);
        PutField("start", Space[Entry].BaseAddress);
        PutField("length", Space[Entry].Length);
        PutField("capabilities", Space[Entry].Capabilities);
        Put("\n");
      }
    }
    Caller.SystemTable->BootServices->FreePool(Space);
  }
}

VOID DefaultSmbaseCalls() {
  PutSmbaseHobs();
  PutSmbaseMaps();
  ClearBlocks();
  const UINT32 Length = static_cast<UINT32>(PutText(DataOffset, "data hashed into the default SMBASE"));
  UINT8 *Block = At(InputBlockOffset);
  Store16(Block, 16);
  Store16(Block + 2, 0);
  Store32(Block + 4, AddressOf(At(DataOffset)));
  Store32(Block + 8, Length);
  Store32(Block + 12, TpmAlgSha);
  Call("smbase-hash-all-digest-at-0x30100", HashAll, Blocks(AddressOf(Block), DefaultSmbaseDigest));
  PutBlock("data", At(DataOffset), Length);
  // Outside SMM the closed range reads as nothing the driver wrote.
  UINT8 Outside[SHA1_DIGEST_SIZE];
  for (UINTN Index = 0; Index < sizeof(Outside); Index++) {
    Outside[Index] = MmioRead8(DefaultSmbaseDigest + Index);
  }
  PutBlock("outside-smm", Outside, sizeof(Outside));
  ClearBlocks();
  Store16(Block, 16);
  Store16(Block + 2, 0);
  Store32(Block + 4, DefaultSmbaseDigest);
  Store32(Block + 8, SHA1_DIGEST_SIZE);
  Store32(Block + 12, TpmAlgSha);
  Call("smbase-hash-all-data-at-0x30100", HashAll, Blocks(AddressOf(Block), AddressOf(At(DigestOffset))));
  PutBlock("digest", At(DigestOffset), SHA1_DIGEST_SIZE);
}

// A raise past the raising code, straight from the application: nothing marks
// the processor, so the dispatcher serves nobody and logs the SMI as
// unattributed; the registers come back as they went.
VOID UnattributedRaise() {
  const UINTN Number = ++Caller.Calls;
  REGISTERS Out = Request(StatusCheck, {}, 0);
  Out.Rdx = Out.Rdx & ~UINT64{0xFFFF};
  PutRequest(Number, "unattributed-raise", StatusCheck, 0, Out);
  __asm__ __volatile__("outb %%al, $0xb2\n\tjmp 1f\n1:"
                       : "+a"(Out.Rax), "+b"(Out.Rbx), "+c"(Out.Rcx), "+d"(Out.Rdx), "+S"(Out.Rsi), "+D"(Out.Rdi)
                       :
                       : "memory", "cc");
  PutAnswer(Number, Out, 0);
  if (Caller.TpmAtTis) {
    PutTisRegisters();
  }
}

// ---- processors calling at once ----

// Calls each calling processor makes in a loop, and what it records.
constexpr UINTN LoopCalls = 100;
struct LOOP_CALL {
  REGISTERS In;
  REGISTERS Out;
  UINT64 Ticks;
};
struct LOOP {
  UINT32 Ready;     // calling processors at the start line
  UINT32 Go;        // set once all are there
  UINT32 Finished;  // calling processors done
  UINT32 Callers;
  UINT8 Function[MaximumCpus];  // what each processor calls; 0xFF: it does not
  LOOP_CALL *Results[MaximumCpus];
};
LOOP Loop;

VOID EFIAPI LoopProcedure(VOID * /*Argument*/) {
  UINTN Me = 0;
  Caller.Mp->WhoAmI(Caller.Mp, &Me);
  if (Me >= MaximumCpus || Loop.Function[Me] == 0xFF || Loop.Results[Me] == nullptr) {
    return;
  }
  __atomic_add_fetch(&Loop.Ready, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&Loop.Go, __ATOMIC_SEQ_CST) == 0) {
    CpuPause();
  }
  for (UINTN Index = 0; Index < LoopCalls; Index++) {
    LOOP_CALL &Result = Loop.Results[Me][Index];
    Result.In = Request(Loop.Function[Me], {0, Index, Me, Index, 0, Me}, (Me << 6) | (Index & 0x3F));
    Result.Out = RaiseSwSmi(Result.In, &Result.Ticks);
  }
  __atomic_add_fetch(&Loop.Finished, 1, __ATOMIC_SEQ_CST);
}

// The calling processors loop at once, released together; the boot processor
// meanwhile calls the runtime GetTime service in a loop (BusyInRuntime) or
// waits. Then every call is logged as made.
VOID LoopCallsAtOnce(const UINT8 *Functions, bool BusyInRuntime) {
  SetMem(&Loop, sizeof(Loop), 0);
  for (UINTN Cpu = 0; Cpu < MaximumCpus; Cpu++) {
    Loop.Function[Cpu] = Cpu < Caller.Cpus ? Functions[Cpu] : 0xFF;
    if (Loop.Function[Cpu] == 0xFF) {
      continue;
    }
    if (EFI_ERROR(Caller.SystemTable->BootServices->AllocatePool(EfiBootServicesData, LoopCalls * sizeof(LOOP_CALL),
                                                                reinterpret_cast<VOID **>(&Loop.Results[Cpu])))) {
      Put("loop-failed\n");
      return;
    }
    Loop.Callers++;
  }
  if (Caller.Mp == nullptr ||
      EFI_ERROR(Caller.Mp->StartupAllAPs(Caller.Mp, LoopProcedure, FALSE, Caller.RoundDone, 0, nullptr, nullptr))) {
    Put("loop-failed\n");
    return;
  }
  while (__atomic_load_n(&Loop.Ready, __ATOMIC_SEQ_CST) != Loop.Callers) {
    CpuPause();
  }
  __atomic_store_n(&Loop.Go, 1, __ATOMIC_SEQ_CST);
  auto *RuntimeServices = static_cast<EFI_RUNTIME_SERVICES *>(Caller.SystemTable->RuntimeServices);
  const auto GetTime = reinterpret_cast<EFI_GET_TIME>(RuntimeServices->GetTime);
  UINTN Times = 0;
  UINTN TimeFailures = 0;
  while (__atomic_load_n(&Loop.Finished, __ATOMIC_SEQ_CST) != Loop.Callers) {
    if (BusyInRuntime) {
      UINT8 Time[16];
      TimeFailures += EFI_ERROR(GetTime(Time, nullptr)) ? 1 : 0;
      Times++;
    } else {
      CpuPause();
    }
  }
  const auto CheckEvent = reinterpret_cast<EFI_CHECK_EVENT>(Caller.SystemTable->BootServices->CheckEvent);
  while (CheckEvent(Caller.RoundDone) != EFI_SUCCESS) {
    CpuPause();
  }
  Put("loop");
  PutField("callers", Loop.Callers);
  PutField("calls_each", LoopCalls);
  PutField("get_time_calls", Times);
  PutField("get_time_failures", TimeFailures);
  Put("\n");
  for (UINTN Cpu = 0; Cpu < MaximumCpus; Cpu++) {
    for (UINTN Index = 0; Loop.Results[Cpu] != nullptr && Index < LoopCalls; Index++) {
      const LOOP_CALL &Result = Loop.Results[Cpu][Index];
      const UINTN Number = ++Caller.Calls;
      PutRequest(Number, Loop.Function[Cpu] == StatusCheck ? "loop-status-check" : "loop-unknown-function",
                 Loop.Function[Cpu], Cpu, Result.In);
      PutAnswer(Number, Result.Out, Result.Ticks);
    }
  }
  PutTisRegisters();
}

// The host's word, CMOS byte 0x50, which it writes through QEMU's monitor:
// that it has read the board's layout (the caller waits for it before its
// calls, so QEMU is still there to be asked), or that swtpm is gone.
constexpr UINT8 HostFlagCmos = 0x50;
constexpr UINT8 HostFlagLayoutRead = 0xB0;
constexpr UINT8 HostFlagTpmStopped = 0x5A;
constexpr UINTN HostWaitMicroseconds = 60 * 1000 * 1000;

bool WaitForHost(UINT8 Word) {
  const auto Stall = reinterpret_cast<EFI_STALL>(Caller.SystemTable->BootServices->Stall);
  for (UINTN Waited = 0; Waited < HostWaitMicroseconds; Waited += 10000) {
    IoWrite8(0x70, HostFlagCmos);
    if (IoRead8(0x71) == Word) {
      return true;
    }
    Stall(10000);
  }
  return false;
}

// The TPM goes away mid-run: measured and read while it is there, then the
// same calls once the host has stopped swtpm.
VOID TpmStoppedCalls() {
  Call("status-check", StatusCheck, {0, 0, 0xC0DE0000U, 0, 0, 0});
  CallHashLogExtendEvent("hash-log-extend-event", AddressOf(At(InputBlockOffset)));
  CallPcrRead("pass-through-pcr-read", MeasuredPcr);
  Put("caller stop-swtpm\n");
  if (!WaitForHost(HostFlagTpmStopped)) {
    Put("caller host-silent\n");
    return;
  }
  CallHashLogExtendEvent("hash-log-extend-event-tpm-stopped", AddressOf(At(InputBlockOffset)));
  CallPcrRead("pass-through-pcr-read-tpm-stopped", MeasuredPcr);
  ClearBlocks();
  const UINT32 Length = static_cast<UINT32>(PutText(DataOffset, "data hashed by HashAll"));
  CallHashAll("hash-all", AddressOf(At(DataOffset)), Length);
  const REGISTERS Status = Call("status-check-tpm-stopped", StatusCheck, {0, 0, 0xC0DE0000U, 0, 0, 0});
  PutLog(Status);
}

// The run's name from the load options (the shell's command line).
bool OptionsName(EFI_HANDLE ImageHandle, const char *Word) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(Caller.SystemTable->BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                                 reinterpret_cast<VOID **>(&Image))) ||
      Image->LoadOptions == nullptr) {
    return false;
  }
  const auto *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
  const UINTN Length = Image->LoadOptionsSize / sizeof(CHAR16);
  for (UINTN Start = 0; Start < Length; Start++) {
    UINTN Index = 0;
    while (Word[Index] != '\0' && Start + Index < Length && Options[Start + Index] == Word[Index]) {
      Index++;
    }
    if (Word[Index] == '\0') {
      return true;
    }
  }
  return false;
}

// The memory map that ExitBootServices took.
UINT8 *ExitMap;
UINTN ExitMapSize;
UINTN ExitDescriptorSize;

bool Holds(UINT64 Start, UINT64 Length, const VOID *Pointer) {
  const auto Address = reinterpret_cast<UINTN>(Pointer);
  return Address >= Start && Address - Start < Length;
}

// The last page of the first region of a type below 4 GiB that holds none of
// the caller's own memory, or 0.
UINT32 PageOfType(UINT32 Type) {
  for (UINTN Offset = 0; ExitMap != nullptr && Offset + ExitDescriptorSize <= ExitMapSize; Offset += ExitDescriptorSize) {
    const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(ExitMap + Offset);
    const UINT64 Length = Descriptor->NumberOfPages * EFI_PAGE_SIZE;
    if (Descriptor->Type != Type || Length == 0 || Descriptor->PhysicalStart + Length > 0x100000000ULL ||
        Descriptor->PhysicalStart < 0x100000 || Holds(Descriptor->PhysicalStart, Length, Caller.Snapshot) ||
        Holds(Descriptor->PhysicalStart, Length, ExitMap) || Holds(Descriptor->PhysicalStart, Length, &Caller)) {
      continue;
    }
    return static_cast<UINT32>(Descriptor->PhysicalStart + Length - EFI_PAGE_SIZE);
  }
  return 0;
}

// An output block the driver must leave alone, as it was and as the call
// left it.
VOID PutRegion(const char *Kind, UINT32 Address) {
  Put(Kind);
  PutField("call", Caller.Calls);
  PutField("address", Address);
  PutBytes("bytes", static_cast<const UINT8 *>(PhysicalToPointer(Address)), 8);
  Put("\n");
}

// After ExitBootServices: blocks in what was boot-services code or data, and
// in conventional memory, all refused; an output block there gets no error
// header.
VOID RefusedAfterExit() {
  const UINT32 BootData = PageOfType(EfiBootServicesData);
  const UINT32 BootCode = PageOfType(EfiBootServicesCode);
  const UINT32 Conventional = PageOfType(EfiConventionalMemory);
  Put("exit-pages");
  PutField("boot_data", BootData);
  PutField("boot_code", BootCode);
  PutField("conventional", Conventional);
  Put("\n");
  if (BootData == 0 || BootCode == 0 || Conventional == 0) {
    return;
  }
  ClearBlocks();
  PutText(DataOffset, "data");
  UINT8 *Ipb = static_cast<UINT8 *>(PhysicalToPointer(BootData));
  Store16(Ipb, 16);
  Store16(Ipb + 2, 0);
  Store32(Ipb + 4, AddressOf(At(DataOffset)));
  Store32(Ipb + 8, 4);
  Store32(Ipb + 12, TpmAlgSha);
  Call("refused-after-exit-hash-all-ipb-in-boot-services-data", HashAll, Blocks(BootData, AddressOf(At(DigestOffset))));

  const UINT32 EventLength = BuildEvent(At(EventOffset), MeasuredPcr, EvIpl, "refused after ExitBootServices");
  BuildMeasureBlock(At(InputBlockOffset), AddressOf(At(DataOffset)), 4, MeasuredPcr, 0, AddressOf(At(EventOffset)),
                    EventLength);
  PutRegion("region-before", BootCode);
  Call("refused-after-exit-hash-log-extend-event-opb-in-boot-services-code", HashLogExtendEvent,
       Blocks(AddressOf(At(InputBlockOffset)), BootCode));
  PutRegion("region-after", BootCode);

  StoreBig32(TpmCommand(TpmOrdPcrRead, 14), MeasuredPcr);
  PutRegion("region-before", Conventional);
  CallPassThrough("refused-after-exit-pass-through-opb-in-conventional-memory", 14, 64,
                  AddressOf(At(InputBlockOffset)), Conventional);
  PutRegion("region-after", Conventional);

  ClearBlocks();
  CallHashAll("refused-after-exit-hash-all-data-in-conventional-memory", Conventional, 64);
}

EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle) {
  EFI_BOOT_SERVICES *BootServices = Caller.SystemTable->BootServices;
  const auto Exit = reinterpret_cast<EFI_EXIT_BOOT_SERVICES>(BootServices->ExitBootServices);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Attempt = 0; Attempt < 2; Attempt++) {
    UINTN MapSize = 0;
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    ExitMap = reinterpret_cast<UINT8 *>(TakeMemoryMap(&MapSize, &MapKey, &DescriptorSize));
    if (ExitMap == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    ExitMapSize = MapSize;
    ExitDescriptorSize = DescriptorSize;
    Status = Exit(ImageHandle, MapKey);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI LegacyCallerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  Caller.SystemTable = SystemTable;
  Put("caller begin\n");
  if (!WaitForHost(HostFlagLayoutRead)) {
    Put("caller host-silent\n");
  }
  const EFI_STATUS Status = FindPlatform();
  if (EFI_ERROR(Status)) {
    Put("caller platform-missing");
    PutField("status", Status);
    Put("\n");
    return Status;
  }
  PutTisRegisters();
  PutFirmwareTcg(false);
  if (OptionsName(ImageHandle, "exit")) {
    Put("caller exit-boot-services\n");
    const EFI_STATUS Exited = ExitBootServices(ImageHandle);
    if (EFI_ERROR(Exited)) {
      Put("caller exit-boot-services-failed");
      PutField("status", Exited);
      Put("\n");
      return Exited;
    }
    Caller.Mp = nullptr;  // boot services are gone; the other processors are the
                          // firmware's again
    MeasureAndPassThrough();
    RefusedAfterExit();
    PutTisRegisters();
    ReadBack();
    Put("caller end\n");
    for (;;) {
      CpuPause();  // nothing to return to
    }
  }
  if (OptionsName(ImageHandle, "out-dx")) {
    Caller.RaiseThroughDx = true;
    MeasureAndPassThrough();
    Caller.Raiser = Caller.Cpus - 1;
    MeasureAndPassThrough();
    Caller.Raiser = 0;
    ReadBack();
    UnattributedRaise();
    Put("caller end\n");
    return EFI_SUCCESS;
  }
  // Two application processors in a loop at once (one StatusCheck, one an
  // unknown function), or one while the boot processor is in a runtime
  // service.
  if (OptionsName(ImageHandle, "concurrent") || OptionsName(ImageHandle, "runtime")) {
    const bool Runtime = OptionsName(ImageHandle, "runtime");
    const UINT8 Functions[MaximumCpus] = {0xFF, StatusCheck, Runtime ? UINT8{0xFF} : UINT8{9}, 0xFF,
                                          0xFF, 0xFF,        0xFF,                              0xFF};
    Call("status-check", StatusCheck, {0, 0, 0xC0DE0000U, 0, 0, 0});
    LoopCallsAtOnce(Functions, Runtime);
    Put("caller end\n");
    return EFI_SUCCESS;
  }
  if (OptionsName(ImageHandle, "stop")) {
    TpmStoppedCalls();
    Put("caller end\n");
    return EFI_SUCCESS;
  }
  if (OptionsName(ImageHandle, "states")) {
    MeasureAndPassThrough();
    PutTisRegisters();
    ReadBack(false);
    ShutDown();
    Put("caller end\n");
    return EFI_SUCCESS;
  }
  for (Caller.Raiser = 0; Caller.Raiser < Caller.Cpus; Caller.Raiser++) {
    MeasureAndPassThrough();
  }
  Caller.Raiser = 0;
  RefusedCalls();
  RefusedDeviceReads();
  LargeAndRefusedMeasurements();
  DefaultSmbaseCalls();
  PutFirmwareTcg(true);
  ReadBack();
  Caller.Raiser = Caller.Cpus - 1;
  const REGISTERS LastStatus = ShutDown();
  Caller.Raiser = 0;
  LoadImageAfterCalls(ImageHandle, LastStatus);
  Put("caller end\n");
  return EFI_SUCCESS;
}
