/*
 * Reads a listing of PCR values into a map by bank and PCR, compares such a map with replayed
 * banks, and formats one line in the same layout. ParsePcrListing carries the last bank heading
 * from line to line, so a value belongs to the heading above it. CheckPcrListing gives one result
 * for each expected value, whether or not the log has an answer for it.
 */
#include "tools/log/pcr_listing.h"

#include <cctype>
#include <cstdio>
#include <sstream>

#include "tools/common/format.h"

namespace tcgsim {

PcrListing ParsePcrListing(const std::string &text, const std::string &file) {
  PcrListing banks;
  std::istringstream lines(text);
  std::string bank;
  size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string where = file + ": line " + std::to_string(number);
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r");
    const std::string content = line.substr(start, end - start + 1);
    const size_t colon = content.find(':');
    if (colon == std::string::npos) throw InputError(where + ": \"" + content + "\" is neither \"BANK:\" nor \"PCR : 0xVALUE\"");
    std::string left = content.substr(0, colon), right = content.substr(colon + 1);
    while (!left.empty() && left.back() == ' ') left.pop_back();
    right.erase(0, right.find_first_not_of(' '));
    // The line was trimmed, so nothing after the colon means that the colon ended it.
    if (right.empty()) {  // "sha1:"
      bank = left;
      continue;
    }
    if (bank.empty()) throw InputError(where + ": a PCR value before its bank's line (such as \"sha1:\")");
    const uint32_t pcr = static_cast<uint32_t>(ParseNumber(left, where + ": the PCR", kPcrCount - 1));
    // The bank's entry is created here and not at its heading, so a file of headings alone still
    // counts as empty below.
    if (banks[bank].count(pcr) != 0) throw InputError(where + ": " + bank + " PCR " + left + " is given twice");
    banks[bank][pcr] = ParseHex(right, where + ": the value");
  }
  if (banks.empty()) throw InputError(file + ": no PCR values (tpm2_pcrread's layout: \"sha1:\", then \"0 : 0x...\")");
  return banks;
}

std::vector<PcrCheck> CheckPcrListing(const PcrListing &expected, const LogSummary &log,
                                      const std::vector<ReplayedBank> &banks) {
  std::vector<PcrCheck> checks;
  for (const auto &[bank, values] : expected) {
    const ReplayedBank *replayed = nullptr;
    for (const ReplayedBank &b : banks)
      if (AlgorithmName(b.algorithm) == bank) replayed = &b;
    size_t size = 0;
    for (const Algorithm &a : log.algorithms)
      if (AlgorithmName(a.id) == bank) size = a.digest_size;
    for (const auto &[pcr, value] : values) {
      PcrCheck check{bank, pcr, value, std::nullopt, "", false};
      if (replayed == nullptr || !replayed->replayed) {
        check.error = replayed != nullptr ? "the log's " + bank + " bank cannot be replayed" : "the log has no " + bank + " bank";
      } else {
        const auto at = replayed->pcrs.find(pcr);
        const uint8_t reset = pcr >= 17 && pcr <= 22 ? 0xFF : 0x00;
        // An untouched PCR gets a value of the bank's digest size: with 20 bytes, PCR 5 is 20
        // times 0x00 and PCR 17 is 20 times 0xFF.
        check.replayed = at != replayed->pcrs.end() ? at->second : std::vector<uint8_t>(size, reset);
        check.agree = *check.replayed == value;
      }
      checks.push_back(check);
    }
  }
  return checks;
}

std::string PcrListingLine(uint32_t pcr, const std::vector<uint8_t> &value) {
  std::string hex = Hex(value);
  for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  char label[16];
  // The number is aligned to the left in two columns: "0 : 0x", "10: 0x". No newline is added, so
  // the caller can put a note after the value.
  std::snprintf(label, sizeof(label), "    %-2u: 0x", pcr);
  return label + hex;
}

}  // namespace tcgsim
