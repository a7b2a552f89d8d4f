// The boot-time TCG driver of the simulated board: its log area, its
// measurements into the TPM and what its StatusCheck reports.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "sim/boot.h"
#include "sim/machine.h"
#include "sim/tcg_provider.h"
#include "support/tcg_board.h"

namespace {

using sim::layout::kTcgLogAreaBase;
using sim::layout::kTcgLogAreaSize;

// One StatusCheck call's outputs and result. `status` must stay last: a test compares the bytes
// before it to prove that a failed call wrote no output.
struct Reported {
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability;
  UINT32 flags;
  EFI_PHYSICAL_ADDRESS location;
  EFI_PHYSICAL_ADDRESS last_entry;
  EFI_STATUS status;
};

// StatusCheck called as a boot-time caller calls it, into sentinel-filled outputs.
Reported CallStatusCheck(sim::TcgProvider &provider) {
  // Filled by memset so that padding holds the sentinel too, as the outputs are later compared as
  // raw bytes.
  Reported out;
  std::memset(&out, 0xA5, sizeof(out));
  EFI_TCG_PROTOCOL *protocol = provider.protocol();
  out.status = protocol->StatusCheck(protocol, &out.capability, &out.flags, &out.location, &out.last_entry);
  return out;
}

TEST(TcgProvider, MeasuresItsEventsSoThatTheLogReplaysToThePcrs) {
  test::TcgBoardSetup setup;
  // The PCRs have to start from their reset values, or the replay below would have no known
  // starting point.
  setup.tcg.power_on_tpm = true;
  setup.tcg.events = sim::DefaultPreBootEvents();
  test::TcgBoard board(std::move(setup));
  const std::vector<sim::LogEvent> events = board.log.Events();
  ASSERT_EQ(events.size(), sim::DefaultPreBootEvents().size());
  std::map<uint32_t, test::Digest> replayed;
  // A PCR's first use creates a zero digest in the map, which is its reset value. Each extend
  // hashes the previous value together with the new digest, so the events must be replayed in log
  // order.
  for (const sim::LogEvent &event : events) {
    EXPECT_EQ(event.digest, test::Sha1Of(event.data));
    replayed[event.pcr_index] = test::Extended(replayed[event.pcr_index], event.digest);
  }
  for (const auto &[pcr, value] : replayed) EXPECT_EQ(board.ReadPcr(pcr), value) << "PCR " << pcr;
  // The free part of the area reads 0xFF to its end.
  const uint64_t used = board.log.BytesUsed();
  EXPECT_EQ(board.machine.memory.Bytes(kTcgLogAreaBase + used, kTcgLogAreaSize - used),
            std::vector<uint8_t>(kTcgLogAreaSize - used, 0xFF));

  const Reported reported = CallStatusCheck(*board.machine.Find<sim::TcgProvider>());
  EXPECT_EQ(reported.status, EFI_SUCCESS);
  // The packed size of the capability record: one size byte, two four-byte versions, the algorithm
  // bitmap and two flags.
  EXPECT_EQ(reported.capability.Size, 12);
  EXPECT_EQ(reported.capability.ProtocolSpecVersion.Major, 1);
  EXPECT_EQ(reported.capability.ProtocolSpecVersion.Minor, 2);
  EXPECT_EQ(reported.capability.HashAlgorithmBitmap, 1);
  EXPECT_EQ(reported.capability.TPMPresentFlag, 1);
  EXPECT_EQ(reported.capability.TPMDeactivatedFlag, 0);
  EXPECT_EQ(reported.flags, 0u);
  EXPECT_EQ(reported.location, kTcgLogAreaBase);
  // The last entry is reported by the address where it starts, not where it ends.
  EXPECT_EQ(reported.last_entry, events.back().address);
}

// Each case starts from the default configuration, which logs three events, and changes one
// setting. A TPM that is really deactivated leaves the log empty, whereas deactivation in the
// record alone changes the reported flag but keeps all three events.
TEST(TcgProvider, VariantsAsBootFirmwareLeavesThem) {
  struct Case {
    const char *name;
    sim::TcgProviderConfig config;
    UINT8 deactivated;
    size_t events;
  };
  std::vector<Case> cases(4);
  cases[0] = {"TPM deactivated by boot firmware", {}, 1, 0};
  cases[0].config.tpm.activated = false;
  cases[1] = {"deactivated in the record alone", {}, 1, 3};
  cases[1].config.record_deactivated = true;
  cases[2] = {"an empty log", {}, 0, 0};
  cases[2].config.events = {};
  cases[3] = {"a chosen last entry", {}, 0, 3};
  cases[3].config.reported_last_entry = kTcgLogAreaBase;  // the first event
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::BootConfig config;
    config.tcg = c.config;
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    const Reported reported = CallStatusCheck(*boot.tcg);
    EXPECT_EQ(reported.capability.TPMDeactivatedFlag, c.deactivated);
    ASSERT_EQ(boot.tcg->log().Events().size(), c.events);
    // A configured address wins, then 0 for an empty log, then the last event's address. The
    // emptiness test sits inside the argument because value_or evaluates it even when it goes
    // unused, and back() on an empty vector is undefined.
    const uint64_t last = c.config.reported_last_entry.value_or(c.events == 0 ? 0 : boot.tcg->log().Events().back().address);
    EXPECT_EQ(reported.last_entry, last);
  }
  sim::Machine machine;
  sim::BootConfig config;
  config.tcg.status_check.FailOn(2, EFI_DEVICE_ERROR);  // the driver's discovery made the first call
  const sim::BootResult boot = sim::Boot(machine, std::move(config));
  Reported untouched;
  std::memset(&untouched, 0xA5, sizeof(untouched));
  // This is the second call, so it gets the injected error. Only the bytes before `status` are
  // compared, as CallStatusCheck itself fills that field.
  const Reported reported = CallStatusCheck(*boot.tcg);
  EXPECT_EQ(reported.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(std::memcmp(&reported, &untouched, offsetof(Reported, status)), 0) << "outputs left unset";
}

}  // namespace
