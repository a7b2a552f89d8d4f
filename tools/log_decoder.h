// Reading a TCG 1.2 event log as a verifier does: the records back to back,
// either exactly as long as the log or inside a whole log area whose free
// part reads 0xFF, and the SHA-1 PCR values a replay of them gives.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tcgsim {

using Digest = std::array<uint8_t, 20>;

inline constexpr uint32_t kPcrCount = 24;  // a TPM 1.2 has PCRs 0 to 23
inline constexpr uint64_t kRecordHeaderSize = 32;

struct LogRecord {
  uint64_t offset = 0;  // from the start of the log
  uint32_t pcr = 0;
  uint32_t event_type = 0;
  Digest digest{};
  std::vector<uint8_t> data;
};

struct DecodedLog {
  std::vector<LogRecord> records;
  // Bytes the records take: where the next one would go.
  uint64_t bytes_used = 0;
  // The log ended at a 0xFFFFFFFF PCR index (free space of an area), not at the end of the bytes.
  bool end_marker = false;
  // The first record that cannot be read, and why; records holds those before it.
  struct Damage {
    uint64_t offset;
    std::string reason;
  };
  std::optional<Damage> damage;
};

DecodedLog DecodeLog(const std::vector<uint8_t> &bytes);

// PCR values after extending every record's digest, from all zeros, in log order.
std::map<uint32_t, Digest> ReplayPcrs(const std::vector<LogRecord> &records);

// "EV_IPL"; an unknown type as its number.
std::string EventTypeName(uint32_t type);
// A name or a number; nullopt when it is neither.
std::optional<uint32_t> EventTypeFromName(const std::string &text);

Digest Sha1(const std::vector<uint8_t> &bytes);
// SHA-1(old || digest), what TPM_Extend makes of a PCR.
Digest Extend(const Digest &old, const Digest &digest);
std::vector<uint8_t> Bytes(const Digest &digest);

// One record in the log's own layout (header, then data).
std::vector<uint8_t> EncodeRecord(const LogRecord &record);

// The log's byte order (little-endian), also that of the interface's blocks.
uint32_t Le32(const std::vector<uint8_t> &bytes, uint64_t at);
void PutLe32(std::vector<uint8_t> &bytes, uint32_t value);

}  // namespace tcgsim
