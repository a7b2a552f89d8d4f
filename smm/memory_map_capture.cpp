#include "smm/memory_map_capture.h"

#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/handles.h"
#include "smm/buffer_validation.h"
#include "smm/range_search.h"
#include "smm/smm_environment.h"

namespace {

// GCD capability bits 58..56; reserved memory is copied when it is present and
// initialized but not tested.
constexpr UINT64 GCD_MEMORY_STATE_BITS = EFI_MEMORY_TESTED | EFI_MEMORY_INITIALIZED | EFI_MEMORY_PRESENT;
constexpr UINT64 GCD_MEMORY_UNTESTED = EFI_MEMORY_INITIALIZED | EFI_MEMORY_PRESENT;

using RecordFilter = BOOLEAN (*)(const UINT8 *Record);

// Memory that stays the firmware's once the operating system runs. The map's
// stride need not keep a record aligned.
BOOLEAN IsFirmwareMemoryType(const UINT8 *Record) {
  const UINT32 Type = ReadUnaligned32(Record + offsetof(EFI_MEMORY_DESCRIPTOR, Type));
  return Type == EfiReservedMemoryType || Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData ||
         Type == EfiACPIMemoryNVS;
}

BOOLEAN IsUntestedReserved(const UINT8 *Record) {
  const auto *Descriptor = reinterpret_cast<const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Record);
  return Descriptor->GcdMemoryType == EfiGcdMemoryTypeReserved &&
         (Descriptor->Capabilities & GCD_MEMORY_STATE_BITS) == GCD_MEMORY_UNTESTED;
}

// Device registers, whatever the memory map calls them.
BOOLEAN IsMemoryMappedIo(const UINT8 *Record) {
  return reinterpret_cast<const EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(Record)->GcdMemoryType ==
         EfiGcdMemoryTypeMemoryMappedIo;
}

// The selected records of a table, whole and packed in table order, in a
// cleared SMRAM pool buffer; null with a count of 0 when none is selected or
// the pool cannot give the buffer.
UINT8 *CopySelectedRecords(const UINT8 *Records, UINT64 RecordCount, UINT64 Stride, RecordFilter Selected,
                           UINT64 *CopiedCount) {
  *CopiedCount = 0;
  UINT64 Count = 0;
  for (UINT64 Index = 0; Index < RecordCount; Index++) {
    Count += Selected(Records + Index * Stride) ? 1 : 0;
  }
  if (Count == 0) {
    return nullptr;
  }
  auto *Copy = static_cast<UINT8 *>(SmmAllocateBuffer(Count * Stride));
  if (Copy == nullptr) {
    return nullptr;
  }
  SetMem(Copy, Count * Stride, 0);
  UINT8 *Next = Copy;
  for (UINT64 Index = 0; Index < RecordCount; Index++) {
    const UINT8 *Record = Records + Index * Stride;
    if (Selected(Record)) {
      CopyMem(Next, Record, Stride);
      Next += Stride;
    }
  }
  *CopiedCount = Count;
  return Copy;
}

// The firmware memory map in a boot-services pool buffer that the caller frees.
struct MemoryMapBuffer {
  UINT8 *Descriptors;
  UINTN Size;
  UINTN DescriptorSize;
};

// Each pass allocates exactly the size the previous call reported, so a map
// that grows meanwhile takes another pass. A buffer that was not filled is
// released at once and never read.
[[nodiscard]] EFI_STATUS GetMemoryMapInPool(MemoryMapBuffer *Map) {
  UINTN Size = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  (VOID) BootServices->GetMemoryMap(&Size, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  EFI_STATUS Status = EFI_SUCCESS;
  VOID *Buffer = nullptr;
  do {
    Buffer = nullptr;
    if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer)) || Buffer == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    Status = BootServices->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer), &MapKey,
                                        &DescriptorSize, &DescriptorVersion);
    if (EFI_ERROR(Status)) {
      (VOID) BootServices->FreePool(Buffer);
    }
  } while (Status == EFI_BUFFER_TOO_SMALL);
  RETURN_ON_ERROR(Status);
  *Map = {static_cast<UINT8 *>(Buffer), Size, DescriptorSize};
  return EFI_SUCCESS;
}

// Without a map nothing is captured, so every range is refused after the lock.
VOID CaptureMemoryMap() {
  if (BootServices == nullptr) {
    return;
  }
  MemoryMapBuffer Map{};
  if (EFI_ERROR(GetMemoryMapInPool(&Map))) {
    return;
  }
  // The buffer test reads whole descriptors at this stride.
  if (Map.DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    CapturedDescriptorSize = Map.DescriptorSize;
    CapturedMemoryMap = CopySelectedRecords(Map.Descriptors, Map.Size / Map.DescriptorSize, Map.DescriptorSize,
                                            IsFirmwareMemoryType, &CapturedMemoryMapCount);
    CapturedMemoryMapCount = SortMemoryMapForSearch(CapturedMemoryMap, CapturedMemoryMapCount, CapturedDescriptorSize);
  }
  (VOID) BootServices->FreePool(Map.Descriptors);
}

// Untested reserved memory and memory-mapped I/O, each its own copy.
VOID CaptureGcdRanges() {
  if (DxeServices == nullptr) {
    return;
  }
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
  if (EFI_ERROR(DxeServices->GetMemorySpaceMap(&Count, &Map)) || Map == nullptr) {
    return;
  }
  const auto *Records = reinterpret_cast<const UINT8 *>(Map);
  UntestedReservedRanges = reinterpret_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(CopySelectedRecords(
      Records, Count, sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), IsUntestedReserved, &UntestedReservedCount));
  MmioRanges = reinterpret_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(
      CopySelectedRecords(Records, Count, sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), IsMemoryMappedIo, &MmioRangeCount));
  if (BootServices != nullptr) {
    (VOID) BootServices->FreePool(Map);
  }
}

VOID CaptureMemoryAttributesTable() {
  VOID *Table = nullptr;
  if (EFI_ERROR(FindConfigurationTable(&gEfiMemoryAttributesTableGuid, &Table)) || Table == nullptr) {
    return;
  }
  EFI_MEMORY_ATTRIBUTES_TABLE Header;
  CopyMem(&Header, Table, sizeof(Header));
  // The buffer test reads whole descriptors at this stride.
  if (Header.NumberOfEntries != 0 && Header.DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    return;
  }
  // Formed in 64 bits: a product that wrapped in 32 would give a short copy
  // that the buffer test then walks past. A size the pool cannot give leaves
  // no copy.
  const UINT64 Size = sizeof(Header) + static_cast<UINT64>(Header.NumberOfEntries) * Header.DescriptorSize;
  MemoryAttributesTableCopy = static_cast<EFI_MEMORY_ATTRIBUTES_TABLE *>(SmmAllocateCopy(Size, Table));
  if (MemoryAttributesTableCopy != nullptr) {
    SortAttributesTableForSearch(MemoryAttributesTableCopy);
  }
}

}  // namespace

EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID * /*Protocol*/, VOID * /*Interface*/, EFI_HANDLE /*Handle*/) {
  CaptureMemoryMap();
  CaptureGcdRanges();
  CaptureMemoryAttributesTable();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID * /*Protocol*/, VOID * /*Interface*/, EFI_HANDLE /*Handle*/) {
  SmmLocked = 1;
  return EFI_SUCCESS;
}
