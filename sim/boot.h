// A whole boot of the simulated board in one call: the board built (its
// firmware, the default chipset, the ACPI PM timer, the TIS TPM and the
// boot-time TCG driver), the driver loaded through its image entry
// ModuleEntry as the SMM core loads it, then End-of-DXE and SMM ReadyToLock
// signalled (each optional). Legacy callers are served from then on:
//
//   sim::Machine machine;
//   const sim::BootResult boot = sim::Boot(machine);
//   sim::LegacyCaller caller(machine, boot.smi_value.value());
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "firmware/uefi_types.h"
#include "sim/chipset/chipset.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tcg_provider.h"
#include "sim/tpm/tis_tpm.h"
#include "sim/tpm/tpm_engine.h"

namespace sim {

// SMM protocols of the SMM core the platform provides.
struct SmmProtocols {
  bool sw_dispatch = true;
  bool cpu = true;
};

struct BootConfig {
  FirmwareConfig firmware;
  ChipsetConfig chipset;
  PmTimerConfig pm_timer;
  // In force from the driver's first timer read on.
  PmTimerFaults pm_timer_faults;
  TisConfig tis;
  // In force from the driver's first access to the TIS on.
  TisFaults tis_faults;
  // Behind the TIS instead of the process's libtpms TPM (a scripted engine, say).
  std::unique_ptr<TpmEngine> engine;
  // The engine stands for the real TPM (wraps it, say): the boot-time TCG
  // driver brings it up and measures into it as into the libtpms TPM.
  bool engine_is_real = false;
  TcgProviderConfig tcg;
  SmmProtocols smm;
  bool end_of_dxe = true;
  bool ready_to_lock = true;
};

struct BootResult {
  // What ModuleEntry returned.
  EFI_STATUS entry_status = EFI_SUCCESS;
  // The value published through TCG_LEGACY_SW_SMI_PROTOCOL, when it was.
  std::optional<uint8_t> smi_value;
  Firmware *firmware = nullptr;
  Chipset *chipset = nullptr;
  PmTimer *timer = nullptr;
  TisTpm *tpm = nullptr;
  TcgProvider *tcg = nullptr;
};

// Builds the board on a machine that has nothing installed yet and boots it:
// the firmware's maps, SMRAM pool and the log area are the machine's board
// description's unless the config says otherwise.
BootResult Boot(Machine &machine, BootConfig config = {});

// The byte published through TCG_LEGACY_SW_SMI_PROTOCOL, when it is installed.
std::optional<uint8_t> PublishedSmiValue(const Firmware &firmware);

}  // namespace sim
