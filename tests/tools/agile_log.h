// A crypto-agile event log as TPM 2.0 firmware writes it, built byte by byte
// from the TCG PC Client layout: the header event (SHA-1 and SHA-256), a
// StartupLocality event, then EFI events with their UEFI event data.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace agile_log {

using Bytes = std::vector<uint8_t>;

inline void Put(Bytes &b, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void Append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
inline Bytes Text(const std::string &s, bool nul = false) {
  Bytes b(s.begin(), s.end());
  if (nul) b.push_back(0);
  return b;
}
inline Bytes Utf16(const std::string &s) {
  Bytes b;
  for (char c : s) Put(b, static_cast<uint8_t>(c), 2);
  return b;
}
inline Bytes Hash(const EVP_MD *md, const Bytes &data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  out.resize(length);
  return out;
}

// EFI_GUID in its memory layout, from the text form's fields.
inline Bytes Guid(uint32_t a, uint16_t b, uint16_t c, const Bytes &d) {
  Bytes g;
  Put(g, a, 4);
  Put(g, b, 2);
  Put(g, c, 2);
  Append(g, d);
  return g;
}

constexpr uint16_t kSha1 = 0x0004, kSha256 = 0x000B;

struct Event {
  uint32_t pcr, type;
  Bytes measured;  // what the digests are of
  Bytes data;      // the event data
};

// The header event declaring `banks` ({algorithm, digest size}), SHA-1 and SHA-256 by default.
inline Bytes HeaderEventRecord(const std::vector<std::pair<uint16_t, uint16_t>> &banks = {{kSha1, 20}, {kSha256, 32}}) {
  Bytes id_event = Text("Spec ID Event03", true);
  Put(id_event, 0, 4);    // platformClass: client
  id_event.push_back(0);  // specVersionMinor
  id_event.push_back(2);  // specVersionMajor
  id_event.push_back(0);  // specErrata
  id_event.push_back(2);  // uintnSize: 64-bit
  Put(id_event, banks.size(), 4);  // numberOfAlgorithms
  for (const auto &[id, size] : banks) {
    Put(id_event, id, 2);
    Put(id_event, size, 2);
  }
  id_event.push_back(0);  // vendorInfoSize
  Bytes record;
  Put(record, 0, 4);                     // PCRIndex
  Put(record, 3, 4);                     // EV_NO_ACTION
  record.insert(record.end(), 20, 0);    // a SHA-1-sized digest of zeros
  Put(record, id_event.size(), 4);
  Append(record, id_event);
  return record;
}

inline Bytes AgileRecord(const Event &e, bool no_action = false) {
  Bytes record;
  Put(record, e.pcr, 4);
  Put(record, e.type, 4);
  Put(record, 2, 4);  // digest count
  Put(record, kSha1, 2);
  Append(record, no_action ? Bytes(20, 0) : Hash(EVP_sha1(), e.measured));
  Put(record, kSha256, 2);
  Append(record, no_action ? Bytes(32, 0) : Hash(EVP_sha256(), e.measured));
  Put(record, e.data.size(), 4);
  Append(record, e.data);
  return record;
}

// A crypto-agile record with the digests given, {algorithm, digest}, in that order.
inline Bytes RecordWith(uint32_t pcr, uint32_t type, const std::vector<std::pair<uint16_t, Bytes>> &digests,
                        const Bytes &data) {
  Bytes record;
  Put(record, pcr, 4);
  Put(record, type, 4);
  Put(record, digests.size(), 4);
  for (const auto &[id, digest] : digests) {
    Put(record, id, 2);
    Append(record, digest);
  }
  Put(record, data.size(), 4);
  Append(record, data);
  return record;
}

// UEFI_VARIABLE_DATA of SecureBoot (EFI_GLOBAL_VARIABLE), one byte of data.
inline Bytes SecureBootVariable() {
  Bytes v = Guid(0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C});
  Put(v, 10, 8);  // UnicodeNameLength
  Put(v, 1, 8);   // VariableDataLength
  Append(v, Utf16("SecureBoot"));
  v.push_back(1);
  return v;
}

// PciRoot(0x0)/Pci(0x1,0x1)/\EFI\BOOT\BOOTX64.EFI
inline Bytes BootLoaderPath() {
  Bytes p = {0x02, 0x01, 12, 0};
  Put(p, 0x0A0341D0, 4);
  Put(p, 0, 4);
  Append(p, {0x01, 0x01, 6, 0, 0x01, 0x01});
  const Bytes name = Utf16("\\EFI\\BOOT\\BOOTX64.EFI");
  Append(p, {0x04, 0x04});
  Put(p, 4 + name.size() + 2, 2);
  Append(p, name);
  Put(p, 0, 2);
  Append(p, {0x7F, 0xFF, 4, 0});
  return p;
}

inline Bytes ImageLoadEvent() {
  const Bytes path = BootLoaderPath();
  Bytes e;
  Put(e, 0x7E000000, 8);  // ImageLocationInMemory
  Put(e, 0x1A000, 8);     // ImageLengthInMemory
  Put(e, 0, 8);           // ImageLinkTimeAddress
  Put(e, path.size(), 8);
  Append(e, path);
  return e;
}

// With the StartupLocality event (locality 3) or without it.
inline std::vector<Event> Events(bool startup_locality = true) {
  Bytes locality = Text("StartupLocality", true);
  locality.push_back(3);
  Bytes blob;
  Put(blob, 0xFFE00000, 8);
  Put(blob, 0x200000, 8);
  std::vector<Event> events = {
      {0, 3, {}, locality},                                          // StartupLocality 3
      {0, 0x08, Utf16("1.00"), Utf16("1.00")},                       // EV_S_CRTM_VERSION
      {0, 0x80000008, Text("firmware volume"), blob},                // EV_EFI_PLATFORM_FIRMWARE_BLOB
      {7, 0x80000001, SecureBootVariable(), SecureBootVariable()},   // EV_EFI_VARIABLE_DRIVER_CONFIG
      {7, 0x04, Bytes(4, 0), Bytes(4, 0)},                           // EV_SEPARATOR
      {4, 0x80000007, Text("Calling EFI Application from Boot Option"), Text("Calling EFI Application from Boot Option")},
      {4, 0x80000003, Text("the boot loader's image"), ImageLoadEvent()},  // EV_EFI_BOOT_SERVICES_APPLICATION
  };
  if (!startup_locality) events.erase(events.begin());
  return events;
}

inline Bytes Log(bool startup_locality = true) {
  Bytes log = HeaderEventRecord();
  for (const Event &e : Events(startup_locality)) Append(log, AgileRecord(e, e.type == 3));
  return log;
}

// PCRs replayed by hand: zeros (PCR 0 from locality 3), extended with each event's digest.
inline std::map<uint32_t, Bytes> Expected(const EVP_MD *md) {
  const size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  std::map<uint32_t, Bytes> pcrs;
  for (const Event &e : Events()) {
    if (e.type == 3) continue;
    auto [it, fresh] = pcrs.try_emplace(e.pcr, Bytes(size, 0));
    if (fresh && e.pcr == 0) it->second.back() = 3;
    Bytes both = it->second;
    Append(both, Hash(md, e.measured));
    it->second = Hash(md, both);
  }
  return pcrs;
}

}  // namespace agile_log
