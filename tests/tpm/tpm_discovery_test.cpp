// TPM discovery at start-up, through the whole boot: what the boot-time TCG
// driver reports and what the TPM answers decide whether the interface is
// unavailable, shut down or open, and where the log is.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "firmware/tcg_service_state.h"
#include "sim/boot.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tpm/scripted_engine.h"
#include "support/bytes.h"
#include "support/tcg_board.h"
#include "tpm/tpm_discovery.h"

namespace {

using sim::layout::kTcgLogAreaBase;

constexpr uint64_t kTis = 0xFED40000;
constexpr uint32_t kNoMedia = 0x00230001;
constexpr uint32_t kNotStarted = 0x00210001;
constexpr uint32_t kUnsupported = 0x00000003;

// Gives a boot whose TPM answers with the given bytes, or never if there are none. The config owns
// its engine through a unique_ptr, so callers have to move it into Boot and build a new one for
// each boot.
sim::BootConfig Scripted(std::optional<sim::TpmBytes> response) {
  sim::BootConfig config;
  config.engine = std::make_unique<sim::ScriptedEngine>(std::move(response));
  return config;
}

// The part of the driver's state that discovery decides, gathered so that a test can name a whole
// result at once.
struct Outcome {
  UINT8 available;
  UINT8 shutdown;
  UINTN tpm_base;
  UINT64 lasa;
  UINT32 laml;
};

// Reads the one global driver state, so it describes the latest boot and has to be called before
// the next one.
Outcome Observed() {
  return {TcgServiceState.TcgAvailable, TcgServiceState.InterfaceShutdown, TcgServiceState.TpmBase,
          TcgServiceState.TcpaTable.Lasa, TcgServiceState.TcpaTable.Laml};
}

// Compares field by field, so a failure shows which value differs.
void ExpectOutcome(const Outcome &expected) {
  const Outcome seen = Observed();
  EXPECT_EQ(seen.available, expected.available);
  EXPECT_EQ(seen.shutdown, expected.shutdown);
  EXPECT_EQ(seen.tpm_base, expected.tpm_base);
  EXPECT_EQ(seen.lasa, expected.lasa);
  EXPECT_EQ(seen.laml, expected.laml);
}

// Without the protocol nothing is found out, and the shutdown byte stays 0 too; TcgAvailable alone
// tells this result from a refusal.
constexpr Outcome kUnavailable = {0, 0, 0, 0, 0};
// The TCG driver was there but the TPM was not accepted: the interface is shut down, and neither a
// TPM base nor a log is recorded.
constexpr Outcome kRefused = {1, 1, 0, 0, 0};
constexpr Outcome kOpen = {1, 0, kTis, kTcgLogAreaBase, 0x10000};

// The three outcomes with the real TPM, and what each does to every function.
TEST(TpmDiscovery, EachOutcomeRulesEveryFunction) {
  struct Case {
    const char *name;
    bool protocol;
    bool tpm_enabled;
    Outcome outcome;
  };
  for (const Case &c : {Case{"no TCG protocol", false, true, kUnavailable},
                        Case{"TPM disabled by boot firmware", true, false, kRefused},
                        Case{"TPM accepted", true, true, kOpen}}) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config;
    config.tcg.protocol = c.protocol;
    config.tcg.tpm.enabled = c.tpm_enabled;
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
    ExpectOutcome(c.outcome);
    // The caller needs the SMI value that the boot registered; value() throws if there is none,
    // which ends the test.
    sim::LegacyCaller caller(machine, boot.smi_value.value());

    const sim::LegacyRegisters status = caller.CallFunction(0);
    // A recorded TPM base is what marks the open result, since the other two leave it at 0.
    const bool open = c.outcome.tpm_base != 0;
    EXPECT_EQ(status.eax, !c.protocol ? kNoMedia : open ? 0u : kNotStarted);
    if (c.protocol) {
      EXPECT_EQ(status.esi, open ? kTcgLogAreaBase : 0u) << "LASA";
      EXPECT_EQ(status.edi, open ? boot.tcg->log().Events().back().address : 0u) << "the last pre-boot event";
    }
    // Functions 3 and 6 have exact results of their own below. For these six an open interface
    // only has to let the call through; whatever they return for a call without prepared input is
    // not judged.
    for (uint8_t function : {1, 2, 4, 5, 7, 8}) {
      const uint32_t eax = caller.CallFunction(function).eax;
      if (open) {
        EXPECT_NE(eax, kNoMedia) << int{function};
        EXPECT_NE(eax, kNotStarted) << int{function};
      } else {
        EXPECT_EQ(eax, c.protocol ? kNotStarted : kNoMedia) << int{function};
      }
    }
    // Function 6 is unsupported even when the interface is open, but the checks for a missing
    // driver and for shutdown come first and decide the code in the other two cases.
    EXPECT_EQ(caller.CallFunction(6).eax, c.protocol && !open ? kNotStarted : c.protocol ? kUnsupported : kNoMedia);
    EXPECT_EQ(caller.CallFunction(3).eax, !c.protocol ? kNoMedia : open ? 0u : kNotStarted);
  }
}

