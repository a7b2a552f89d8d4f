// TPM engines the program puts behind the simulated TIS besides the plain
// libtpms TPM: one that refuses a command, one that changes after start-up,
// a script that checks each command's exact bytes, and a counter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/tpm/tpm_engine.h"

namespace tcgsim {

// The libtpms TPM, except that one command (TPM_Extend, say) is answered
// with TPM_FAIL and changes nothing.
class RefusingEngine : public sim::TpmEngine {
 public:
  explicit RefusingEngine(uint32_t refused_ordinal) : refused_(refused_ordinal) {}
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override;
  void PowerCycle() override;

 private:
  uint32_t refused_;
};
inline constexpr uint32_t kOrdinalExtend = 0x14;
inline constexpr uint32_t kOrdinalGetCapability = 0x65;

// Counts the commands the engine behind it carried out: those it answered.
class CountingEngine : public sim::TpmEngine {
 public:
  explicit CountingEngine(std::unique_ptr<sim::TpmEngine> inner) : inner_(std::move(inner)) {}
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override {
    std::optional<sim::TpmBytes> response = inner_->Execute(command);
    if (response) ++executed;
    return response;
  }
  void PowerCycle() override { inner_->PowerCycle(); }
  uint64_t executed = 0;

 private:
  std::unique_ptr<sim::TpmEngine> inner_;
};

// Start-up meets the libtpms TPM; once Switch() is called every command goes
// to the engine given (none: the TPM never answers again).
class StagedEngine : public sim::TpmEngine {
 public:
  explicit StagedEngine(std::unique_ptr<sim::TpmEngine> after) : after_(std::move(after)) {}
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override;
  void PowerCycle() override;
  void Switch() { switched_ = true; }

 private:
  std::unique_ptr<sim::TpmEngine> after_;
  bool switched_ = false;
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
  // One line per entry no command reached.
  std::vector<std::string> Unused() const;
  // One line per command that did not match the script.
  std::vector<std::string> mismatches;

 private:
  std::vector<ScriptedExchange> script_;
  size_t next_ = 0;
};

}  // namespace tcgsim
