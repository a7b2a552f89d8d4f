// PCR values in the layout tpm2_pcrread prints ("sha1:", then "  0 : 0x..."),
// which `log` writes of its replay and `log --expect-pcrs FILE` reads back and
// compares with the replay.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/log/log_decoder.h"

namespace tcgsim {

// By bank name ("sha1") and PCR.
using PcrListing = std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>>;

// Throws InputError naming the file and line at fault.
PcrListing ParsePcrListing(const std::string &text, const std::string &file);

// One PCR of the listing against the replay.
struct PcrCheck {
  std::string bank;
  uint32_t pcr = 0;
  std::vector<uint8_t> expected;
  std::optional<std::vector<uint8_t>> replayed;  // none: the bank cannot be replayed
  std::string error;                             // why, when not replayed
  bool agree = false;
};

// A PCR the log does not touch keeps the value a TPM resets it to: all ones
// for the dynamic-launch PCRs 17 to 22, all zeros for the others (PCR 0 of a
// log without StartupLocality too), so a whole tpm2_pcrread of a TPM the log
// explains agrees.
std::vector<PcrCheck> CheckPcrListing(const PcrListing &expected, const LogSummary &log,
                                      const std::vector<ReplayedBank> &banks);

// "    0 : 0xB18C..." lines under "  sha1:", as tpm2_pcrread writes them.
std::string PcrListingLine(uint32_t pcr, const std::vector<uint8_t> &value);

}  // namespace tcgsim
