// A memory fault of the driver during an SMI, told as a message instead of
// ending the program. The driver is what may fault here (before the lock it
// takes a caller's addresses with no memory map to check them against); the
// tools' own accesses are checked before they are made and never fault.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "sim/machine.h"

namespace tcgsim {

// Runs the action (an SMI); when the driver touched memory that is not
// mapped or is protected, what it touched: "the driver touched SMRAM it was
// not given, at 0x7F000000". The machine is then left inside the SMI: it
// can only be torn down.
std::optional<std::string> DriverFaultDuring(const sim::Machine &machine, const std::function<void()> &action);

}  // namespace tcgsim
