// The driver's load-time path, through the whole boot of the board: the
// constructors, the registration and publication of the SMI handler, TPM
// discovery, and the destructors of a failed entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "firmware/handles.h"
#include "firmware/tcg_service_state.h"
#include "legacy_tcg/dispatcher.h"
#include "sim/boot.h"
#include "sim/firmware/uefi_ids.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/smm_core.h"
#include "sim/tpm/scripted_engine.h"
#include "smm/buffer_validation.h"
#include "smm/driver_entry.h"
#include "smm/smm_environment.h"
#include "support/tcg_board.h"

namespace {

using sim::uefi::kSmmEndOfDxeProtocolGuid;
using sim::uefi::kSmmReadyToLockProtocolGuid;
using sim::uefi::kTcgLegacySwSmiProtocolGuid;

// The eax value that functions 0 through 8 are expected to answer when the TCG protocol was absent
// at entry.
constexpr uint32_t kNoMedia = 0x00230001;

// A board whose TPM answers discovery as an enabled, active TPM does.
sim::BootConfig ScriptedTpm() {
  // The config owns its engine through a unique_ptr, so it can be moved but not copied. Each boot
  // therefore needs a config of its own from a new call.
  sim::BootConfig config;
  config.engine = std::make_unique<sim::ScriptedEngine>(test::PermanentFlagsResponse());
  return config;
}

class DriverEntryTest : public ::testing::Test {
 protected:
  // The default argument is evaluated at each call, so two boots never share an engine. A test
  // that changes the config has to pass it with std::move.
  sim::BootResult Boot(sim::BootConfig config = ScriptedTpm()) { return sim::Boot(machine, std::move(config)); }
  sim::SmmCore &smm() { return machine.smm(); }
  // Entries carry an active flag, so the length of the list alone would not tell how many handlers
  // are in force.
  size_t ActiveRegistrations() {
    const auto &all = machine.smm().registrations();
    return std::count_if(all.begin(), all.end(), [](const auto &each) { return each.active; });
  }

  // As a fixture member the machine outlives the locals of the test body, among them the
  // BootResult and the callers that refer to it.
  sim::Machine machine;
};

// Each case builds its own machine, because a failed entry must be judged from a fresh state. The
// expectations are the same for the three ways to fail; the returned status alone differs.
TEST(DriverEntry, AFailedEntryUndoesStartUp) {
  struct Case {
    const char *name;
    EFI_STATUS status;
    bool dispatcher;
  };
  for (const Case &c : {Case{"Register fails", EFI_OUT_OF_RESOURCES, true},
                        Case{"Register refuses", EFI_INVALID_PARAMETER, true},
                        Case{"no software-SMI dispatcher", EFI_NOT_FOUND, false}}) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    // The fault hits the first Register call, so the constructors have already run and have
    // something to undo. Without a dispatcher there is no such call to fail, and the absence
    // itself has to yield EFI_NOT_FOUND.
    if (c.dispatcher) machine.smm().register_fault.FailOn(1, c.status);
    sim::BootConfig config = ScriptedTpm();
    config.smm.sw_dispatch = c.dispatcher;
    const sim::BootResult boot = sim::Boot(machine, std::move(config));

    EXPECT_EQ(boot.entry_status, c.status);
    EXPECT_EQ(machine.smm().smram_pool().blocks_in_use(), 0u) << "both SMRAM tables released";
    EXPECT_EQ(machine.smm().smram_pool().invalid_frees(), 0u);
    EXPECT_EQ(machine.smm().NotificationCount(kSmmEndOfDxeProtocolGuid), 0u);
    EXPECT_EQ(machine.smm().NotificationCount(kSmmReadyToLockProtocolGuid), 0u);
    EXPECT_EQ(boot.firmware->protocols().Locate(kTcgLegacySwSmiProtocolGuid), nullptr);
    // This counter stays at zero although two pool blocks exist at the end, so the firmware's own
    // blocks do not pass through it and one call would already point to the driver.
    EXPECT_EQ(boot.firmware->faults.allocate_pool.calls, 0u) << "no 1-byte buffer";
    EXPECT_EQ(boot.tcg->status_check_calls(), 0u) << "no discovery";
    EXPECT_EQ(TcgServiceState.TcgAvailable, 0);
    EXPECT_EQ(SmmCpu, nullptr);
    EXPECT_EQ(boot.firmware->boot_pool().blocks_in_use(), 2u) << "only the firmware's own HOB list and table";
  }
}

