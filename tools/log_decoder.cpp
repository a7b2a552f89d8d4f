/*
 * Decodes a TPM 1.2 event log held in memory, replays its digests into PCR values and encodes
 * records back into bytes. DecodeLog walks from record to record until the end marker, damage or
 * the last byte, and keeps the records read before that point. ReplayPcrs folds their digests into
 * each PCR through Extend, which hashes with Sha1. Le32 and PutLe32 are the counterparts that read
 * and write the little-endian integers of a record.
 */
#include "tools/log_decoder.h"

#include <openssl/sha.h>

#include <cstring>

namespace tcgsim {

namespace {

constexpr uint32_t kEndMarker = 0xFFFFFFFF;

struct EventTypeEntry {
  uint32_t value;
  const char *name;
};

// TCG PC Client event types for TPM 1.2, and the EFI ones.
constexpr EventTypeEntry kEventTypes[] = {
    {0x00, "EV_PREBOOT_CERT"},
    {0x01, "EV_POST_CODE"},
    {0x02, "EV_UNUSED"},
    {0x03, "EV_NO_ACTION"},
    {0x04, "EV_SEPARATOR"},
    {0x05, "EV_ACTION"},
    {0x06, "EV_EVENT_TAG"},
    {0x07, "EV_S_CRTM_CONTENTS"},
    {0x08, "EV_S_CRTM_VERSION"},
    {0x09, "EV_CPU_MICROCODE"},
    {0x0A, "EV_PLATFORM_CONFIG_FLAGS"},
    {0x0B, "EV_TABLE_OF_DEVICES"},
    {0x0C, "EV_COMPACT_HASH"},
    {0x0D, "EV_IPL"},
    {0x0E, "EV_IPL_PARTITION_DATA"},
    {0x0F, "EV_NONHOST_CODE"},
    {0x10, "EV_NONHOST_CONFIG"},
    {0x11, "EV_NONHOST_INFO"},
    {0x12, "EV_OMIT_BOOT_DEVICE_EVENTS"},
    {0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
    {0x80000002, "EV_EFI_VARIABLE_BOOT"},
    {0x80000003, "EV_EFI_BOOT_SERVICES_APPLICATION"},
    {0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
    {0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
    {0x80000006, "EV_EFI_GPT_EVENT"},
    {0x80000007, "EV_EFI_ACTION"},
    {0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
    {0x80000009, "EV_EFI_HANDOFF_TABLES"},
    {0x800000E0, "EV_EFI_VARIABLE_AUTHORITY"},
};

}  // namespace

DecodedLog DecodeLog(const std::vector<uint8_t> &bytes) {
  DecodedLog log;
  uint64_t at = 0;
  const uint64_t size = bytes.size();
  while (at < size) {
    const uint64_t left = size - at;
    // Tested before the header size, because the marker may be the last four bytes of the log. It
    // stands where a PCR index would, and would otherwise be reported as damage.
    if (left >= 4 && Le32(bytes, at) == kEndMarker) {
      log.end_marker = true;
      break;
    }
    if (left < kRecordHeaderSize) {
      log.damage = {at, "a record header needs 32 bytes, " + std::to_string(left) + " are left"};
      break;
    }
    // Layout of a record: PCR at 0, event type at 4, digest at 8, data size at 28, data from 32
    // on.
    LogRecord record;
    record.offset = at;
    record.pcr = Le32(bytes, at);
    record.event_type = Le32(bytes, at + 4);
    std::memcpy(record.digest.data(), bytes.data() + at + 8, record.digest.size());
    const uint32_t data_size = Le32(bytes, at + 28);
    if (record.pcr >= kPcrCount) {
      log.damage = {at, "PCR index " + std::to_string(record.pcr) + " is not a TPM 1.2 PCR (0 to 23)"};
      break;
    }
    // Comparing with the bytes left avoids a sum, and the check above keeps the subtraction from
    // wrapping. With 40 bytes left, a data size of 8 passes and 9 is damage.
    if (data_size > left - kRecordHeaderSize) {
      log.damage = {at, "its " + std::to_string(data_size) + " bytes of event data run past the end of the log (" +
                            std::to_string(left - kRecordHeaderSize) + " bytes left)"};
      break;
    }
    record.data.assign(bytes.begin() + static_cast<long>(at + kRecordHeaderSize),
                       bytes.begin() + static_cast<long>(at + kRecordHeaderSize + data_size));
    // Moves on only once the whole record is accepted, so after damage bytes_used is the offset of
    // the bad record.
    at += kRecordHeaderSize + data_size;
    log.records.push_back(std::move(record));
  }
  log.bytes_used = at;  // the marker, the damaged record or the end
  return log;
}

std::map<uint32_t, Digest> ReplayPcrs(const std::vector<LogRecord> &records) {
  std::map<uint32_t, Digest> pcrs;
  // A PCR seen for the first time starts from an all-zero digest, which the map creates. The
  // records must be in log order, since each result feeds the next.
  for (const LogRecord &record : records) pcrs[record.pcr] = Extend(pcrs[record.pcr], record.digest);
  return pcrs;
}

std::string EventTypeName(uint32_t type) {
  for (const EventTypeEntry &entry : kEventTypes) {
    if (entry.value == type) return entry.name;
  }
  // A type not in the table prints as hex, such as 0x00000013. EventTypeFromName knows only the
  // table's names and does not turn this form back.
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", type);
  return text;
}

std::optional<uint32_t> EventTypeFromName(const std::string &text) {
  for (const EventTypeEntry &entry : kEventTypes) {
    if (text == entry.name) return entry.value;
  }
  return std::nullopt;
}

Digest Sha1(const std::vector<uint8_t> &bytes) {
  Digest digest{};
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// The old value comes first in the hashed bytes; swapping the two would give another PCR value.
Digest Extend(const Digest &old, const Digest &digest) {
  std::vector<uint8_t> both(old.begin(), old.end());
  both.insert(both.end(), digest.begin(), digest.end());
  return Sha1(both);
}

std::vector<uint8_t> Bytes(const Digest &digest) { return std::vector<uint8_t>(digest.begin(), digest.end()); }

// Writes the layout DecodeLog reads; four bytes of data give a record of 36 bytes. The record's
// offset is not stored.
std::vector<uint8_t> EncodeRecord(const LogRecord &record) {
  std::vector<uint8_t> bytes;
  PutLe32(bytes, record.pcr);
  PutLe32(bytes, record.event_type);
  bytes.insert(bytes.end(), record.digest.begin(), record.digest.end());
  PutLe32(bytes, static_cast<uint32_t>(record.data.size()));
  bytes.insert(bytes.end(), record.data.begin(), record.data.end());
  return bytes;
}

// Has no bounds check: the caller must make sure that four bytes are there. Each byte is widened
// before its shift, so the top one cannot run into a sign bit; 78 56 34 12 reads as 0x12345678.
uint32_t Le32(const std::vector<uint8_t> &bytes, uint64_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t> &bytes, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace tcgsim
