// The board's boot-time TCG driver, as TCG 1.2 boot firmware has one before
// any SMM driver loads: it owns the board's event log area in reserved memory
// (filled with 0xFF, events packed from its start), brings the TPM up (TPM
// startup, enabled or disabled, activated or deactivated), measures its own
// pre-boot events into the TPM's PCRs and the log, and publishes
// EFI_TCG_PROTOCOL in boot services.
//
// Modelled: StatusCheck of the TCG EFI Protocol, which returns the
// TCG_EFI_BOOT_SERVICE_CAPABILITY record (structure and protocol version 1.2,
// SHA-1, TPM present, TPMDeactivatedFlag as the TPM stands), feature flags 0,
// the log's location and the address of its last event (0 for an empty log).
// Left out: HashAll, LogEvent, PassThroughToTpm and HashLogExtendEvent of the
// protocol (null), the ACPI TCPA table, and separators at ready-to-boot.
//
// The driver talks to the TPM through the TIS page; boot firmware's earlier
// commands are handed to the engine directly, so they leave no trace on the
// bus and cost no virtual time. A scripted engine is neither brought up nor
// measured into: only a real TPM is.
//
// Variants: the protocol absent (no TCG driver at all: no log, no bring-up);
// the TPM disabled or deactivated as boot firmware left it; the capability
// record calling an active TPM deactivated; an empty log; a log at another
// location or none (location 0); a chosen last entry (0 included); a
// StatusCheck that fails and leaves its outputs unset.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "firmware/tcg.h"
#include "sim/faults.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"
#include "sim/tcg_log_area.h"
#include "sim/tpm/tis_tpm.h"
#include "sim/tpm/tpm_bring_up.h"

namespace sim {

struct PreBootEvent {
  uint32_t pcr_index;
  uint32_t event_type;
  std::vector<uint8_t> data;  // measured: the digest is its SHA-1
};

// A few events as boot firmware logs them before an operating system loader:
// the CRTM version, the POST code and the platform configuration flags.
std::vector<PreBootEvent> DefaultPreBootEvents();

struct TcgProviderConfig {
  // EFI_TCG_PROTOCOL installed; false: the board has no boot-time TCG driver.
  bool protocol = true;
  // How boot firmware leaves the TPM (a real TPM only).
  TpmBootSetup tpm;
  // Power-cycle the TPM before bringing it up, so its PCRs start from their
  // reset values and the log replays to them. The process's libtpms TPM is
  // shared: a warm one is otherwise taken as it is (and a power cycle of a
  // TPM already used costs 160-330 ms).
  bool power_on_tpm = false;
  // TPMDeactivatedFlag set in the capability record although the TPM is active.
  bool record_deactivated = false;
  TCG_VERSION protocol_spec_version = {1, 2, 0, 0};
  TCG_VERSION structure_version = {1, 2, 0, 0};
  // Where the log area lies (reserved memory), when not where the board
  // description puts it; 0: no log at all.
  std::optional<uint64_t> log_location;
  // Measured into the TPM and the log; none gives an empty log.
  std::vector<PreBootEvent> events = DefaultPreBootEvents();
  // The last entry StatusCheck reports, when it is not the log's own.
  std::optional<uint64_t> reported_last_entry;
  // StatusCheck failing on a chosen call, with its outputs left unset.
  ServiceFault status_check;
};

class TcgProvider : public Component {
 public:
  // Brings the TPM behind `tpm` up when `real_tpm`, measures the events and
  // installs the protocol in the firmware's boot services.
  TcgProvider(Machine &machine, Firmware &firmware, TisTpm &tpm, bool real_tpm, const TcgProviderConfig &config);

  const TcgProviderConfig &config() const { return config_; }
  // The log area as the provider keeps it (size 0 without a log).
  TcgLogArea &log() { return log_; }
  const TCG_EFI_BOOT_SERVICE_CAPABILITY &capability() const { return capability_; }
  EFI_TCG_PROTOCOL *protocol() { return &protocol_.protocol; }
  uint64_t status_check_calls() const { return config_.status_check.calls; }

 private:
  struct Protocol {
    EFI_TCG_PROTOCOL protocol;
    TcgProvider *provider;
  };

  static EFI_STATUS EFIAPI StatusCheck(EFI_TCG_PROTOCOL *This, TCG_EFI_BOOT_SERVICE_CAPABILITY *ProtocolCapability,
                                       UINT32 *TCGFeatureFlags, EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                       EFI_PHYSICAL_ADDRESS *EventLogLastEntry);
  void Measure(TpmEngine &engine);
  uint64_t LastEntry() const;

  TcgProviderConfig config_;
  TcgLogArea log_;
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability_{};
  Protocol protocol_{};
};

}  // namespace sim
