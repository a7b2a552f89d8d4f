// Brings a TPM 1.2 up as boot firmware does before the driver runs: TPM_Startup,
// physical presence asserted by command, the TPM enabled (or disabled) and
// activated (or deactivated), physical presence released. A change of the
// deactivated state takes effect only at the next TPM_Startup, so the helper
// power-cycles the TPM when one is needed; otherwise it costs a few
// microseconds. Already started TPMs (a process's libtpms TPM is shared) are
// taken as they are. Any step the TPM refuses aborts with a message.
#pragma once

#include "sim/tpm/tpm_engine.h"

namespace sim {

struct TpmBootSetup {
  bool enabled = true;
  bool activated = true;
};

void BringUpTpm(TpmEngine &engine, const TpmBootSetup &setup = {});

}  // namespace sim
