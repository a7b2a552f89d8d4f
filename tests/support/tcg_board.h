// A board on which the legacy interface is open, as start-up leaves it: the
// firmware, the ACPI PM timer, the TIS TPM (the process's libtpms TPM,
// brought up as boot firmware does, unless a scripted engine is given), an
// empty log area, the dispatcher attached; and a legacy caller for it.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/board_layout.h"
#include "sim/driver_harness.h"
#include "sim/firmware/firmware.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tcg_log_area.h"
#include "sim/tpm/tis_tpm.h"
#include "sim/tpm/tpm_bring_up.h"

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

struct TcgBoardSetup {
  sim::DispatcherSetup dispatcher;
  sim::FirmwareConfig firmware;
  sim::TisConfig tis;
  // Behind the TIS instead of libtpms (a scripted engine, say).
  std::unique_ptr<sim::TpmEngine> engine;
  // End-of-DXE and ReadyToLock signalled after the dispatcher is attached.
  bool locked = false;
};

class TcgBoard {
 public:
  explicit TcgBoard(TcgBoardSetup setup = {}) {
    setup.firmware.cpu_memory_space_bits = static_cast<uint8_t>(setup.dispatcher.physical_address_bits);
    firmware = &machine.Install<sim::Firmware>(setup.firmware);
    const bool libtpms = setup.engine == nullptr;
    tpm = &machine.Install<sim::TisTpm>(setup.tis, std::move(setup.engine));
    if (libtpms) sim::BringUpTpm(tpm->engine());
    log.Erase();
    const uint8_t value = sim::AttachDispatcher(machine, setup.dispatcher);
    caller = std::make_unique<sim::LegacyCaller>(machine, value);
    if (setup.locked) Lock();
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
  sim::Firmware *firmware = nullptr;
  sim::PmTimer &timer = machine.Install<sim::PmTimer>();
  sim::TisTpm *tpm = nullptr;
  sim::TcgLogArea log{machine.memory, sim::layout::kTcgLogAreaBase, sim::layout::kTcgLogAreaSize};
  std::unique_ptr<sim::LegacyCaller> caller;
};

}  // namespace test
