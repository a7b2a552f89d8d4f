// The program's commands. Each boots its own board from the options, does
// its job and returns the exit status; output is for people, or JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/board/board_setup.h"

namespace tcgsim {

// How a command shows what it did.
struct OutputOptions {
  bool json = false;
  bool quiet = false;  // no board banner
  bool full = false;   // every record's whole event data
  // The command that runs this program again, for the hint after a written log.
  std::string program = "tcg-sim";
  bool utf8 = true;  // the console takes UTF-8; else the text is ASCII
};

struct MeasureOptions {
  uint32_t pcr = 8;
  uint32_t event_type = 0x0D;  // EV_IPL
  std::vector<std::string> files;
  std::string log_out;
};

struct CallOptions {
  uint8_t ah = 0;
  std::optional<uint32_t> eax_low, ebx, ecx, edx, esi, edi;
  std::vector<uint8_t> input;  // placed at the input address; EDI points at it unless given
  bool has_input = false;
  std::vector<uint8_t> data;  // placed at the data address
  bool has_data = false;
  uint32_t output_size = 1024 + 4;
  std::string log_out;  // the event log after the call, when given
};

int RunMeasure(const BoardOptions &board, const MeasureOptions &options, const OutputOptions &output);
int RunBootChain(const BoardOptions &board, const std::string &log_out, const OutputOptions &output);
int RunCall(const BoardOptions &board, const CallOptions &options, const OutputOptions &output);
// With `expect_pcrs` (a file in tpm2_pcrread's layout), the replay must give those values.
int RunLog(const std::string &path, const std::string &expect_pcrs, const OutputOptions &output);

// PCR values per bank name ("sha1") as tpm2_pcrread prints them: a line
// "sha1:", then lines "0 : 0x...". Throws InputError naming the line it cannot read.
std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> ParsePcrListing(const std::string &text,
                                                                                 const std::string &file);

// Where `call` puts its blocks, relative to the caller's memory.
inline constexpr uint64_t kCallInputOffset = 0;
inline constexpr uint64_t kCallOutputOffset = 0x10000;
inline constexpr uint64_t kCallDataOffset = 0x20000;
inline constexpr uint64_t kCallDataMax = 0x100000;

}  // namespace tcgsim
