// The event log as `tcg-sim log FILE` reads it: decoded in whichever layout
// its bytes declare (TCG 1.2, or crypto-agile behind a header event), every
// bank replayed, every record's event data decoded, and the report printed
// both in text and in JSON into a null sink. Damage is an answer (exit 1); an
// abort, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>

#include "fuzz/tool_input.h"
#include "tools/cli/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::InputFile file("event.log");
  const std::string &path = file.Hold(data, size);
  for (const bool json : {false, true}) {
    tcgsim::OutputOptions output;
    output.json = json;
    output.full = true;  // every record's whole event data
    (void)fuzz::Refusal([&] { (void)tcgsim::RunLog(path, "", output); });
  }
  return 0;
}
