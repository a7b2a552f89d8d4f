// The board file as `tcg-sim --board FILE` reads it: parsed and checked, then
// printed, read back and printed again, which must give the same bytes (a
// board the tool prints is one it takes, and printing is stable), then booted
// as every command boots it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/tool_input.h"
#include "tools/board/board_file.h"
#include "tools/board/board_setup.h"

namespace {

// The first line where two printed boards differ, for the report.
std::string FirstDifference(const std::string &a, const std::string &b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const size_t line = a.rfind('\n', at) == std::string::npos ? 0 : a.rfind('\n', at) + 1;
  return "\"" + a.substr(line, a.find('\n', at) - line) + "\" became \"" + b.substr(line, b.find('\n', at) - line) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::InputFile file("board.json");
  tcgsim::BoardOptions options;
  if (fuzz::Refusal([&] { options = tcgsim::ReadBoardFile(file.Hold(data, size)); })) return 0;

  std::string printed;
  if (const auto refused = fuzz::Refusal([&] { printed = tcgsim::PrintBoard(options); }))
    fuzz::Finding("a board it took cannot be printed: " + *refused);
  tcgsim::BoardOptions reread;
  if (const auto refused = fuzz::Refusal([&] { reread = tcgsim::ReadBoardFile(file.Hold(printed)); }))
    fuzz::Finding("the board it printed is refused: " + *refused);
  const std::string again = tcgsim::PrintBoard(reread);
  if (again != printed) fuzz::Finding("the board printed again differs: " + FirstDifference(printed, again));

  // A board refused only at boot is refused with a line, as the checks refuse one.
  (void)fuzz::Refusal([&] { tcgsim::Board board(options); });
  return 0;
}
