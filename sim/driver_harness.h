// Brings the driver up on a machine the way start-up leaves it: the SMM
// environment captured from the board's firmware, the End-of-DXE and
// ReadyToLock notifications registered, the SMM CPU and SMM variable
// protocols located, the handler registered for a value the dispatcher
// chooses, and the TCG service state that TPM discovery would set. Used until the driver's own entry path
// performs these steps.
#pragma once

#include <cstdint>

#include "firmware/tcg.h"
#include "sim/board_layout.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"

namespace sim {

struct DispatcherSetup {
  bool tcg_available = true;
  bool shut_down = false;
  uint64_t lasa = layout::kTcgLogAreaBase;
  uint32_t laml = static_cast<uint32_t>(layout::kTcgLogAreaSize);
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability{sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY), {1, 2, 0, 0}, {1, 2, 0, 0},
                                             1, 1, 0};
  // SizeOfMemorySpace of the CPU HOB, when the harness installs the firmware.
  unsigned physical_address_bits = 39;
  bool locate_smm_cpu = true;
  // SmmVariable from the SMM protocol database (null when the firmware has none).
  bool locate_smm_variable = true;
  // The TIS base discovery sets for an accepted TPM; 0 leaves it unset.
  uint64_t tpm_base = layout::kTisBase;
};

// The driver's first start-up steps on the machine's firmware: SmmEnvironmentInit
// and the two notifications registered through the SMM system table.
void StartSmmEnvironment(Firmware &firmware);

// Installs the board's firmware unless the machine has it already, runs
// StartSmmEnvironment and attaches the dispatcher. Returns the software-SMI
// value the handler was registered for.
uint8_t AttachDispatcher(Machine &machine, const DispatcherSetup &setup = {});

}  // namespace sim