TEST_F(DriverEntryTest, WithoutTheTcgProtocolTheHandlerIsRegisteredAndTheServiceUnavailable) {
  sim::BootConfig config = ScriptedTpm();
  config.tcg.protocol = false;
  const sim::BootResult boot = Boot(std::move(config));
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  ASSERT_EQ(ActiveRegistrations(), 1u);
  EXPECT_EQ(smm().registrations()[0].handler, &LegacyTcgSmiHandler);
  ASSERT_TRUE(boot.smi_value);
  // The published value is one byte wide, so this equality also needs the assigned value to fit in
  // a byte. The next test covers a wider one.
  EXPECT_EQ(*boot.smi_value, smm().registrations()[0].value);
  EXPECT_EQ(TcgServiceState.TcgAvailable, 0);
  sim::LegacyCaller caller(machine, *boot.smi_value);
  for (uint8_t function = 0; function <= 8; ++function) EXPECT_EQ(caller.CallFunction(function).eax, kNoMedia);
}

TEST_F(DriverEntryTest, PublishesTheLowByteOfTheAssignedValue) {
  // Needs nine bits: 0x1A5 & 0xFF is 0xA5, the byte expected below.
  smm().assign_value = 0x1A5;
  const sim::BootResult boot = Boot();
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  ASSERT_TRUE(boot.smi_value);
  EXPECT_EQ(*boot.smi_value, 0xA5);
  const sim::ProtocolDatabase::Entry *entry = boot.firmware->protocols().Locate(kTcgLegacySwSmiProtocolGuid);
  ASSERT_NE(entry, nullptr);
  // The interface pointer is itself the address of the published byte, so looking it up in the
  // pool shows which block holds it, of what type and size.
  const sim::Pool::Block *block = boot.firmware->boot_pool().BlockAt(reinterpret_cast<uint64_t>(entry->interface));
  ASSERT_NE(block, nullptr) << "the byte lies in boot-services pool";
  EXPECT_EQ(block->memory_type, EfiBootServicesData);
  EXPECT_EQ(block->size, 1u);
}

// The console comes up from CMOS before the environment records any
// firmware table: every CMOS and UART access happens while the handles are null.
TEST_F(DriverEntryTest, ConstructorsBringUpTheConsoleBeforeRecordingFirmwareTables) {
  struct Seen {
    uint64_t port;
    bool tables_recorded;
  };
  std::vector<Seen> seen;
  // The hook samples the handles at the moment of the access. Looking at them after the boot would
  // be too late, since they are set by then.
  machine.bus.on_access = [&](const sim::Access &access) {
    const bool console = access.space == sim::Space::Port &&
                         ((access.address >= 0x70 && access.address <= 0x73) ||
                          (access.address >= 0x3F8 && access.address <= 0x3FF));
    if (console) seen.push_back({access.address, SystemTable != nullptr || BootServices != nullptr || Smst != nullptr});
  };
  const sim::BootResult boot = Boot();
  // The hook holds a reference to a local vector while the machine lives on in the fixture, so it
  // must be removed before the vector goes away.
  machine.bus.on_access = nullptr;
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  // Without this, the none_of check below would pass on an empty list and prove nothing.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::ranges::any_of(seen, [](const Seen &s) { return s.port == 0x70; })) << "CMOS read";
  // 0x3FB is the UART base 0x3F8 plus 3, the line control register, which has to be written to set
  // the frame format.
  EXPECT_TRUE(std::ranges::any_of(seen, [](const Seen &s) { return s.port == 0x3FB; })) << "UART programmed";
  EXPECT_TRUE(std::ranges::none_of(seen, [](const Seen &s) { return s.tables_recorded; }));
  // Then the environment and both notifications, which the boot's End-of-DXE and ReadyToLock ran.
  EXPECT_EQ(SystemTable, boot.firmware->system_table());
  EXPECT_NE(PoolSmramRanges, nullptr);
  EXPECT_NE(SmramRanges, nullptr);
  EXPECT_NE(CapturedMemoryMap, nullptr);
  EXPECT_EQ(SmmLocked, 1);
}

