/*
 * Builds made-up TPM responses: a big-endian header followed by a counting pattern.
 */
#include "sim/tpm/scripted_engine.h"

namespace sim {

namespace {

constexpr uint32_t kHeaderSize = 10;

void PutBe(TpmBytes &bytes, uint32_t value, unsigned size) {
  for (unsigned i = size; i > 0; --i) bytes.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

}  // namespace

TpmBytes TpmResponseOfSize(uint32_t param_size, uint32_t return_code) {
  TpmBytes bytes;
  PutBe(bytes, kTpmTagResponseCommand, 2);
  PutBe(bytes, param_size, 4);
  PutBe(bytes, return_code, 4);
  // A param_size of 14 gives the body 00 01 02 03; past 255 the count wraps to 0.
  for (uint32_t i = kHeaderSize; i < param_size; ++i) bytes.push_back(static_cast<uint8_t>(i - kHeaderSize));
  return bytes;
}

}  // namespace sim
