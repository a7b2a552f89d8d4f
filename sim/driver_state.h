// Returns every module variable of the driver to its load-time value, as a
// fresh load of the image would. Each Machine does this when it is built.
//
// A snapshot of the module state as it stands lets a harness that booted once
// go back to that moment before every run, as cheaply as one copy.
#pragma once

#include <vector>

namespace sim {

void ResetDriverState();

using DriverStateImage = std::vector<char>;
DriverStateImage SnapshotDriverState();
void RestoreDriverState(const DriverStateImage &image);

}  // namespace sim
