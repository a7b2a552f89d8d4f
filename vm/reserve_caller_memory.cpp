// Memory for pre-OS callers of the SMM driver. Once SMM is locked the driver
// accepts caller blocks only in memory that the End-of-DXE memory map lists as
// reserved, runtime or ACPI NVS, as a board's map shows the areas it keeps for
// pre-OS code; a UEFI application's own pool is not among them. This DXE
// driver runs before End-of-DXE, reserves such memory below 4 GiB (the
// interface carries 32-bit addresses), puts the callers' SMI-raising code in a
// page of runtime code and publishes where both are.
#include "firmware/base_lib.h"
#include "vm/test_platform.h"

namespace {

constexpr UINTN CallerMemoryPages = 64;  // 256 KiB
constexpr EFI_PHYSICAL_ADDRESS Below4GiB = 0xFFFFFFFF;

VM_CALLER_MEMORY_PROTOCOL CallerMemory;

}  // namespace

extern "C" EFI_STATUS EFIAPI ReserveCallerMemoryEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_PHYSICAL_ADDRESS Base = Below4GiB;
  RETURN_ON_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, CallerMemoryPages, &Base));
  EFI_PHYSICAL_ADDRESS Stub = Below4GiB;
  RETURN_ON_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, 1, &Stub));
  CopyMem(PhysicalToPointer(Stub), RaiseStubCode, sizeof(RaiseStubCode));
  CallerMemory = {Base, CallerMemoryPages * EFI_PAGE_SIZE, Stub};
  EFI_HANDLE Handle = nullptr;
  return BootServices->InstallProtocolInterface(&Handle, &gVmCallerMemoryProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &CallerMemory);
}