// The last event 256 bytes behind the log's start with 16 bytes of data:
// 256 + 32 + 16 bytes in use.
TEST(TpmDiscovery, LogBytesUsedRunsToTheEndOfTheLastEvent) {
  sim::Machine machine;
  sim::BootConfig config;
  // The first event takes 32 + 224 = 256 bytes, which puts the second at offset 256, and that one
  // ends at 256 + 32 + 16 = 304.
  config.tcg.events = {{0, 1, std::vector<uint8_t>(224, 0x11)}, {1, 5, std::vector<uint8_t>(16, 0x22)}};
  const sim::BootResult boot = sim::Boot(machine, std::move(config));
  ExpectOutcome(kOpen);
  EXPECT_EQ(TcgServiceState.LastEventAddress, kTcgLogAreaBase + 256);
  EXPECT_EQ(TcgServiceState.LogBytesUsed, 304u);
  EXPECT_EQ(boot.tcg->log().BytesUsed(), 304u);
}

// Refusals and acceptance by the one TPM_GetCapability answer and the
// capability record, with the TPM scripted.
TEST(TpmDiscovery, TheTpmIsRefusedOnAnyOfItsTests) {
  sim::TpmBytes code_0x26 = test::PermanentFlagsResponse();
  // The return code is big-endian at offsets 6 to 9, so offset 9 is its low byte.
  code_0x26[9] = 0x26;  // TPM_INVALID_POSTINIT
  const sim::TpmBytes flags = test::PermanentFlagsResponse();
  // 17 bytes are 10 of header, 4 of size, 2 of structure tag and the disable byte at offset 16,
  // the least that can be accepted.
  sim::TpmBytes up_to_disable(flags.begin(), flags.begin() + 17);
  // Offset 5 is the low byte of the big-endian size, which has to match the shortened answer.
  up_to_disable[5] = 17;  // paramSize
  // One byte less ends right before disable. The TPM then reports success without saying whether
  // it is enabled, and that counts as a refusal.
  const sim::TpmBytes short_of_disable = sim::TpmResponseOfSize(16);
  struct Case {
    const char *name;
    sim::TpmBytes response;
    bool record_deactivated;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"enabled and active", flags, false, true},
      {"disable = 1 with returnCode 0", test::PermanentFlagsResponse(true), false, false},
      {"the TPM's own deactivated flag is not consulted", test::PermanentFlagsResponse(false, true), false, true},
      {"TPMDeactivatedFlag in the record, the TPM's flags clear", flags, true, false},
      {"returnCode 0x26", code_0x26, false, false},
      {"returnCode 1", sim::TpmResponseOfSize(36, 1), false, false},
      {"returnCode 0, too short to carry disable", short_of_disable, false, false},
      {"returnCode 0, a header alone", sim::TpmResponseOfSize(10), false, false},
      {"returnCode 0, the flags cut right behind disable", up_to_disable, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config = Scripted(c.response);
    config.tcg.record_deactivated = c.record_deactivated;
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
    ExpectOutcome(c.accepted ? kOpen : kRefused);
    // The record is kept as the TCG driver reported it, whether the TPM is accepted or refused.
    EXPECT_EQ(TcgServiceState.TcgCapability.TPMDeactivatedFlag, c.record_deactivated ? 1 : 0);
  }
}

