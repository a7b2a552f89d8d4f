// Fault injection for a firmware service or a device operation: make it absent,
// or make its n-th call (and optionally every later one) fail with a status.
#pragma once

#include <cstdint>

#include "firmware/uefi_types.h"

namespace sim {

struct ServiceFault {
  bool absent = false;
  uint64_t fail_on_call = 0;  // 1-based; 0 never fails
  bool keep_failing = false;  // every call from fail_on_call on fails
  EFI_STATUS status = EFI_DEVICE_ERROR;
  uint64_t calls = 0;

  void FailOn(uint64_t call, EFI_STATUS with, bool and_after = false) {
    fail_on_call = call;
    status = with;
    keep_failing = and_after;
  }
  // Counts the call; EFI_SUCCESS when it goes through, else the status to fail with.
  EFI_STATUS Next() {
    ++calls;
    if (fail_on_call != 0 && (calls == fail_on_call || (keep_failing && calls > fail_on_call))) return status;
    return EFI_SUCCESS;
  }
};

}  // namespace sim
