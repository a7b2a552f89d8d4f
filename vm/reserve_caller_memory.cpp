// Memory for pre-OS callers of the SMM driver. Once SMM is locked the driver
// accepts caller blocks only in memory that the End-of-DXE memory map lists as
// reserved, runtime or ACPI NVS, as a board's map shows the areas it keeps for
// pre-OS code; a UEFI application's own pool is not among them. This DXE
// driver runs before End-of-DXE, reserves such memory below 4 GiB (the
// interface carries 32-bit addresses), puts the callers' SMI-raising code in a
// page of runtime code and its mailbox in a page of reserved memory, and
// publishes where they are.
#include "firmware/base_lib.h"
#include "vm/test_platform.h"

namespace {

constexpr UINTN CallerMemoryPages = 64;  // 256 KiB
constexpr EFI_PHYSICAL_ADDRESS Below4GiB = 0xFFFFFFFF;

constexpr UINTN RaiseStubRoom = 64;
static_assert(sizeof(RaiseMarkCode) + sizeof(RaiseOutDxCode) <= RaiseStubRoom &&
              sizeof(RaiseMarkCode) + sizeof(RaiseOutImmediateCode) <= RaiseStubRoom);
VM_CALLER_MEMORY_PROTOCOL CallerMemory;

// The mailbox marking, then the raise itself.
VOID PutRaiseCode(EFI_PHYSICAL_ADDRESS At, EFI_PHYSICAL_ADDRESS Mailbox, const UINT8 *Raise, UINTN RaiseLength) {
  auto *Code = static_cast<UINT8 *>(PhysicalToPointer(At));
  CopyMem(Code, RaiseMarkCode, sizeof(RaiseMarkCode));
  CopyMem(Code + RaiseMailboxImmediate, &Mailbox, sizeof(Mailbox));
  CopyMem(Code + sizeof(RaiseMarkCode), Raise, RaiseLength);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ReserveCallerMemoryEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  EFI_PHYSICAL_ADDRESS Base = Below4GiB;
  RETURN_ON_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, CallerMemoryPages, &Base));
  EFI_PHYSICAL_ADDRESS Mailbox = Below4GiB;
  RETURN_ON_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, 1, &Mailbox));
  SetMem(PhysicalToPointer(Mailbox), EFI_PAGE_SIZE, 0);
  EFI_PHYSICAL_ADDRESS Stub = Below4GiB;
  RETURN_ON_ERROR(BootServices->AllocatePages(AllocateMaxAddress, EfiRuntimeServicesCode, 1, &Stub));
  const EFI_PHYSICAL_ADDRESS StubDx = Stub + RaiseStubRoom;
  PutRaiseCode(Stub, Mailbox, RaiseOutImmediateCode, sizeof(RaiseOutImmediateCode));
  PutRaiseCode(StubDx, Mailbox, RaiseOutDxCode, sizeof(RaiseOutDxCode));
  CallerMemory = {Base, CallerMemoryPages * EFI_PAGE_SIZE, Stub, StubDx, Mailbox};
  EFI_HANDLE Handle = nullptr;
  return BootServices->InstallProtocolInterface(&Handle, &gVmCallerMemoryProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &CallerMemory);
}
