// Little helpers for building and checking caller memory in tests.
#pragma once

#include <cstdint>
#include <vector>

namespace test {

inline void PutLe16(std::vector<uint8_t> &bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
inline void PutLe32(std::vector<uint8_t> &bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline uint32_t Le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
// TPM byte order.
inline void PutBe32(std::vector<uint8_t> &bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

// A TCG_PCR_EVENT header followed by its data.
inline std::vector<uint8_t> EventRecord(uint32_t pcr, uint32_t type, uint8_t digest_byte,
                                        const std::vector<uint8_t> &data) {
  std::vector<uint8_t> bytes;
  PutLe32(bytes, pcr);
  PutLe32(bytes, type);
  bytes.insert(bytes.end(), 20, digest_byte);
  PutLe32(bytes, static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

}  // namespace test
