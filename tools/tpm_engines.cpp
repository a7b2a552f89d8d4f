#include "tools/tpm_engines.h"

#include "sim/tpm/libtpms_engine.h"
#include "tools/format.h"

namespace tcgsim {

namespace {

constexpr uint32_t kOrdinalExtend = 0x14;
constexpr uint32_t kTpmFail = 0x09;  // TPM_FAIL
constexpr size_t kHeaderSize = 10;

uint32_t Ordinal(const sim::TpmBytes &command) {
  // A command too short for a header yields 0, so it is forwarded unless refused_ is 0.
  if (command.size() < kHeaderSize) return 0;
  return static_cast<uint32_t>(command[6]) << 24 | static_cast<uint32_t>(command[7]) << 16 |
         static_cast<uint32_t>(command[8]) << 8 | command[9];
}

sim::LibtpmsEngine &Libtpms() {
  static sim::LibtpmsEngine engine;
  return engine;
}

}  // namespace

std::optional<sim::TpmBytes> RefusingExtendEngine::Execute(const sim::TpmBytes &command) {
  if (Ordinal(command) != kOrdinalExtend) return Libtpms().Execute(command);
  return sim::TpmBytes{0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, static_cast<uint8_t>(kTpmFail)};
}

void RefusingExtendEngine::PowerCycle() { Libtpms().PowerCycle(); }

std::optional<sim::TpmBytes> ScriptEngine::Execute(const sim::TpmBytes &command) {
  if (next_ >= script_.size()) {
    mismatches.push_back("TPM command " + std::to_string(next_ + 1) + " is beyond the script: " + Hex(command));
    ++next_;
    return std::nullopt;
  }
  // A mismatch consumes the entry too, so the next command meets the next entry; next_ becomes
  // this command's 1-based number for the message.
  const ScriptedExchange &exchange = script_[next_++];
  if (command != exchange.command) {
    mismatches.push_back("TPM command " + std::to_string(next_) + " was " + Hex(command) + ", the script expects " +
                         Hex(exchange.command));
    return std::nullopt;
  }
  return exchange.response;
}

}  // namespace tcgsim
