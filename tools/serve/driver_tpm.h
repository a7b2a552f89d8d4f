// A TPM 1.2 reached only through the driver: every command is one
// PassThroughToTPM call (AH 2) of a legacy caller on the simulated board. The
// command goes into an input block in the caller's memory, the SMI is raised,
// and the response is the output block's TPMOperandOut byte for byte. A call
// the driver refuses (EAX not 0) is answered with a TPM 1.2 error response
// whose return code says what kind of refusal it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/board/board_setup.h"
#include "tools/calls/legacy_calls.h"

namespace tcgsim {

// The interface carries commands and responses of at most this many bytes.
inline constexpr size_t kInterfaceBufferSize = 1024;

struct PassedCommand {
  uint32_t ordinal = 0;
  size_t command_size = 0;
  uint32_t eax = 0;
  // What goes back to the client: the output block's response, or the error
  // response that stands for a refused call.
  std::vector<uint8_t> response;
  uint32_t tpm_return_code = 0;
  // EAX not 0: why the driver refused, in words.
  std::string refusal;
  // EAX 0, but the output block's bytes disagree with the response's own
  // paramSize: the pass-through lost or added bytes.
  std::string damage;
};

// The TPM 1.2 return code a refused call is answered with, by EAX:
// EFI_BUFFER_TOO_SMALL (a command or response over 1,024 bytes) TPM_SIZE,
// EFI_INVALID_PARAMETER (the blocks' lengths refused) TPM_BAD_PARAM_SIZE,
// anything else (a time-out, a malformed response, a shut-down or
// unavailable interface) TPM_FAIL.
uint32_t TpmCodeForRefusal(uint32_t eax);
inline constexpr uint32_t kTpmFail = 0x09;
inline constexpr uint32_t kTpmSize = 0x17;
inline constexpr uint32_t kTpmBadParamSize = 0x19;

// A 10-byte TPM 1.2 error response: TPM_TAG_RSP_COMMAND, paramSize 10, the code.
std::vector<uint8_t> TpmErrorResponse(uint32_t code);

uint32_t TpmOrdinalOf(const std::vector<uint8_t> &command);
uint32_t TpmReturnCodeOf(const std::vector<uint8_t> &response);

class DriverTpm {
 public:
  // The blocks are reserved once in the caller's memory and used for every command.
  DriverTpm(Board &board, Caller &caller);

  // The command must fit an input block (kPassThroughCommandMax bytes).
  PassedCommand Execute(const std::vector<uint8_t> &command);
  uint64_t calls() const { return calls_; }

 private:
  Board &board_;
  Caller &caller_;
  uint64_t input_block_;
  uint64_t output_block_;
  uint64_t calls_ = 0;
};

}  // namespace tcgsim
