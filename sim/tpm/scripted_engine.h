// A TPM that answers from a script, to reach the driver's error paths: every
// command gets the same response (or none at all), and every command received
// is kept for the test to look at.
#pragma once

#include "sim/tpm/tpm_engine.h"

namespace sim {

inline constexpr uint16_t kTpmTagResponseCommand = 0x00C4;  // TPM_TAG_RSP_COMMAND

// A response of `param_size` bytes with that paramSize in its header, or only
// the 10-byte header when paramSize is below 10. The body counts up from 0.
TpmBytes TpmResponseOfSize(uint32_t param_size, uint32_t return_code = 0);

class ScriptedEngine : public TpmEngine {
 public:
  // No response: the TPM never answers.
  explicit ScriptedEngine(std::optional<TpmBytes> response = std::nullopt) : response(std::move(response)) {}

  std::optional<TpmBytes> Execute(const TpmBytes &command) override {
    commands.push_back(command);
    return response;
  }
  void PowerCycle() override {}

  std::optional<TpmBytes> response;
  std::vector<TpmBytes> commands;
};

}  // namespace sim
