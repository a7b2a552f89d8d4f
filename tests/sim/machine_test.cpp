// The simulated board itself: the SMI path, the save state and the reset of
// the driver's module state between machines.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware/handles.h"
#include "firmware/hardware.h"
#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/firmware/uefi_ids.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/smm_core.h"

namespace {

// What RecordingHandler saw on its latest SMI, kept in one file-wide object because the handler is
// a plain callback with no link to the fixture. The 99s are indexes no test here uses, so a
// handler that never ran cannot pass for one that ran on processor 0.
struct Seen {
  UINTN cpu_index = 99;
  unsigned executing_cpu = 99;
  uint8_t command = 0;
  int calls = 0;
};
Seen seen;

// Copies the SMI's details into `seen`, then answers through the save state: 0xC0DE0000 with the
// raising processor's index in the low bits, so processor 1 gets 0xC0DE0001.
EFI_STATUS EFIAPI RecordingHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *) {
  auto *context = static_cast<EFI_SMM_SW_CONTEXT *>(CommBuffer);
  seen.cpu_index = context->SwSmiCpuIndex;
  seen.command = context->CommandPort;
  // The processor running the handler is recorded apart from the one that raised the SMI, since
  // the two may differ.
  seen.executing_cpu = sim::Machine::Current().current_cpu;
  ++seen.calls;
  // Answer in the raising processor's saved EAX, the way the driver does.
  auto &smm = sim::Machine::Current().smm();
  const UINT32 answer = 0xC0DE0000u | static_cast<UINT32>(context->SwSmiCpuIndex);
  // Width 4 writes EAX alone, and the index must be the raising processor's, because that is whose
  // registers the caller reads afterwards.
  smm.cpu_protocol.protocol.WriteSaveState(&smm.cpu_protocol.protocol, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX,
                                           context->SwSmiCpuIndex, &answer);
  return EFI_SUCCESS;
}

class MachineTest : public ::testing::Test {
 protected:
  // `seen` outlives the fixture, so without this the call count of one test would leak into the
  // next.
  void SetUp() override { seen = {}; }
  // Registers the recorder and returns the value it ended up with. The context is both input and
  // output: Register may replace the requested value in it, so the result is read back from there.
  uintptr_t RegisterRecorder(uintptr_t value) {
    auto &dispatch = machine.smm().sw_dispatch.protocol;
    EFI_SMM_SW_REGISTER_CONTEXT context{value};
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(dispatch.Register(&dispatch, RecordingHandler, &context, &handle), EFI_SUCCESS);
    return context.SwSmiInputValue;
  }
  sim::Machine machine;
};

TEST_F(MachineTest, RegisterChoosesAFreeValueOrTheOneConfigured) {
  // All ones asks the dispatcher to pick a free value itself.
  const uintptr_t first = RegisterRecorder(~uintptr_t{0});
  const uintptr_t second = RegisterRecorder(~uintptr_t{0});
  EXPECT_NE(first, second);
  // From here the dispatcher's choice is dictated. 0x1A5 does not fit in one byte, so this also
  // shows that Register hands back a value wider than a command byte.
  machine.smm().assign_value = 0x1A5;
  EXPECT_EQ(RegisterRecorder(~uintptr_t{0}), 0x1A5u);
}

TEST_F(MachineTest, SmiRunsTheHandlerWithTheRaisingCpuAndReloadsItsRegisters) {
  const auto value = static_cast<uint8_t>(RegisterRecorder(~uintptr_t{0}));
  // Handler on processor 0 and caller on processor 1: code that confuses the two indexes would
  // answer in the wrong save state and fail below.
  machine.smm().executing_cpu = 0;  // the core runs handlers on the first processor
  // The upper half is distinctive so that the merge shows: EAX becomes 0xC0DE0001 while 0x11111111
  // stays above it.
  machine.cpus[1].registers.rax = 0x1111111122223333ull;
  machine.cpus[0].registers.rax = 0x4444;
  sim::LegacyCaller caller(machine, value, 1);
  const sim::LegacyRegisters out = caller.Call({.eax = 0x0100});
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.cpu_index, 1u);
  EXPECT_EQ(seen.executing_cpu, 0u);
  EXPECT_EQ(seen.command, value);
  EXPECT_EQ(out.eax, 0xC0DE0001u);
  EXPECT_EQ(machine.cpus[1].registers.rax, 0x11111111C0DE0001ull) << "a 4-byte write keeps the upper half";
  EXPECT_EQ(machine.cpus[0].registers.rax, 0x4444u);
}

