// A handle database as the UEFI boot services and the SMM core keep one:
// handles carrying (GUID, interface) pairs. A lookup by GUID answers the
// first interface installed for it. Handles are distinct non-null values that
// nobody dereferences.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "firmware/uefi_types.h"

namespace sim {

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);

class ProtocolDatabase {
 public:
  struct Entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *interface;
  };
  using Pairs = std::vector<std::pair<EFI_GUID, void *>>;

  EFI_HANDLE NewHandle();
  // Installs all the pairs on *handle (a new handle when it is null) or none:
  // EFI_INVALID_PARAMETER for a null handle pointer, a handle this database
  // never made, or a GUID the handle already carries or that the pairs repeat.
  EFI_STATUS Install(EFI_HANDLE *handle, const Pairs &pairs);
  // The first entry installed for the GUID, or null.
  const Entry *Locate(const EFI_GUID &guid) const;
  // Takes every interface of the GUID off its handle, as a platform that
  // never provided the protocol would have it.
  void Remove(const EFI_GUID &guid);

  const std::vector<Entry> &entries() const { return entries_; }

 private:
  bool Carries(EFI_HANDLE handle, const EFI_GUID &guid) const;
  bool Made(EFI_HANDLE handle) const;

  std::deque<char> handles_;  // a handle is the address of one of these
  std::vector<Entry> entries_;
};

// LocateProtocol over a database, as boot services and the SMM core answer it.
// Registrations of protocol notifications are not kept, so a lookup that
// names one finds nothing.
EFI_STATUS LocateInterface(const ProtocolDatabase &database, const EFI_GUID *protocol, void *registration,
                           void **interface);

}  // namespace sim
