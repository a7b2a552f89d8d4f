#include "tools/serve/driver_tpm.h"

#include <stdexcept>

#include "tools/calls/decode.h"
#include "tools/common/format.h"

namespace tcgsim {

namespace {

constexpr size_t kTpmHeaderSize = 10;
constexpr uint16_t kTagResponseCommand = 0x00C4;  // TPM_TAG_RSP_COMMAND
constexpr uint32_t kEaxBufferTooSmall = 0x00170001;
constexpr uint32_t kEaxInvalidParameter = 0x00190001;
// Room for the largest response the interface carries.
constexpr uint16_t kOutputBlockSize = kPassThroughOutputHeader + kInterfaceBufferSize;

uint32_t Be32(const std::vector<uint8_t> &b, size_t at) {
  if (b.size() < at + 4) return 0;
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

std::string Bytes(size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// The driver's refusal in words: the return code's meaning, and for a size
// refusal which of the two was too long.
std::string RefusalText(uint32_t eax, size_t command_size) {
  std::string text = DescribeReturnCode(eax);
  if (eax == kEaxBufferTooSmall)
    text += command_size > kInterfaceBufferSize
                ? ": the command is " + Bytes(command_size) + ", over the interface's " + Bytes(kInterfaceBufferSize)
                : ": the TPM's response is over the interface's " + Bytes(kInterfaceBufferSize) +
                      " (the TPM carried the command out)";
  return text;
}

}  // namespace

uint32_t TpmCodeForRefusal(uint32_t eax) {
  switch (eax) {
    case kEaxBufferTooSmall:
      return kTpmSize;
    case kEaxInvalidParameter:
      return kTpmBadParamSize;
    default:
      return kTpmFail;
  }
}

std::vector<uint8_t> TpmErrorResponse(uint32_t code) {
  std::vector<uint8_t> response = {static_cast<uint8_t>(kTagResponseCommand >> 8),
                                   static_cast<uint8_t>(kTagResponseCommand), 0, 0, 0, kTpmHeaderSize};
  for (int shift = 24; shift >= 0; shift -= 8) response.push_back(static_cast<uint8_t>(code >> shift));
  return response;
}

uint32_t TpmOrdinalOf(const std::vector<uint8_t> &command) { return Be32(command, 6); }
uint32_t TpmReturnCodeOf(const std::vector<uint8_t> &response) { return Be32(response, 6); }

DriverTpm::DriverTpm(Board &board, Caller &caller)
    : board_(board),
      caller_(caller),
      input_block_(caller_.Reserve(kPassThroughInputHeader + kPassThroughCommandMax, "the input block")),
      output_block_(caller_.Reserve(kOutputBlockSize, "the output block")) {}

PassedCommand DriverTpm::Execute(const std::vector<uint8_t> &command) {
  if (command.size() > kPassThroughCommandMax)
    throw std::logic_error("a command of " + Bytes(command.size()) + " does not fit an input block");
  PassedCommand passed;
  passed.ordinal = TpmOrdinalOf(command);
  passed.command_size = command.size();
  board_.caller().WriteBlock(input_block_, PassThroughInput(command, kOutputBlockSize));
  sim::LegacyRegisters in;
  in.edi = static_cast<uint32_t>(input_block_);
  in.esi = static_cast<uint32_t>(output_block_);
  const CallResult call = caller_.Call(2, in, output_block_, kOutputBlockSize);
  ++calls_;
  passed.eax = call.after.eax;
  if (!call.ok()) {
    passed.refusal = RefusalText(passed.eax, command.size());
    passed.response = TpmErrorResponse(TpmCodeForRefusal(passed.eax));
    passed.tpm_return_code = TpmReturnCodeOf(passed.response);
    return passed;
  }
  // OPBLength: 4 + the response bytes the driver stored. They go back as they
  // stand; a count that disagrees with the response's paramSize is reported.
  const std::vector<uint8_t> &out = call.output;
  size_t stored = static_cast<size_t>(out[0] | out[1] << 8);
  if (stored < kPassThroughOutputHeader || stored > out.size()) {
    passed.damage = "OPBLength " + std::to_string(stored) + " is outside the output block (4 to " +
                    std::to_string(out.size()) + ")";
    stored = stored < kPassThroughOutputHeader ? kPassThroughOutputHeader : out.size();
  }
  passed.response.assign(out.begin() + kPassThroughOutputHeader, out.begin() + static_cast<long>(stored));
  passed.tpm_return_code = TpmReturnCodeOf(passed.response);
  const size_t size = passed.response.size();
  if (passed.damage.empty() && (size < kTpmHeaderSize || Be32(passed.response, 2) != size))
    passed.damage = "the output block holds " + Bytes(size) + " of response, its paramSize says " +
                    std::to_string(Be32(passed.response, 2));
  return passed;
}

}  // namespace tcgsim
