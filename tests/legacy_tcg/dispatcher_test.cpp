// The software-SMI dispatcher, reached the way a legacy caller reaches it: a
// value written to the SMI command port, registers in the save state.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "legacy_tcg/dispatcher.h"
#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/smm_core.h"
#include "sim/tcg_log_area.h"
#include "sim/tpm/scripted_engine.h"
#include "support/tcg_board.h"

namespace {

using sim::LegacyRegisters;
using sim::layout::kCallerScratchBase;
using sim::layout::kSmramBase;
using sim::layout::kTcgLogAreaBase;

constexpr uint32_t kNoMedia = 0x00230001;
constexpr uint32_t kNotStarted = 0x00210001;
constexpr uint32_t kUnsupported = 0x00000003;
constexpr uint64_t kOpb = kCallerScratchBase + 0x100;
constexpr uint64_t kIpb = kCallerScratchBase;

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

TEST_F(DispatcherTest, ErrorHeaderIsWithheldFromAnOutputBlockThatFailsValidation) {
  struct Case {
    const char *name;
    unsigned address_bits;
    uint32_t opb;
  };
  const std::vector<Case> cases = {
      {"inside SMRAM", 39, static_cast<uint32_t>(kSmramBase + 0x40)},
      {"straddling SMRAM's start", 39, static_cast<uint32_t>(kSmramBase - 2)},
      {"4 bytes below the top of a 32-bit address space", 32, 0xFFFFFFFC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot({.shut_down = true, .physical_address_bits = c.address_bits});
    LegacyRegisters in = kLoaded;
    in.esi = c.opb;
    // An accepted write would fault: SMRAM and the top of the space are not accessible.
    EXPECT_EQ(caller().CallFunction(2, in).eax, kNotStarted);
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

TEST(TcgReturnCodeTable, MapsEveryStatusNumber) {
  const std::vector<std::pair<EFI_STATUS, uint32_t>> cases = {
      {EFI_SUCCESS, 0},
      {EFI_INVALID_PARAMETER, 0x00190001},
      {EFI_UNSUPPORTED, 3},
      {EFI_BUFFER_TOO_SMALL, 0x00170001},
      {EFI_DEVICE_ERROR, 0x00040001},
      {EFI_WRITE_PROTECTED, 0x00010001},
      {EFI_OUT_OF_RESOURCES, 2},
      {EFI_NO_MEDIA, 0x00230001},
      {EFI_ACCESS_DENIED, 0x000A0001},
      {EFI_NO_RESPONSE, 0x00030001},
      {EFI_TIMEOUT, 0x00130001},
      {EFI_NOT_STARTED, 0x00210001},
      {EFI_ABORTED, 0x00150001},
      {EFI_CRC_ERROR, 0x00010001},
      {EFI_END_OF_MEDIA, 0x00010001},
      {EFI_COMPROMISED_DATA, 0x00010001},
      {EncodeError(0x7FFF), 0x00010001},
      {1, 1},  // a warning selects the entry of its own number
  };
  for (const auto &[status, code] : cases) EXPECT_EQ(TcgReturnCode(status), code) << std::hex << status;
}

}  // namespace
