#include "smm/buffer_validation.h"

#include "firmware/base_lib.h"
#include "firmware/module_state.h"
#include "smm/range_search.h"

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

namespace {

// Only the first clause can hold for an empty buffer.
bool Overlaps(UINT64 Buffer, UINT64 Length, UINT64 Start, UINT64 Size) {
  return (Buffer >= Start && Buffer < Start + Size) || (Start >= Buffer && Start < Buffer + Length);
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
  if (SmmLocked == 0) {
    return TRUE;
  }
  if (CapturedMemoryMapCount == 0 || !InsideOneCapturedDescriptor(Buffer, Length)) {
    return FALSE;
  }
  if (TouchesUntestedReserved(Buffer, Length) || TouchesReadOnlyRuntime(Buffer, Length)) {
    return FALSE;
  }
  return TRUE;
}
