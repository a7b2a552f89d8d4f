#include "tools/scenario.h"

#include "tools/format.h"

namespace tcgsim {

int RunScenarios(const std::vector<std::string> &, bool) { throw InputError("run: not yet"); }

}  // namespace tcgsim
