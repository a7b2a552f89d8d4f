// The software-SMI dispatcher, reached the way a legacy caller reaches it: a
// value written to the SMI command port, registers in the save state.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "firmware/tcg_service_state.h"
#include "legacy_tcg/dispatcher.h"
#include "sim/board_layout.h"
#include "sim/firmware/board_maps.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/smm_core.h"
#include "sim/tcg_log_area.h"
#include "sim/tpm/scripted_engine.h"
#include "smm/buffer_validation.h"
#include "support/guard_pages.h"
#include "support/tcg_board.h"

// This program is linked with --wrap for LegacyPassThroughToTpm (AH 2): the
// dispatcher's table entry reaches the wrapper, which runs the real handler
// unless a test has put its own in. No handler of AH 1, 2 or 4 returns a
// warning, so this is how a warning reaches the dispatcher.
namespace {
LEGACY_TCG_HANDLER substitute_handler = nullptr;
}  // namespace
extern "C" EFI_STATUS __real__Z22LegacyPassThroughToTpmm(UINTN CpuIndex);
extern "C" EFI_STATUS __wrap__Z22LegacyPassThroughToTpmm(UINTN CpuIndex) {
  return substitute_handler != nullptr ? substitute_handler(CpuIndex) : __real__Z22LegacyPassThroughToTpmm(CpuIndex);
}

namespace {

using sim::LegacyRegisters;
using sim::layout::kCallerReservedBase;
using sim::layout::kCallerScratchBase;
using sim::layout::kSmramBase;
using sim::layout::kTcgLogAreaBase;

constexpr uint32_t kNoMedia = 0x00230001;
constexpr uint32_t kNotStarted = 0x00210001;
constexpr uint32_t kUnsupported = 0x00000003;
constexpr uint64_t kOpb = kCallerScratchBase + 0x100;
constexpr uint64_t kIpb = kCallerScratchBase;
// The last page of the reserved memory right below SMRAM.
constexpr uint64_t kBelowSmram = kSmramBase - sim::kPageSize;

// Registers a caller loads: distinct values, so a register written by mistake shows.
constexpr LegacyRegisters kLoaded{.eax = 0, .ebx = 0xB0B0B0B0, .ecx = 0xC0C0C0C0, .edx = 0xD0D0D0D0,
                                  .esi = static_cast<uint32_t>(kOpb), .edi = static_cast<uint32_t>(kIpb)};

class DispatcherTest : public ::testing::Test {
 protected:
  // A fresh board booted through the driver's entry, two events in the log.
  // The TPM is scripted: no function here reaches it.
  void Boot(const test::InterfaceSetup &setup = {}) {
    board.reset();
    test::TcgBoardSetup board_setup;
    board_setup.dispatcher = setup;
    board_setup.engine = std::make_unique<sim::ScriptedEngine>();
    board = std::make_unique<test::TcgBoard>(std::move(board_setup));
    if (setup.tcg_available) {
      board->log.Append(0, 8, {}, {0x11, 0x22});
      last_event = board->log.Append(4, 5, {}, {0x33});
    }
    machine().memory.Fill(kCallerScratchBase, 0x1000, 0xA5);  // sentinel-filled blocks
  }
  LegacyRegisters Call(uint16_t ax, LegacyRegisters in = kLoaded) {
    in.eax = ax;
    return board->caller->Call(in);
  }
  std::vector<uint8_t> Opb(size_t n = 8) { return machine().memory.Bytes(kOpb, n); }
  bool BlocksUntouched() {
    return machine().memory.Bytes(kCallerScratchBase, 0x1000) == std::vector<uint8_t>(0x1000, 0xA5);
  }

