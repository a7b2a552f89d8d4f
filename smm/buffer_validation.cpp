#include "smm/buffer_validation.h"

#include "board/chipset.h"
#include "firmware/base_lib.h"
#include "firmware/module_state.h"
#include "smm/range_search.h"
#include "tpm/tis.h"

MODULE_STATE EFI_SMRAM_DESCRIPTOR *SmramRanges;
MODULE_STATE UINT64 SmramRangeCount;
MODULE_STATE UINT64 MaxPhysicalAddress;
MODULE_STATE UINT8 SmmLocked;
MODULE_STATE UINT8 *CapturedMemoryMap;
MODULE_STATE UINT64 CapturedMemoryMapCount;
MODULE_STATE UINT64 CapturedDescriptorSize;
MODULE_STATE EFI_GCD_MEMORY_SPACE_DESCRIPTOR *UntestedReservedRanges;
MODULE_STATE UINT64 UntestedReservedCount;
MODULE_STATE EFI_MEMORY_ATTRIBUTES_TABLE *MemoryAttributesTableCopy;
MODULE_STATE EFI_GCD_MEMORY_SPACE_DESCRIPTOR *MmioRanges;
MODULE_STATE UINT64 MmioRangeCount;
MODULE_STATE EFI_PHYSICAL_ADDRESS ReportedLogAreaStart;
MODULE_STATE UINT64 ReportedLogAreaLength;

namespace {

// Only the first clause can hold for an empty buffer.
bool Overlaps(UINT64 Buffer, UINT64 Length, UINT64 Start, UINT64 Size) {
  return (Buffer >= Start && Buffer < Start + Size) || (Start >= Buffer && Start < Buffer + Length);
}

// Device registers the driver reaches itself. Firmware may report them as
// reserved memory, so neither the lock state nor the maps may let a caller
// have the driver read or write them.
struct DEVICE_WINDOW {
  UINT64 Base;
  UINT64 Size;
};
constexpr DEVICE_WINDOW DeviceWindows[] = {
    {PCIE_WINDOW_BASE, PCIE_WINDOW_SIZE},
    {TPM_TIS_BASE, TPM_TIS_SIZE},
};

bool TouchesDeviceWindow(UINT64 Buffer, UINT64 Length) {
  for (const DEVICE_WINDOW &Window : DeviceWindows) {
    if (Overlaps(Buffer, Length, Window.Base, Window.Size)) {
      return true;
    }
  }
  return false;
}

bool TouchesMmio(UINT64 Buffer, UINT64 Length) {
  for (UINT64 Index = 0; Index < MmioRangeCount; Index++) {
    if (Overlaps(Buffer, Length, MmioRanges[Index].BaseAddress, MmioRanges[Index].Length)) {
      return true;
    }
  }
  return false;
}

// The capture left the map sorted for a search by bisection.
bool InsideOneCapturedDescriptor(UINT64 Buffer, UINT64 Length) {
  return MemoryMapContains(CapturedMemoryMap, CapturedMemoryMapCount, CapturedDescriptorSize, Buffer, Length);
}

bool TouchesUntestedReserved(UINT64 Buffer, UINT64 Length) {
  for (UINT64 Index = 0; Index < UntestedReservedCount; Index++) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &Range = UntestedReservedRanges[Index];
    if (Overlaps(Buffer, Length, Range.BaseAddress, Range.Length)) {
      return true;
    }
  }
  return false;
}

// The capture kept only the table's read-only runtime entries, sorted.
bool TouchesReadOnlyRuntime(UINT64 Buffer, UINT64 Length) {
  return MemoryAttributesTableCopy != nullptr &&
         AttributesTableTouchesReadOnly(MemoryAttributesTableCopy, Buffer, Length);
}

}  // namespace

BOOLEAN IsBufferOutsideSmramValid(EFI_PHYSICAL_ADDRESS Buffer, UINT64 Length) {
  // Without the SMRAM map no range can be told apart from SMRAM.
  if (SmramRangeCount == 0) {
    return FALSE;
  }
  if (Length > MaxPhysicalAddress || Buffer > MaxPhysicalAddress) {
    return FALSE;
  }
  // The last byte may be MaxPhysicalAddress itself; from here on Buffer + Length cannot wrap.
  if (Length != 0 && Buffer > MaxPhysicalAddress - Length + 1) {
    return FALSE;
  }
  for (UINT64 Index = 0; Index < SmramRangeCount; Index++) {
    if (Overlaps(Buffer, Length, SmramRanges[Index].CpuStart, SmramRanges[Index].PhysicalSize)) {
      return FALSE;
    }
  }
  if (TouchesDeviceWindow(Buffer, Length)) {
    return FALSE;
  }
  if (SmmLocked == 0) {
    return TRUE;
  }
  if (CapturedMemoryMapCount == 0 || !InsideOneCapturedDescriptor(Buffer, Length)) {
    return FALSE;
  }
  if (TouchesUntestedReserved(Buffer, Length) || TouchesReadOnlyRuntime(Buffer, Length) ||
      TouchesMmio(Buffer, Length)) {
    return FALSE;
  }
  return TRUE;
}

BOOLEAN IsCallerOutputBufferValid(EFI_PHYSICAL_ADDRESS Buffer, UINT64 Length) {
  if (!IsBufferOutsideSmramValid(Buffer, Length)) {
    return FALSE;
  }
  // No log area reported: nothing to keep out of.
  if (ReportedLogAreaLength != 0 && Overlaps(Buffer, Length, ReportedLogAreaStart, ReportedLogAreaLength)) {
    return FALSE;
  }
  return TRUE;
}
