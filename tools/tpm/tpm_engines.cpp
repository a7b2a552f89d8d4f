#include "tools/tpm/tpm_engines.h"

#include "sim/tpm/libtpms_engine.h"
#include "tools/common/format.h"

namespace tcgsim {

namespace {

constexpr uint32_t kTpmFail = 0x09;  // TPM_FAIL
constexpr size_t kHeaderSize = 10;

uint32_t Ordinal(const sim::TpmBytes &command) {
  if (command.size() < kHeaderSize) return 0;
  return static_cast<uint32_t>(command[6]) << 24 | static_cast<uint32_t>(command[7]) << 16 |
         static_cast<uint32_t>(command[8]) << 8 | command[9];
}

sim::LibtpmsEngine &Libtpms() {
  static sim::LibtpmsEngine engine;
  return engine;
}

}  // namespace

std::optional<sim::TpmBytes> RefusingEngine::Execute(const sim::TpmBytes &command) {
  if (Ordinal(command) != refused_) return Libtpms().Execute(command);
  return sim::TpmBytes{0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, static_cast<uint8_t>(kTpmFail)};
}

void RefusingEngine::PowerCycle() { Libtpms().PowerCycle(); }

std::optional<sim::TpmBytes> StagedEngine::Execute(const sim::TpmBytes &command) {
  if (!switched_) return Libtpms().Execute(command);
  if (after_ == nullptr) return std::nullopt;
  return after_->Execute(command);
}

void StagedEngine::PowerCycle() { Libtpms().PowerCycle(); }

std::vector<std::string> ScriptEngine::Unused() const {
  std::vector<std::string> unused;
  for (size_t i = next_; i < script_.size(); ++i)
    unused.push_back("script entry " + std::to_string(i + 1) + " was never used: " + Hex(script_[i].command));
  return unused;
}

std::optional<sim::TpmBytes> ScriptEngine::Execute(const sim::TpmBytes &command) {
  if (next_ >= script_.size()) {
    mismatches.push_back("TPM command " + std::to_string(next_ + 1) + " is beyond the script: " + Hex(command));
    ++next_;
    return std::nullopt;
  }
  const ScriptedExchange &exchange = script_[next_++];
  if (command != exchange.command) {
    mismatches.push_back("TPM command " + std::to_string(next_) + " was " + Hex(command) + ", the script expects " +
                         Hex(exchange.command));
    return std::nullopt;
  }
  return exchange.response;
}

}  // namespace tcgsim