TEST_F(MachineTest, OtherValuesAndUnregisteredHandlersAreNotEntered) {
  const auto value = static_cast<uint8_t>(RegisterRecorder(~uintptr_t{0}));
  // The neighbouring value has no handler; the cast lets 0xFF wrap to 0 and still be a command
  // byte.
  sim::LegacyCaller other(machine, static_cast<uint8_t>(value + 1));
  other.Call({});
  EXPECT_EQ(seen.calls, 0);
  // The SMI itself was raised and counted, so the zero handler calls come from the dispatch and
  // not from a call that never arrived.
  EXPECT_EQ(machine.smm().smi_count(), 1u);
}

TEST_F(MachineTest, SaveStateAccessChecksWidthCpuAndInjectedFaults) {
  auto &cpu = machine.smm().cpu_protocol.protocol;
  UINT32 value = 0;
  EXPECT_EQ(cpu.ReadSaveState(&cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &value), EFI_INVALID_PARAMETER)
      << "no save state outside SMM";
  // The count includes the call already made above, so "2" is the very next one. The injected
  // status also wins over the check for being in SMM.
  machine.smm().read_save_state_fault.FailOn(2, EFI_NOT_FOUND);
  EXPECT_EQ(cpu.ReadSaveState(&cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &value), EFI_NOT_FOUND);
  EXPECT_EQ(cpu.ReadSaveState(&cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &value), EFI_INVALID_PARAMETER)
      << "only the chosen call fails";
}

// The all-ones answer is as wide as the access: 0xFF for one byte, 0xFFFFFFFF for four. The trace
// must equal the expected list exactly, in order and with the values returned by reads, so
// building the machine may leave no accesses in it.
TEST_F(MachineTest, UnclaimedAddressesReadAllOnesAndEveryAccessIsTraced) {
  EXPECT_EQ(machine.bus.Read(sim::Space::Port, 0x80, 1), 0xFFu);
  EXPECT_EQ(machine.bus.Read(sim::Space::Mmio, 0xFED00000, 4), 0xFFFFFFFFu);
  machine.bus.Write(sim::Space::Port, 0x80, 1, 0x12);
  const std::vector<sim::Access> expected = {sim::PortRead(0x80, 1, 0xFF), sim::MmioRead(0xFED00000, 4, 0xFFFFFFFF),
                                             sim::PortWrite(0x80, 1, 0x12)};
  EXPECT_EQ(machine.trace.accesses, expected);
}

// The driver's globals outlive any one machine. They are dirtied under the first, which the inner
// block destroys, and must read as freshly loaded under the second; otherwise SmmCpu would still
// point into the destroyed machine.
TEST(MachineLifetime, EachMachineStartsWithTheDriverAsLoaded) {
  {
    sim::Machine machine;
    TcgServiceState.TcgAvailable = 1;
    TcgServiceState.TcpaTable.Lasa = 0x1234;
    SmmCpu = &machine.smm().cpu_protocol.protocol;
  }
  sim::Machine machine;
  EXPECT_EQ(TcgServiceState.TcgAvailable, 0);
  EXPECT_EQ(TcgServiceState.TcpaTable.Lasa, 0u);
  EXPECT_EQ(SmmCpu, nullptr);
}

TEST(MachineLifetime, RamIsMappedAtItsPhysicalAddressAndSmramIsNotTouchable) {
  sim::Machine machine;
  EXPECT_TRUE(machine.memory.IsMapped(sim::layout::kLowMemoryBase, 16));
  *reinterpret_cast<volatile uint8_t *>(sim::layout::kCallerReservedBase) = 0x5A;
  EXPECT_EQ(machine.memory.Bytes(sim::layout::kCallerReservedBase, 1)[0], 0x5A);
  // The store must kill the process, so it runs in a death test's child and leaves this one alive.
  EXPECT_DEATH(*reinterpret_cast<volatile uint8_t *>(sim::layout::kSmramBase + 0x100) = 1, "");
}

