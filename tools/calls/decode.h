// What the legacy interface's registers, return codes and blocks mean, for
// people: written from the TCG PC Client BIOS interface, independently of the
// driver's own tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/legacy_caller.h"

namespace tcgsim {

std::string FunctionName(uint8_t ah);  // "HashLogExtendEvent"; "function 9" beyond 8

struct ReturnCode {
  std::string name;     // "TCG_PC_OK", "TCG_PC_TPMERROR"
  std::string meaning;  // plain words, with the firmware status behind it
};
ReturnCode DecodeReturnCode(uint32_t eax);
// Every EAX value the interface gives, in the order the README's table lists them.
std::vector<uint32_t> ReturnCodeValues();
// "0x00210001 TCG_PC_TPMERROR: the interface is shut down (EFI_NOT_STARTED)"
std::string DescribeReturnCode(uint32_t eax);

// The meaning of each register for a function, before and after the call.
struct RegisterLabel {
  const char *name;  // "EBX"
  std::string meaning;
};
std::vector<RegisterLabel> RegisterLabels(uint8_t ah, bool after, const sim::LegacyRegisters &regs);
uint32_t RegisterValue(const sim::LegacyRegisters &regs, const std::string &name);  // "eax".."edi"

// The TPM 1.2 return code of a response, by name ("TPM_SUCCESS", "TPM_BADINDEX").
std::string TpmReturnCodeName(uint32_t code);

// The output a function left for the caller, decoded field by field:
// AH 1, 2, 4 their output block at ESI, AH 5 the digest at ESI.
nlohmann::json DecodeOutput(uint8_t ah, const sim::LegacyRegisters &after, const std::vector<uint8_t> &output);

// {"value": "0x00000000", "name": "TCG_PC_OK", "meaning": "success"}: the one form of a return code.
nlohmann::json ReturnCodeJson(uint32_t eax);

// Registers as JSON: {"eax": "0x00000000", ...}.
nlohmann::json RegistersJson(const sim::LegacyRegisters &regs);

}  // namespace tcgsim
