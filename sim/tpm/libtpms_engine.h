// A real TPM 1.2: libtpms, with its non-volatile state kept in memory.
//
// libtpms holds one TPM per process in global state, so every LibtpmsEngine
// talks to the same TPM: it is initialised on the first command (that costs
// 160-330 ms, for the RSA key it generates), keeps its state from one machine
// to the next and is reached under one lock. Tests therefore read a PCR before
// they act instead of asking for a fresh TPM. The TPM sees every command at
// locality 0 and no hardware physical-presence signal.
#pragma once

#include "sim/tpm/tpm_engine.h"

namespace sim {

class LibtpmsEngine : public TpmEngine {
 public:
  std::optional<TpmBytes> Execute(const TpmBytes &command) override;
  // Terminates the process's TPM; the next command initialises it again
  // (another 160-330 ms).
  void PowerCycle() override;
};

}  // namespace sim
