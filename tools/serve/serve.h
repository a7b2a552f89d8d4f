// tcg-sim serve: the simulated board's TPM offered on a loopback TCP port as
// a TPM 1.2 device speaking the raw command stream of TCG software stacks
// (tcsd -e, swtpm's TCP server): each command in, its response out. Every
// command reaches the TPM only through the driver's PassThroughToTPM
// (tools/serve/driver_tpm.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/board/board_setup.h"
#include "tools/cli/commands.h"

namespace tcgsim {

// The port tcsd -e connects to when TCSD_TCP_DEVICE_PORT is not set.
inline constexpr uint16_t kDefaultServePort = 6545;

struct ServeOptions {
  uint16_t port = kDefaultServePort;  // 0: a free port, named in the listening line
  bool once = false;                  // stop when the first client disconnects
  bool verbose = false;               // a line per command
  // Measured with HashLogExtendEvent before the port opens.
  std::vector<std::string> measure;
  uint32_t pcr = 8;
  uint32_t event_type = 0x0D;  // EV_IPL
  std::string log_out;
};

// The help text's footer: the protocol, the refusals and the examples.
const char *ServeHelpFooter();

int RunServe(const BoardOptions &board, const ServeOptions &options, const OutputOptions &output);

}  // namespace tcgsim
