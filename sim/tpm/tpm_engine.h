// What stands behind the simulated TIS: the TPM itself, handed one complete
// command at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

using TpmBytes = std::vector<uint8_t>;

class TpmEngine {
 public:
  virtual ~TpmEngine() = default;
  // Executes one command as the TIS received it; no value means the TPM
  // never answers.
  virtual std::optional<TpmBytes> Execute(const TpmBytes &command) = 0;
  // Removes and restores the TPM's power: volatile state is lost, the next
  // command must be TPM_Startup.
  virtual void PowerCycle() = 0;
};

}  // namespace sim