// A TPM that never answers delays start-up by the TIS time-outs, then is
// refused. Polls are 107 PM-timer ticks each, 30 us counted per poll; with the
// board's 1 us timer reads a poll takes at most 33 us.
TEST(TpmDiscovery, ATisThatNeverAnswersEndsShutDownAfterItsTimeOut) {
  struct Case {
    const char *name;
    sim::RegisterBlockFault block;
    // False only for the silent TPM. In the other two cases the engine would answer, so the faulty
    // registers alone cause the time-out.
    bool answers;
    uint32_t wait_us;
  };
  for (const Case &c : {Case{"a TPM that takes the command and never responds", sim::RegisterBlockFault::None, false,
                             2'000'000},
                        Case{"a page reading all ones: Expect never clears", sim::RegisterBlockFault::AllOnes, true,
                             750'000},
                        Case{"a page reading all zeros: never ready", sim::RegisterBlockFault::AllZeros, true,
                             2'000'000}}) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config = Scripted(c.answers ? std::optional(test::PermanentFlagsResponse()) : std::nullopt);
    config.tis_faults.block = c.block;
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
    ExpectOutcome(kRefused);
    // Rounded up to whole polls: 2,000,000 us gives 66,667 polls and 750,000 us gives 25,000.
    const uint64_t polls = (c.wait_us + 29) / 30;
    // 107 ticks of the 3.579545 MHz timer last about 29.9 us, slightly less than the 30 us
    // counted. The bound is therefore built from ticks; with the nominal time-out it would be too
    // high.
    EXPECT_GE(machine.clock.now_ns(), polls * sim::PmTicksToNs(107));
    // The extra millisecond is room for the rest of the boot. For 66,667 polls the bound is about
    // 2.2 s.
    EXPECT_LE(machine.clock.now_ns(), polls * 33'000 + 1'000'000);
  }
}

// Discovery on its own, run again on a loaded driver whose flag byte carries
// other bits: only bit 0 is ever set.
TEST(TpmDiscovery, KeepsTheOtherBitsOfTheShutdownByte) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    sim::Machine machine;
    sim::BootConfig config = Scripted(test::PermanentFlagsResponse(!accepted));
    config.smm.sw_dispatch = false;  // the entry stops before its own discovery
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(TcgServiceState.TcgAvailable, 0);
    TcgServiceState.InterfaceShutdown = 0xA4;
    TCG_LOG_POSITION reported{};
    DiscoverTpm(boot.tcg->protocol(), &reported);
    EXPECT_EQ(TcgServiceState.InterfaceShutdown, accepted ? 0xA4 : 0xA5);
    EXPECT_EQ(TcgServiceState.TpmBase, accepted ? kTis : 0u);
  }
}

