/*
 * Installs the board's parts on the machine, runs the driver's entry, then signals the boot events
 * asked for. The order matters: the TCG driver takes the firmware and TPM already installed, and
 * faults and missing protocols are in place before the driver runs. A failing entry status is
 * recorded, and the later steps still run.
 */
#include "sim/boot.h"

#include "sim/firmware/uefi_ids.h"
#include "sim/smm_core.h"
#include "smm/driver_entry.h"

namespace sim {

std::optional<uint8_t> PublishedSmiValue(const Firmware &firmware) {
  const ProtocolDatabase::Entry *entry = firmware.protocols().Locate(uefi::kTcgLegacySwSmiProtocolGuid);
  if (entry == nullptr || entry->interface == nullptr) return std::nullopt;
  return *static_cast<const uint8_t *>(entry->interface);
}

BootResult Boot(Machine &machine, BootConfig config) {
  BootResult boot;
  boot.firmware = &machine.Install<Firmware>(config.firmware);
  boot.chipset = &InstallChipset(machine, config.chipset);
  boot.timer = &machine.Install<PmTimer>(config.pm_timer);
  boot.timer->faults = config.pm_timer_faults;
  // Decided before config.engine is moved away; a moved-from pointer is null and would make a
  // scripted engine count as real.
  const bool real_tpm = config.engine == nullptr || config.engine_is_real;
  boot.tpm = &machine.Install<TisTpm>(config.tis, std::move(config.engine));
  boot.tpm->faults = config.tis_faults;
  boot.tcg = &machine.Install<TcgProvider>(*boot.firmware, *boot.tpm, real_tpm, config.tcg);
  if (!config.smm.sw_dispatch) machine.smm().RemoveProtocol(uefi::kSmmSwDispatch2ProtocolGuid);
  if (!config.smm.cpu) machine.smm().RemoveProtocol(uefi::kSmmCpuProtocolGuid);

  boot.entry_status = ModuleEntry(boot.firmware->image_handle(), boot.firmware->system_table());
  boot.smi_value = PublishedSmiValue(*boot.firmware);
  if (config.end_of_dxe) boot.firmware->InstallEndOfDxe();
  if (config.ready_to_lock) boot.firmware->InstallReadyToLock();
  return boot;
}

}  // namespace sim
