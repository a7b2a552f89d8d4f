// A board booted the whole way (sim/boot.h): firmware, chipset, ACPI PM timer,
// the TIS TPM (the process's libtpms TPM, brought up by the boot-time TCG
// driver, unless a scripted engine is given), the boot-time TCG driver with
// its 0xFF log area, and the driver loaded through ModuleEntry; and a legacy
// caller for it. By default the interface is open, the log empty (the TCG
// driver's pre-boot events are a choice of `tcg`) and SMM not yet locked.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/firmware/firmware.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tcg_log_area.h"
#include "sim/tpm/tis_tpm.h"
#include "sim/tpm/tpm_engine.h"

namespace test {

using Digest = std::array<uint8_t, 20>;

inline Digest Sha1Of(const std::vector<uint8_t> &bytes) {
  Digest digest{};
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// SHA-1(old || digest): what TPM_Extend makes of a PCR.
inline Digest Extended(const Digest &old, const Digest &digest) {
  std::vector<uint8_t> both(old.begin(), old.end());
  both.insert(both.end(), digest.begin(), digest.end());
  return Sha1Of(both);
}

// TPM_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT) answered as libtpms
// answers it (36 bytes, respSize 22), with the disable and deactivated flags given.
inline sim::TpmBytes PermanentFlagsResponse(bool disable = false, bool deactivated = false) {
  sim::TpmBytes response = {0x00, 0xC4, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x16, 0x00, 0x1F, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  response[16] = disable ? 1 : 0;
  response[18] = deactivated ? 1 : 0;
  return response;
}

// A scripted TPM behind the TIS that meets the driver only after start-up:
// until then it answers as an enabled, active TPM does (TPM discovery's one
// command), without the script seeing anything.
class AfterStartUp : public sim::TpmEngine {
 public:
  explicit AfterStartUp(std::unique_ptr<sim::TpmEngine> script) : script_(std::move(script)) {}
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override {
    return starting_ ? PermanentFlagsResponse() : script_->Execute(command);
  }
  void PowerCycle() override { script_->PowerCycle(); }
  void Started() { starting_ = false; }

 private:
  std::unique_ptr<sim::TpmEngine> script_;
  bool starting_ = true;
};

// The knobs of the driver's state after start-up.
struct InterfaceSetup {
  // false: the board has no boot-time TCG driver, so the service is unavailable.
  bool tcg_available = true;
  // Shut down by a ShutdownPreBootInterface call right after the boot.
  bool shut_down = false;
  // The log location the TCG driver reports; 0: no log.
  uint64_t lasa = sim::layout::kTcgLogAreaBase;
  // SizeOfMemorySpace of the CPU HOB.
  unsigned physical_address_bits = 39;
  // The SMM CPU protocol provided.
  bool locate_smm_cpu = true;
  // The SMM variable service provided.
  bool locate_smm_variable = true;
  // The capability record: the TCG driver reports its ProtocolSpecVersion.
  // Another TPMDeactivatedFlag is written over the driver's copy after an
  // accepted TPM: a state discovery itself never leaves (it refuses such a
  // TPM), for the functions' own checks of the flag.
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability{sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY), {1, 2, 0, 0}, {1, 2, 0, 0},
                                             1, 1, 0};
};

inline sim::TcgProviderConfig EmptyLogTcgDriver() {
  sim::TcgProviderConfig config;
  config.events.clear();
  return config;
}

struct TcgBoardSetup {
  InterfaceSetup dispatcher;
  sim::FirmwareConfig firmware;
  sim::TisConfig tis;
  // Behind the TIS instead of libtpms (a scripted engine, say).
  std::unique_ptr<sim::TpmEngine> engine;
  // End-of-DXE and ReadyToLock signalled during the boot.
  bool locked = false;
  // The boot-time TCG driver beyond the knobs above (its TPM, its events).
  sim::TcgProviderConfig tcg = EmptyLogTcgDriver();
};

class TcgBoard {
 public:
  explicit TcgBoard(TcgBoardSetup setup = {}) : boot_(BootBoard(machine, setup)) {
    caller = std::make_unique<sim::LegacyCaller>(machine, boot_.smi_value.value_or(0));
    if (setup.dispatcher.shut_down) caller->CallFunction(0x03);
  }

  void Lock() {
    firmware->InstallEndOfDxe();
    firmware->InstallReadyToLock();
  }

  // TPM_PCRRead straight to the TPM, past the driver.
  Digest ReadPcr(uint32_t index) {
    const sim::TpmBytes command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x15,
                                   static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                                   static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    const auto response = tpm->engine().Execute(command);
    Digest value{};
    if (response && response->size() >= 30) std::copy(response->begin() + 10, response->begin() + 30, value.begin());
    return value;
  }

  sim::Machine machine;

 private:
  static sim::BootResult BootBoard(sim::Machine &machine, TcgBoardSetup &setup) {
    sim::BootConfig config;
    config.firmware = setup.firmware;
    config.firmware.cpu_memory_space_bits = static_cast<uint8_t>(setup.dispatcher.physical_address_bits);
    config.tis = setup.tis;
    AfterStartUp *scripted = nullptr;
    if (setup.engine != nullptr) {
      auto wrapped = std::make_unique<AfterStartUp>(std::move(setup.engine));
      scripted = wrapped.get();
      config.engine = std::move(wrapped);
    }
    config.tcg = setup.tcg;
    config.tcg.protocol = setup.dispatcher.tcg_available;
    config.tcg.log_location = setup.dispatcher.lasa;
    config.tcg.protocol_spec_version = setup.dispatcher.capability.ProtocolSpecVersion;
    config.smm.cpu = setup.dispatcher.locate_smm_cpu;
    config.firmware.faults.smm_variable.absent = !setup.dispatcher.locate_smm_variable;
    config.end_of_dxe = config.ready_to_lock = setup.locked;
    sim::BootResult boot = sim::Boot(machine, std::move(config));
    if (scripted != nullptr) scripted->Started();
    if (TcgServiceState.TpmBase != 0) {
      TcgServiceState.TcgCapability.TPMDeactivatedFlag = setup.dispatcher.capability.TPMDeactivatedFlag;
    }
    return boot;
  }

  sim::BootResult boot_;

 public:
  sim::Firmware *firmware = boot_.firmware;
  sim::PmTimer &timer = *boot_.timer;
  sim::TisTpm *tpm = boot_.tpm;
  sim::TcgLogArea &log = boot_.tcg->log();
  std::unique_ptr<sim::LegacyCaller> caller;
  EFI_STATUS entry_status = boot_.entry_status;
};

}  // namespace test