// What the TCG driver reports about its log: the area and its bookkeeping,
// and StatusCheck's ESI and EDI on the first SMI.
TEST(TpmDiscovery, TakesTheLogAsTheTcgDriverReportsIt) {
  constexpr uint64_t kElsewhere = sim::layout::kFirmwareReservedBase + 0x40000;
  struct Case {
    const char *name;
    uint64_t location;
    // Without a value the TCG driver reports its real last entry; a value replaces only the report
    // and leaves the log itself as it is.
    std::optional<uint64_t> last_entry;
    bool status_check_fails;
    UINT64 lasa;
    UINT32 laml;
    bool has_last_event;
  };
  // An event header is 32 bytes, so an entry 31 bytes before the end of the log cannot fit and is
  // dropped. A bad last entry costs only the bookkeeping and the log area stays, while a missing
  // location drops both.
  const std::vector<Case> cases = {
      {"the log where the driver keeps it", kTcgLogAreaBase, std::nullopt, false, kTcgLogAreaBase, 0x10000, true},
      {"a log elsewhere", kElsewhere, std::nullopt, false, kElsewhere, 0x10000, true},
      // Nothing is read at address 0: the board maps no memory there.
      {"a last entry of 0", kTcgLogAreaBase, 0, false, kTcgLogAreaBase, 0x10000, false},
      {"a last entry below the log", kTcgLogAreaBase, kTcgLogAreaBase - 0x100, false, kTcgLogAreaBase, 0x10000, false},
      {"a last entry whose header would end past the log", kTcgLogAreaBase, kTcgLogAreaBase + 0x10000 - 31, false,
       kTcgLogAreaBase, 0x10000, false},
      {"a last entry in unmapped memory", kTcgLogAreaBase, 0x1234, false, kTcgLogAreaBase, 0x10000, false},
      {"no log location", 0, std::nullopt, false, 0, 0, false},
      {"no log location, a last entry reported anyway", 0, kTcgLogAreaBase, false, 0, 0, false},
      {"StatusCheck fails and leaves its outputs unset", kTcgLogAreaBase, std::nullopt, true, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config;
    config.tcg.log_location = c.location;
    config.tcg.reported_last_entry = c.last_entry;
    // Fails the first StatusCheck, the one discovery relies on. The TPM is still accepted, but
    // there is no log and no capability record.
    if (c.status_check_fails) config.tcg.status_check.FailOn(1, EFI_DEVICE_ERROR);
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
    EXPECT_EQ(TcgServiceState.TpmBase, kTis) << "the TPM itself is accepted";
    EXPECT_EQ(TcgServiceState.TcpaTable.Lasa, c.lasa);
    EXPECT_EQ(TcgServiceState.TcpaTable.Laml, c.laml);
    const uint64_t last = c.has_last_event ? boot.tcg->log().Events().back().address : 0;
    EXPECT_EQ(TcgServiceState.LastEventAddress, last);
    // The used bytes are worked out from the last event, so without a usable one they stay 0.
    EXPECT_EQ(TcgServiceState.LogBytesUsed, c.has_last_event ? boot.tcg->log().BytesUsed() : 0u);

    const sim::LegacyRegisters status = sim::LegacyCaller(machine, boot.smi_value.value()).CallFunction(0);
    EXPECT_EQ(status.eax, 0u);
    EXPECT_EQ(status.esi, c.lasa);
    // EDI comes from scanning the log during the SMI, so it names the real last event even where
    // the reported entry was refused at start-up and LastEventAddress was 0.
    EXPECT_EQ(status.edi, c.lasa == 0 ? 0 : boot.tcg->log().Events().back().address) << "after the SMI's rescan";
    EXPECT_EQ(status.ecx & 0xFFFF, c.status_check_fails ? 0u : 0x0102u) << "the capability record's version";
  }
}

// A log area that SMRAM reaches into is not opened, as if no log had been
// reported: every SMI would scan it and every measurement append there.
TEST(TpmDiscovery, ALogAreaReachingIntoSmramIsNotOpened) {
  constexpr uint64_t kLogEnd = kTcgLogAreaBase + 0x10000;
  struct Case {
    const char *name;
    uint64_t smram_start, smram_size;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"SMRAM holding the log's last byte", kLogEnd - 1, 0x1000, false},
      {"SMRAM holding its first byte", kTcgLogAreaBase - 0xFFF, 0x1000, false},
      {"SMRAM inside the log", kTcgLogAreaBase + 0x8000, 0x100, false},
      {"SMRAM right behind the log", kLogEnd, 0x1000, true},
      {"SMRAM ending right at the log", kTcgLogAreaBase - 0x1000, 0x1000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config;
    config.firmware.smram = sim::BoardSmramDescriptors();
    config.firmware.smram->push_back({c.smram_start, c.smram_start, c.smram_size, 0});
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
    ExpectOutcome(c.opened ? kOpen : Outcome{1, 0, kTis, 0, 0});
    if (!c.opened) {
      EXPECT_EQ(TcgServiceState.LastEventAddress, 0u);
      EXPECT_EQ(TcgServiceState.LogBytesUsed, 0u);
    }
    const sim::LegacyRegisters status = sim::LegacyCaller(machine, boot.smi_value.value()).CallFunction(0);
    EXPECT_EQ(status.eax, 0u);
    EXPECT_EQ(status.esi, c.opened ? kTcgLogAreaBase : 0u) << "StatusCheck reports no log";
  }
}

// The area the TCG driver reported stays its record when the driver does not
// use it: with the area refused (SMRAM inside it) or the TPM refused, a HashAll
// digest and the error header of a failed AH 1 aimed into it are not written.
TEST(TpmDiscovery, AReportedLogAreaThatIsNotOpenedIsStillNoCallersOutput) {
  constexpr uint64_t kIpb = sim::layout::kCallerScratchBase;
  constexpr uint64_t kData = kIpb + 0x1000;
  constexpr uint32_t kInvalidParameter = 0x00190001;
  constexpr uint32_t kTpmAlgSha = 4;
  struct Case {
    const char *name;
    bool smram_inside, tpm_enabled;
    uint32_t hash_all_eax, failed_eax;
  };
  for (const Case &c : {Case{"SMRAM inside the area", true, true, kInvalidParameter, kInvalidParameter},
                        Case{"the TPM refused", false, false, kNotStarted, kNotStarted}}) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config;
    config.tcg.tpm.enabled = c.tpm_enabled;
    if (c.smram_inside) {
      config.firmware.smram = sim::BoardSmramDescriptors();
      config.firmware.smram->push_back({kTcgLogAreaBase + 0x8000, kTcgLogAreaBase + 0x8000, 0x1000, 0});
    }
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_EQ(boot.entry_status, EFI_SUCCESS);
    ASSERT_EQ(TcgServiceState.TcpaTable.Lasa, 0u) << "the area is not opened";
    sim::LegacyCaller caller(machine, boot.smi_value.value());
    const std::vector<uint8_t> log = caller.ReadBlock(kTcgLogAreaBase, 0x200);

    std::vector<uint8_t> ipb;
    for (uint32_t field : {16u, static_cast<uint32_t>(kData), 16u, kTpmAlgSha}) test::PutLe32(ipb, field);
    caller.WriteBlock(kIpb, ipb);
    caller.WriteBlock(kData, std::vector<uint8_t>(16, 0x3C));
    const uint32_t digest_at = static_cast<uint32_t>(kTcgLogAreaBase + 0x100);
    EXPECT_EQ(caller.CallFunction(5, {.esi = digest_at, .edi = static_cast<uint32_t>(kIpb)}).eax, c.hash_all_eax);
    const uint32_t in_smram = static_cast<uint32_t>(sim::layout::kSmramBase);
    EXPECT_EQ(caller.CallFunction(1, {.esi = static_cast<uint32_t>(kTcgLogAreaBase), .edi = in_smram}).eax,
              c.failed_eax)
        << "an input block in SMRAM";
    EXPECT_EQ(caller.ReadBlock(kTcgLogAreaBase, 0x200), log) << "the first record and the free space after it";
  }
}

}  // namespace