  std::unique_ptr<test::TcgBoard> board;
  sim::Machine &machine() { return board->machine; }
  sim::LegacyCaller &caller() { return *board->caller; }
  uint64_t last_event = 0;
};

TEST_F(DispatcherTest, NumbersFromNineUpAreRefusedInEveryState) {
  for (bool available : {true, false}) {
    SCOPED_TRACE(available ? "available" : "unavailable");
    Boot({.tcg_available = available});
    TcgServiceState.LogBytesUsed = 0x1234;  // a scan would replace this
    for (uint16_t ax : {0x0900, 0xFF00, 0x09FF}) {
      const LegacyRegisters out = Call(ax);
      LegacyRegisters expected = kLoaded;
      expected.eax = kUnsupported;
      EXPECT_EQ(out, expected) << std::hex << ax;
    }
    EXPECT_TRUE(BlocksUntouched());
    EXPECT_EQ(TcgServiceState.LogBytesUsed, 0x1234u) << "the log is not scanned";
  }
}

TEST_F(DispatcherTest, StatusCheckReportsVersionAndLog) {
  Boot();
  machine().cpus[0].registers.rcx = 0xAAAAAAAA00000000ull;
  const LegacyRegisters out = Call(0x00FF);  // AL is not part of the request
  EXPECT_EQ(out.eax, 0u);
  EXPECT_EQ(out.ebx, 0x41504354u);
  EXPECT_EQ(out.ecx, 0xC0C00102u) << "CX written 2 bytes wide";
  EXPECT_EQ(machine().cpus[0].registers.rcx >> 32, 0xAAAAAAAAu);
  EXPECT_EQ(out.edx, 0u);
  EXPECT_EQ(out.esi, kTcgLogAreaBase);
  EXPECT_EQ(out.edi, last_event);
  EXPECT_TRUE(BlocksUntouched());
}

TEST_F(DispatcherTest, StatusCheckFollowsTheLogAsOthersAppend) {
  Boot();
  const uint64_t later = board->log.Append(5, 5, {}, {});
  EXPECT_EQ(Call(0x0000).edi, later);
  board->log.Erase();
  EXPECT_EQ(Call(0x0000).edi, 0u) << "an empty log has no last event";
}

TEST_F(DispatcherTest, StatusCheckWithTheTpmDeactivatedHidesTheLastEvent) {
  Boot();
  // Discovery refuses a TPM the capability record calls deactivated, so an
  // open interface never carries the flag; StatusCheck hides the log anyway.
  TcgServiceState.TcgCapability.TPMDeactivatedFlag = 1;
  const LegacyRegisters out = Call(0x0000);
  EXPECT_EQ(out.eax, 0u);
  EXPECT_EQ(out.edi, 0u);
  EXPECT_EQ(out.esi, kTcgLogAreaBase);
}

TEST_F(DispatcherTest, ShutdownClosesTheInterfaceForGood) {
  Boot();
  TcgServiceState.InterfaceShutdown = 0x80;  // other bits of the flag byte are kept
  EXPECT_EQ(Call(0x0300).eax, 0u);
  EXPECT_EQ(TcgServiceState.InterfaceShutdown, 0x81);
  EXPECT_EQ(Call(0x0300).eax, kNotStarted);
  for (uint16_t ax : {0x0100, 0x0200, 0x0400, 0x0500, 0x0600, 0x0700, 0x0800}) EXPECT_EQ(Call(ax).eax, kNotStarted);
  // StatusCheck still answers, and only EAX tells that the interface is shut.
  const LegacyRegisters out = Call(0x0000);
  EXPECT_EQ(out.eax, kNotStarted);
  EXPECT_EQ(out.ebx, 0x41504354u);
  EXPECT_EQ(out.ecx & 0xFFFF, 0x0102u);
  EXPECT_EQ(out.esi, kTcgLogAreaBase);
  EXPECT_EQ(out.edi, last_event);
}

TEST_F(DispatcherTest, TssIsRefusedWithoutTouchingTheOutputBlock) {
  Boot();
  EXPECT_EQ(Call(0x0600).eax, kUnsupported);
  EXPECT_TRUE(BlocksUntouched());
}

// Which functions get the error header in their OPB, by interface state.
TEST_F(DispatcherTest, ErrorHeaderGoesOnlyToFunctionsWithAnOutputBlock) {
  struct Case {
    const char *name;
    test::InterfaceSetup setup;
    uint8_t function;
    uint32_t eax;
    bool header;
  };
  const std::vector<Case> cases = {
      {"unavailable AH 1", {.tcg_available = false}, 1, kNoMedia, true},
      {"unavailable AH 2", {.tcg_available = false}, 2, kNoMedia, true},
      {"unavailable AH 4", {.tcg_available = false}, 4, kNoMedia, true},
      {"unavailable AH 0", {.tcg_available = false}, 0, kNoMedia, false},
      {"unavailable AH 3", {.tcg_available = false}, 3, kNoMedia, false},
      {"unavailable AH 5", {.tcg_available = false}, 5, kNoMedia, false},
      {"unavailable AH 6", {.tcg_available = false}, 6, kNoMedia, false},
      {"unavailable AH 8", {.tcg_available = false}, 8, kNoMedia, false},
      {"shut down AH 1", {.shut_down = true}, 1, kNotStarted, true},
      {"shut down AH 2", {.shut_down = true}, 2, kNotStarted, true},
      {"shut down AH 4", {.shut_down = true}, 4, kNotStarted, true},
      {"shut down AH 7", {.shut_down = true}, 7, kNotStarted, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(c.setup);
    const LegacyRegisters out = caller().CallFunction(c.function, kLoaded);
    EXPECT_EQ(out.eax, c.eax);
    std::vector<uint8_t> expected(8, 0xA5);
    if (c.header) expected = {0x04, 0x00, 0x00, 0x00, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(Opb(), expected);
    EXPECT_EQ(machine().memory.Bytes(kCallerScratchBase, 0x100), std::vector<uint8_t>(0x100, 0xA5));
  }
}

// A header written although the OPB failed its check touches a guard page
// (SMRAM that was not handed out) or, at the top of a 30-bit address space,
// a page of sentinels: either shows as a test failure, not a crash.
TEST_F(DispatcherTest, ErrorHeaderIsWithheldFromAnOutputBlockThatFailsValidation) {
  constexpr uint64_t kTopOf30Bits = uint64_t{1} << 30;
  struct Case {
    const char *name;
    unsigned address_bits;
    uint32_t opb;
  };
  const std::vector<Case> cases = {
      {"inside SMRAM", 39, static_cast<uint32_t>(kSmramBase + 0x40)},
      {"straddling SMRAM's start", 39, static_cast<uint32_t>(kSmramBase - 2)},
      {"4 bytes fit below SMRAM, 5 do not", 39, static_cast<uint32_t>(kSmramBase - 4)},
      {"4 bytes below the top of a 30-bit address space", 30, static_cast<uint32_t>(kTopOf30Bits - 4)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot({.shut_down = true, .physical_address_bits = c.address_bits});
    machine().memory.Map("top of the address space", kTopOf30Bits - sim::kPageSize, sim::kPageSize);
    machine().memory.Fill(kTopOf30Bits - sim::kPageSize, sim::kPageSize, 0xA5);
    machine().memory.Fill(kBelowSmram, sim::kPageSize, 0xA5);
    test::GuardPageRecorder guard(machine().memory);
    LegacyRegisters in = kLoaded;
    in.esi = c.opb;
    EXPECT_EQ(caller().CallFunction(2, in).eax, kNotStarted);
    EXPECT_EQ(guard.touches(), std::vector<uint64_t>{}) << "the header went into SMRAM";
    EXPECT_EQ(machine().memory.Bytes(kBelowSmram, sim::kPageSize), std::vector<uint8_t>(sim::kPageSize, 0xA5));
    EXPECT_EQ(machine().memory.Bytes(kTopOf30Bits - sim::kPageSize, sim::kPageSize),
              std::vector<uint8_t>(sim::kPageSize, 0xA5));
  }
}

// Every real legacy call arrives after the lock. TSEG is reserved memory in the
// captured map, in one descriptor with the reserved memory below it, so only
// the SMRAM test keeps the header out of it.
TEST_F(DispatcherTest, AfterTheLockTheSmramTestAloneKeepsTheErrorHeaderOutOfSmram) {
  struct Case {
    const char *name;
    uint64_t opb;
    bool header;
  };
  const std::vector<Case> cases = {
      {"ending just below SMRAM", kSmramBase - 5, true},
      {"reaching SMRAM's first byte", kSmramBase - 4, false},
      {"crossing into SMRAM", kSmramBase - 2, false},
      {"inside the SMM core's SMRAM", kSmramBase + 0x100, false},
      {"inside SMRAM pool", sim::kSmramPoolBase + 0x10000, false},
      {"caller-reserved memory", kCallerReservedBase, true},
      {"low memory, outside every captured descriptor", kOpb, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot({.shut_down = true});
    board->Lock();
    ASSERT_EQ(SmmLocked, 1);
    machine().memory.Fill(kBelowSmram, sim::kPageSize, 0xA5);
    machine().memory.Fill(kCallerReservedBase, 8, 0xA5);
    test::GuardPageRecorder guard(machine().memory);
    LegacyRegisters in = kLoaded;
    in.esi = static_cast<uint32_t>(c.opb);
    EXPECT_EQ(caller().CallFunction(1, in).eax, kNotStarted);
    EXPECT_EQ(guard.touches(), std::vector<uint64_t>{}) << "the header went into SMRAM";
    if (c.opb >= kSmramBase) continue;  // SMRAM itself is not readable
    std::vector<uint8_t> expected(4, 0xA5);
    if (c.header) expected = {0x04, 0x00, 0x00, 0x00};
    const uint64_t shown = std::min<uint64_t>(c.opb, kSmramBase - 4);
    EXPECT_EQ(machine().memory.Bytes(shown, 4), expected);
  }
}

TEST_F(DispatcherTest, EachProcessorIsAnsweredInItsOwnRegisters) {
  Boot();
  machine().smm().executing_cpu = 0;  // handlers run on processor 0 whoever raised the SMI
  caller().set_cpu(1);
  LegacyRegisters in = kLoaded;
  in.eax = 0x0000;
  const LegacyRegisters from_cpu1 = caller().Call(in);
  EXPECT_EQ(from_cpu1.ebx, 0x41504354u);
  EXPECT_EQ(machine().cpus[0].registers.rbx, 0u) << "processor 0's registers are its own";
  caller().set_cpu(0);
  in.eax = 0x0900;
  EXPECT_EQ(caller().Call(in).eax, kUnsupported);
  EXPECT_EQ(machine().cpus[1].registers.rax & 0xFFFFFFFF, 0u) << "processor 1 keeps its answer";
}

TEST_F(DispatcherTest, ARequestWhoseAxCannotBeReadIsUnknown) {
  Boot();
  machine().smm().unreadable_registers = {EFI_SMM_SAVE_STATE_REGISTER_RAX};
  TcgServiceState.LogBytesUsed = 0x1234;  // a scan would replace this
  for (uint16_t ax : {0x0000, 0x0100, 0x0300}) {
    const LegacyRegisters out = Call(ax);
    LegacyRegisters expected = kLoaded;
    expected.eax = kUnsupported;
    EXPECT_EQ(out, expected) << std::hex << ax;
  }
  EXPECT_TRUE(BlocksUntouched());
  EXPECT_EQ(TcgServiceState.LogBytesUsed, 0x1234u);
  EXPECT_EQ(TcgServiceState.InterfaceShutdown, 0) << "AH 3 was not served";
}

TEST_F(DispatcherTest, AnOutputBlockAddressThatCannotBeReadGetsNoErrorHeader) {
  Boot({.tcg_available = false});
  machine().smm().unreadable_registers = {EFI_SMM_SAVE_STATE_REGISTER_RSI};
  // Taken as 0, the address would put the header into the real-mode
  // interrupt vector table.
  EXPECT_EQ(Call(0x0100).eax, kNoMedia);
  EXPECT_TRUE(BlocksUntouched());
}

// EAX for each status code number 0 to 27, written out here, not taken from the driver.
constexpr uint32_t kReturnCodes[28] = {
    0x00000000, 0x00000001, 0x00190001, 0x00000003, 0x00190001, 0x00170001, 0x00010001,
    0x00040001, 0x00010001, 0x00000002, 0x00010001, 0x00010001, 0x00230001, 0x00010001,
    0x00010001, 0x000A0001, 0x00030001, 0x00010001, 0x00130001, 0x00210001, 0x00010001,
    0x00150001, 0x00010001, 0x00010001, 0x00010001, 0x00010001, 0x00010001, 0x00010001,
};

struct StatusCase {
  EFI_STATUS status;
  uint32_t eax;
};

// Every error number, the first numbers past the table, and warnings, which
// select the entry of their own number.
std::vector<StatusCase> EveryStatus() {
  std::vector<StatusCase> cases = {{EFI_SUCCESS, 0}};
  for (UINTN n = 1; n < 28; ++n) cases.push_back({EncodeError(n), kReturnCodes[n]});
  for (UINTN n : {28, 29, 33, 0x7FFF}) cases.push_back({EncodeError(n), 0x00010001});
  for (UINTN n : {1, 2, 4, 7, 28}) cases.push_back({n, n < 28 ? kReturnCodes[n] : 0x00010001u});
  return cases;
}

TEST(TcgReturnCodeTable, MapsEveryStatusNumber) {
  for (const StatusCase &c : EveryStatus()) EXPECT_EQ(TcgReturnCode(c.status), c.eax) << std::hex << c.status;
}

EFI_STATUS substitute_status = EFI_SUCCESS;
UINTN substitute_cpu = ~UINTN{0};
EFI_STATUS ReturnSubstituteStatus(UINTN CpuIndex) {
  substitute_cpu = CpuIndex;
  return substitute_status;
}

// Through the SMI path with a handler of the test's own at AH 2: an error
// always gets the error header, a warning or success never does, and EAX
// carries the entry of the status's number.
TEST_F(DispatcherTest, AnErrorAlwaysGetsTheErrorHeaderAndAWarningNever) {
  Boot();
  struct Substitute {
    Substitute() { substitute_handler = ReturnSubstituteStatus; }
    ~Substitute() { substitute_handler = nullptr; }
  } substitute;
  caller().set_cpu(1);
  for (const StatusCase &c : EveryStatus()) {
    SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << c.status);
    machine().memory.Fill(kOpb, 8, 0xA5);
    substitute_status = c.status;
    substitute_cpu = ~UINTN{0};
    EXPECT_EQ(caller().CallFunction(2, kLoaded).eax, c.eax);
    EXPECT_EQ(substitute_cpu, 1u) << "the handler ran for the processor that raised the SMI";
    std::vector<uint8_t> expected(8, 0xA5);
    if (EFI_ERROR(c.status)) expected = {0x04, 0x00, 0x00, 0x00, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(Opb(), expected);
  }
}

// The log is rescanned at every SMI for AH 0 to 8, whatever the interface's
// state and whether or not the function touches the log.
TEST_F(DispatcherTest, EverySmiForFunctionsZeroToEightRescansTheLog) {
  for (bool shut_down : {false, true}) {
    SCOPED_TRACE(shut_down ? "shut down" : "open");
    Boot({.shut_down = shut_down});
    const uint64_t used = last_event + 32 + 1 - kTcgLogAreaBase;  // the second event carries 1 byte
    // AH 3 last: it shuts an open interface.
    for (uint8_t function : {0, 1, 2, 4, 5, 6, 7, 8, 3}) {
      SCOPED_TRACE(static_cast<int>(function));
      TcgServiceState.LogBytesUsed = 0x1234;
      TcgServiceState.LastEventAddress = 0x5678;
      // Blocks in SMRAM: every function refuses them before it touches memory.
      LegacyRegisters in = kLoaded;
      in.esi = in.edi = static_cast<uint32_t>(kSmramBase);
      caller().CallFunction(function, in);
      EXPECT_EQ(TcgServiceState.LogBytesUsed, used);
      EXPECT_EQ(TcgServiceState.LastEventAddress, last_event);
    }
  }
}

}  // namespace
