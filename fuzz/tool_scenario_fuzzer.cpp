// The scenario file as `tcg-sim run FILE` reads it: read and checked as run
// checks every file before the first boots; then, for a scenario of a few
// steps, run on a board of its own, its report in text or JSON (by the
// input's length) into a null sink. A step's failure or a refusal is an
// answer; an abort, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/tool_input.h"
#include "tools/scenario/scenario.h"

namespace {

// Every run boots a board (about a millisecond); a scenario of more steps is
// only checked, so that time goes to many scenarios rather than long ones.
constexpr size_t kMaxStepsRun = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fuzz::InputFile file("scenario.json");
  const std::string &path = file.Hold(data, size);
  if (fuzz::Refusal([&] { tcgsim::CheckScenarios({path}); })) return 0;

  // It passed the checks, so it is a JSON object with a list of steps.
  const size_t steps = nlohmann::json::parse(data, data + size)["steps"].size();
  if (steps > kMaxStepsRun) return 0;
  (void)fuzz::Refusal([&] { (void)tcgsim::RunScenarios({path}, size % 2 == 1); });
  return 0;
}
