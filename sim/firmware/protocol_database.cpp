/*
 * Answers protocol lookups from a flat list of entries in installation order, each tying a handle
 * to a GUID and an interface pointer. Install validates a whole batch before changing anything and
 * then appends; Locate scans from the front. LocateInterface turns that scan into the status code
 * and output pointer of a firmware call.
 */
#include "sim/firmware/protocol_database.h"

#include <cstring>

namespace sim {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

EFI_HANDLE ProtocolDatabase::NewHandle() {
  // A deque leaves its elements in place when it grows at the end, so addresses already given out
  // as handles stay valid.
  handles_.emplace_back();
  return &handles_.back();
}

bool ProtocolDatabase::Made(EFI_HANDLE handle) const {
  for (const char &each : handles_) {
    if (&each == handle) return true;
  }
  return false;
}

bool ProtocolDatabase::Carries(EFI_HANDLE handle, const EFI_GUID &guid) const {
  for (const Entry &entry : entries_) {
    if (entry.handle == handle && SameGuid(entry.guid, guid)) return true;
  }
  return false;
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *handle, const Pairs &pairs) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*handle != nullptr && !Made(*handle)) return EFI_INVALID_PARAMETER;
  // Both duplicate checks finish before a handle is made or an entry added, so a refused batch
  // leaves nothing to undo.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (*handle != nullptr && Carries(*handle, pairs[i].first)) return EFI_INVALID_PARAMETER;
    for (size_t j = 0; j < i; ++j) {
      if (SameGuid(pairs[i].first, pairs[j].first)) return EFI_INVALID_PARAMETER;
    }
  }
  if (*handle == nullptr) *handle = NewHandle();
  for (const auto &[guid, interface] : pairs) entries_.push_back({*handle, guid, interface});
  return EFI_SUCCESS;
}

// The result points into the entries_ vector, so a later Install or Remove can invalidate it.
const ProtocolDatabase::Entry *ProtocolDatabase::Locate(const EFI_GUID &guid) const {
  for (const Entry &entry : entries_) {
    if (SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

void ProtocolDatabase::Remove(const EFI_GUID &guid) {
  std::erase_if(entries_, [&](const Entry &entry) { return SameGuid(entry.guid, guid); });
}

EFI_STATUS LocateInterface(const ProtocolDatabase &database, const EFI_GUID *protocol, void *registration,
                           void **interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  const ProtocolDatabase::Entry *entry = registration == nullptr ? database.Locate(*protocol) : nullptr;
  *interface = entry != nullptr ? entry->interface : nullptr;
  return entry != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace sim
