// Attaches the driver's software-SMI dispatcher to a machine the way start-up
// leaves it: the SMM CPU protocol located, the handler registered for a value
// the dispatcher chooses, the SMRAM map and address width known, and the TCG
// service state that TPM discovery would set. Used until the driver's own
// entry path performs these steps.
#pragma once

#include <cstdint>

#include "firmware/tcg.h"
#include "sim/board_layout.h"
#include "sim/machine.h"

namespace sim {

struct DispatcherSetup {
  bool tcg_available = true;
  bool shut_down = false;
  uint64_t lasa = layout::kTcgLogAreaBase;
  uint32_t laml = static_cast<uint32_t>(layout::kTcgLogAreaSize);
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability{sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY), {1, 2, 0, 0}, {1, 2, 0, 0},
                                             1, 1, 0};
  unsigned physical_address_bits = 39;
  bool locate_smm_cpu = true;
};

// Returns the software-SMI value the handler was registered for.
uint8_t AttachDispatcher(Machine &machine, const DispatcherSetup &setup = {});

}  // namespace sim