TEST_F(DriverEntryTest, WithoutTheSmmCpuProtocolTheHandlerTouchesNothing) {
  sim::BootConfig config = ScriptedTpm();
  config.smm.cpu = false;
  const sim::BootResult boot = Boot(std::move(config));
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  EXPECT_EQ(SmmCpu, nullptr);
  ASSERT_TRUE(boot.smi_value);
  sim::LegacyCaller caller(machine, *boot.smi_value);
  const sim::LegacyRegisters loaded{.eax = 0x0000, .ebx = 1, .ecx = 2, .edx = 3, .esi = 0x20000, .edi = 0x20100};
  // AH selects the function, so these are functions 0, 1 and 3 with AL zero. The result must equal
  // the input in full, which means that not even an error code is put in eax.
  for (uint16_t ax : {0x0000, 0x0100, 0x0300}) {
    sim::LegacyRegisters in = loaded;
    in.eax = ax;
    EXPECT_EQ(caller.Call(in), in) << std::hex << ax;
  }
  // Unchanged registers alone could also mean that no SMI was raised; the count rules that out.
  EXPECT_EQ(smm().smi_count(), 3u) << "the handler ran";
  EXPECT_EQ(TcgServiceState.InterfaceShutdown, 0) << "AH 3 was not served";
}

TEST_F(DriverEntryTest, WithoutTheSmmVariableServiceTheMemoryOverwriteRequestIsNotFound) {
  sim::BootConfig config = ScriptedTpm();
  config.firmware.faults.smm_variable.absent = true;
  const sim::BootResult boot = Boot(std::move(config));
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  EXPECT_EQ(SmmVariable, nullptr);
  // The block must lie in memory that the buffer test still accepts after the lock. Otherwise the
  // request could fail on its address before the variable service matters.
  machine.memory.Fill(sim::layout::kCallerReservedBase, 5, 0x01);  // where a caller keeps blocks after the lock
  sim::LegacyCaller caller(machine, boot.smi_value.value());
  // The caller passes the block's address in edi, so it has to fit in 32 bits.
  const uint32_t ipb = static_cast<uint32_t>(sim::layout::kCallerReservedBase);
  EXPECT_EQ(caller.CallFunction(8, {.edi = ipb}).eax, 0x00010001u) << "EFI_NOT_FOUND";
  EXPECT_TRUE(boot.firmware->smm_variable().set_calls().empty());
}

TEST_F(DriverEntryTest, WithoutThePublishedByteNothingIsInstalled) {
  sim::BootConfig config = ScriptedTpm();
  // The first AllocatePool call is the one for the published byte. Its failure is not fatal: the
  // entry succeeds, the handler stays registered and discovery still sets TpmBase.
  config.firmware.faults.allocate_pool.FailOn(1, EFI_OUT_OF_RESOURCES);
  const sim::BootResult boot = Boot(std::move(config));
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  EXPECT_FALSE(boot.smi_value);
  EXPECT_EQ(boot.firmware->faults.install_multiple_protocol_interfaces.calls, 0u);
  EXPECT_EQ(ActiveRegistrations(), 1u);
  EXPECT_EQ(TcgServiceState.TpmBase, 0xFED40000u) << "the rest of the entry goes on";
}

TEST_F(DriverEntryTest, AFailedInstallationLeavesTheValueUnpublished) {
  sim::BootConfig config = ScriptedTpm();
  // Here the byte was allocated and the installation fails. The entry again reports success and
  // keeps its handler, but a caller has no way to learn the value.
  config.firmware.faults.install_multiple_protocol_interfaces.FailOn(1, EFI_OUT_OF_RESOURCES);
  const sim::BootResult boot = Boot(std::move(config));
  EXPECT_EQ(boot.entry_status, EFI_SUCCESS);
  EXPECT_FALSE(boot.smi_value);
  EXPECT_EQ(ActiveRegistrations(), 1u);
}

}  // namespace