// A board moved away from the default: SMRAM, its pool, the log area and what
// the firmware reports follow the description, and nothing it leaves out is mapped.
TEST(MachineLifetime, TheBoardDescriptionIsAllThatIsMappedAndReported) {
  sim::MachineConfig config;
  sim::BoardDescription &board = config.board;
  board.memory = {
      {"RAM", 0x00100000, 0x01F00000, sim::uefi::kConventionalMemory},
      {"boot-services pool", 0x02000000, 0x02000000, sim::uefi::kBootServicesData},
      {"log reserved", 0x30000000, 0x00100000, sim::uefi::kReservedMemoryType},
      {"reserved below SMRAM", 0x3FF00000, 0x00100000, sim::uefi::kReservedMemoryType},
  };
  // SMRAM starts exactly where "reserved below SMRAM" ends, which lets the memory map join the two
  // into one descriptor below.
  board.smram_base = 0x40000000;
  board.smram_size = 0x01000000;
  board.log_area_base = 0x30000000;
  board.log_area_size = 0x00020000;
  board.physical_address_bits = 30;
  sim::Machine machine(config);
  const sim::BootResult boot = sim::Boot(machine);

  // The default layout's addresses must now be unmapped, which exposes code that uses those
  // constants in place of the description.
  for (uint64_t unnamed : {sim::layout::kSmramBase, sim::layout::kTcgLogAreaBase, sim::layout::kCallerReservedBase,
                           sim::layout::kLowMemoryBase})
    EXPECT_EQ(machine.memory.RegionAt(unnamed), nullptr) << std::hex << unnamed;
  // The pool begins after the SMM core's own share of SMRAM and stays below its top, 0x41000000.
  const uint64_t pooled = machine.smm().smram_pool().Allocate(16, sim::uefi::kRuntimeServicesData);
  EXPECT_GE(pooled, 0x40000000u + sim::kSmmCoreSmramSize);
  EXPECT_LT(pooled, 0x41000000u);
  const std::vector<EFI_SMRAM_DESCRIPTOR> &smram = boot.firmware->smram();
  ASSERT_EQ(smram.size(), 2u);
  EXPECT_EQ(smram[0].CpuStart, 0x40000000u);
  EXPECT_EQ(smram[1].CpuStart + smram[1].PhysicalSize, 0x41000000u);
  // TSEG in one reserved descriptor with the reserved memory right below it.
  const std::vector<EFI_MEMORY_DESCRIPTOR> &map = boot.firmware->memory_map();
  // 0x100000 bytes of reserved memory plus 0x1000000 of SMRAM make 0x1100000 bytes, or 0x1100
  // pages of 4 KiB.
  EXPECT_TRUE(std::any_of(map.begin(), map.end(), [](const EFI_MEMORY_DESCRIPTOR &d) {
    return d.Type == sim::uefi::kReservedMemoryType && d.PhysicalStart == 0x3FF00000 && d.NumberOfPages == 0x1100;
  }));
  EXPECT_EQ(boot.tcg->log().base(), 0x30000000u);
  EXPECT_EQ(boot.tcg->log().size(), 0x20000u);
  EXPECT_EQ(machine.memory.Bytes(0x3001FFFF, 1)[0], 0xFF) << "the whole area erased";
  // The driver's own copy of the log address follows the board too.
  EXPECT_EQ(TcgServiceState.TcpaTable.Lasa, 0x30000000u);
  EXPECT_EQ(machine.cpuid[0x80000008].eax & 0xFF, 30u);
}

}  // namespace

namespace {

// SetJump fills this and LongJump reads it from another function, so it lives at file scope.
BASE_LIBRARY_JUMP_BUFFER jump_buffer;

// Kept out of line so that the jump really abandons a stack frame of its own.
[[noreturn]] __attribute__((noinline)) void LeaveThroughLongJump(UINTN value) { LongJump(&jump_buffer, value); }

// The one non-local exit the driver entry leaves through.
TEST(HardwareLayer, LongJumpResumesAtTheSavedPointWithItsValue) {
  // Both are volatile because they live across the jump: a copy held in a register could be rolled
  // back when LongJump restores the registers.
  volatile int passes = 0;
  volatile UINTN resumed_with = 0;
  // Returns twice: first with 0, which leads to the jump, then with the value given to LongJump,
  // which skips it. That makes two passes in all.
  const UINTN value = SetJump(&jump_buffer);
  passes = passes + 1;
  if (value == 0) LeaveThroughLongJump(~UINTN{0});
  resumed_with = value;
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(resumed_with, ~UINTN{0});
}

}  // namespace
