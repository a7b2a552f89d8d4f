#include "smm/smm_environment.h"

#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/handles.h"
#include "firmware/hardware.h"
#include "firmware/module_state.h"
#include "smm/buffer_validation.h"

MODULE_STATE EFI_SMRAM_DESCRIPTOR *PoolSmramRanges;
MODULE_STATE UINT64 PoolSmramRangeCount;

namespace {

// CPUID: the largest extended leaf, and the leaf whose EAX bits 7..0 give the
// physical address width.
constexpr UINT32 CPUID_EXTENDED_FUNCTION = 0x80000000;
constexpr UINT32 CPUID_VIR_PHY_ADDRESS_SIZE = 0x80000008;
constexpr UINT32 CPUID_PHYSICAL_ADDRESS_BITS_MASK = 0xFF;
// The width when neither a CPU HOB nor that leaf tells it.
constexpr UINT8 DEFAULT_PHYSICAL_ADDRESS_BITS = 36;
// Four-level paging maps no more.
constexpr UINT8 MAX_PHYSICAL_ADDRESS_BITS = 48;

VOID LocateSmst() {
  auto *SmmBase = static_cast<EFI_SMM_BASE2_PROTOCOL *>(LocateBootProtocol(&gEfiSmmBase2ProtocolGuid));
  if (SmmBase == nullptr) {
    return;
  }
  EFI_SMM_SYSTEM_TABLE2 *Table = nullptr;
  if (EFI_ERROR(SmmBase->GetSmstLocation(SmmBase, &Table))) {
    return;
  }
  Smst = Table;
}

// One copy of the SMRAM map in its own SMRAM pool buffer. The count stays 0
// unless GetCapabilities filled the buffer: an unfilled one holds no
// descriptors, and its reported size may exceed what was allocated.
VOID CaptureSmramMap(EFI_SMRAM_DESCRIPTOR **Ranges, UINT64 *Count) {
  auto *SmmAccess = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(LocateBootProtocol(&gEfiSmmAccess2ProtocolGuid));
  if (SmmAccess == nullptr) {
    return;
  }
  UINTN Size = 0;
  (VOID) SmmAccess->GetCapabilities(SmmAccess, &Size, nullptr);
  auto *Map = static_cast<EFI_SMRAM_DESCRIPTOR *>(SmmAllocateBuffer(Size));
  if (Map == nullptr) {
    return;
  }
  *Ranges = Map;
  if (EFI_ERROR(SmmAccess->GetCapabilities(SmmAccess, &Size, Map))) {
    return;
  }
  *Count = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

// SizeOfMemorySpace of the first CPU HOB; FALSE when the list ends without one.
BOOLEAN FindCpuHobAddressBits(UINT8 *Bits) {
  const auto *Hob = static_cast<const UINT8 *>(HobList);
  if (Hob == nullptr) {
    return FALSE;
  }
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    const UINT16 HobType = Header->HobType;
    if (HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return FALSE;
    }
    if (HobType == EFI_HOB_TYPE_CPU) {
      *Bits = reinterpret_cast<const EFI_HOB_CPU *>(Hob)->SizeOfMemorySpace;
      return TRUE;
    }
    Hob += Header->HobLength;
  }
}

UINT8 CpuidAddressBits() {
  UINT32 MaxExtendedLeaf = 0;
  AsmCpuid(CPUID_EXTENDED_FUNCTION, &MaxExtendedLeaf, nullptr, nullptr, nullptr);
  if (MaxExtendedLeaf < CPUID_VIR_PHY_ADDRESS_SIZE) {
    return DEFAULT_PHYSICAL_ADDRESS_BITS;
  }
  UINT32 AddressSizes = 0;
  AsmCpuid(CPUID_VIR_PHY_ADDRESS_SIZE, &AddressSizes, nullptr, nullptr, nullptr);
  return static_cast<UINT8>(AddressSizes & CPUID_PHYSICAL_ADDRESS_BITS_MASK);
}

UINT64 HighestPhysicalAddress() {
  UINT8 Bits = 0;
  if (!FindCpuHobAddressBits(&Bits)) {
    Bits = CpuidAddressBits();
  }
  if (Bits > MAX_PHYSICAL_ADDRESS_BITS) {
    Bits = MAX_PHYSICAL_ADDRESS_BITS;
  }
  return (UINT64{1} << Bits) - 1;
}

}  // namespace

VOID *LocateBootProtocol(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (BootServices == nullptr || EFI_ERROR(BootServices->LocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}

VOID *LocateSmmProtocol(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (Smst == nullptr || EFI_ERROR(Smst->SmmLocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}

VOID SmmEnvironmentInit(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE *SystemTable) {
  ::SystemTable = SystemTable;
  BootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  LocateSmst();
  CaptureSmramMap(&PoolSmramRanges, &PoolSmramRangeCount);
  VOID *Table = nullptr;
  (VOID) FindConfigurationTable(&gEfiDxeServicesTableGuid, &Table);
  DxeServices = static_cast<DXE_SERVICES *>(Table);
  (VOID) FindConfigurationTable(&gEfiHobListGuid, &HobList);
  CaptureSmramMap(&SmramRanges, &SmramRangeCount);
  MaxPhysicalAddress = HighestPhysicalAddress();
}

VOID *SmmAllocateBuffer(UINTN Size) {
  if (Smst == nullptr) {
    return nullptr;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(Smst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID *SmmAllocateCopy(UINTN Size, const VOID *Source) {
  VOID *Buffer = SmmAllocateBuffer(Size);
  if (Buffer != nullptr && Size != 0 && Buffer != Source) {
    CopyMem(Buffer, Source, Size);
  }
  return Buffer;
}

VOID SmmFreeBuffer(VOID *Buffer) {
  if (Buffer == nullptr) {
    return;
  }
  if (IsAddressInSmram(reinterpret_cast<UINTN>(Buffer))) {
    if (Smst != nullptr) {
      (VOID) Smst->SmmFreePool(Buffer);
    }
    return;
  }
  if (BootServices != nullptr) {
    (VOID) BootServices->FreePool(Buffer);
  }
}

BOOLEAN IsAddressInSmram(EFI_PHYSICAL_ADDRESS Address) {
  // Both tables hold the same ranges: without the pool's own, the validation
  // table keeps an SMRAM buffer from going to the boot services' FreePool.
  const EFI_SMRAM_DESCRIPTOR *Ranges = PoolSmramRanges;
  UINT64 Count = PoolSmramRangeCount;
  if (Count == 0) {
    Ranges = SmramRanges;
    Count = SmramRangeCount;
  }
  for (UINT64 Index = 0; Index < Count; Index++) {
    const EFI_SMRAM_DESCRIPTOR &Range = Ranges[Index];
    // Offset form: a range that ends at the top of the space does not wrap.
    if (Address >= Range.CpuStart && Address - Range.CpuStart < Range.PhysicalSize) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS FindConfigurationTable(const EFI_GUID *Guid, VOID **Table) {
  *Table = nullptr;
  if (SystemTable == nullptr || SystemTable->NumberOfTableEntries == 0) {
    return EFI_NOT_FOUND;
  }
  const UINTN Count = SystemTable->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE *Entries = SystemTable->ConfigurationTable;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (CompareGuid(&Entries[Index].VendorGuid, Guid)) {
      *Table = Entries[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
