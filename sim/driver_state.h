// Returns every module variable of the driver to its load-time value, as a
// fresh load of the image would. Each Machine does this when it is built.
#pragma once

namespace sim {

void ResetDriverState();

}  // namespace sim
