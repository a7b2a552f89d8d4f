// TPM engines the program puts behind the simulated TIS besides the plain
// libtpms TPM: one that refuses every TPM_Extend, and a script that checks
// each command's exact bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/tpm/tpm_engine.h"

namespace tcgsim {

// The libtpms TPM, except that TPM_Extend is answered with TPM_FAIL and
// changes no PCR.
class RefusingExtendEngine : public sim::TpmEngine {
 public:
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override;
  void PowerCycle() override;
};

struct ScriptedExchange {
  sim::TpmBytes command;   // the exact bytes the TPM must receive
  sim::TpmBytes response;  // sent back as they stand, whatever their paramSize says
};

// Answers the i-th command with the i-th response when its bytes are the
// expected ones. A command that differs, or one beyond the script, gets no
// answer (the TIS then times out) and is recorded as a mismatch.
class ScriptEngine : public sim::TpmEngine {
 public:
  explicit ScriptEngine(std::vector<ScriptedExchange> script) : script_(std::move(script)) {}
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override;
  void PowerCycle() override {}

  size_t used() const { return next_; }
  size_t size() const { return script_.size(); }
  // One line per command that did not match the script.
  std::vector<std::string> mismatches;

 private:
  std::vector<ScriptedExchange> script_;
  size_t next_ = 0;
};

}  // namespace tcgsim
