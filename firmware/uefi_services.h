// The UEFI system table, boot services and DXE services tables, laid out as the
// UEFI and PI standards define them. Only the services the driver calls
// carry a typed pointer; the others keep their slot so every offset is right.
#pragma once

#include "firmware/uefi_types.h"

// Selects how AllocatePages reads Memory on entry: ignored for AllocateAnyPages, the highest
// acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. On success
// Memory holds the address obtained.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress };

using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI *)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI *)(VOID *Buffer);
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI *)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI *)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_GET_MEMORY_MAP = EFI_STATUS(EFIAPI *)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                                UINTN *MapKey, UINTN *DescriptorSize,
                                                UINT32 *DescriptorVersion);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Registration,
                                                 VOID **Interface);
// Variadic: pairs of (GUID, interface) ended by a null GUID.
using EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle, ...);

// Zero is the only interface type UEFI defines, so installs pass this value.
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                            EFI_INTERFACE_TYPE InterfaceType,
                                                            VOID *Interface);
using EFI_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                              VOID *Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI *)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                 VOID **Interface);
// Selects which LocateHandle argument counts: none for AllHandles, SearchKey for ByRegisterNotify,
// Protocol for ByProtocol. BufferSize is in bytes, so 24 returned means three handles.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI *)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                               VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);

// To call a service that is still a VOID pointer, give its slot a function type in place; the
// width stays 8 bytes and no later offset moves.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  // Step through the result by the DescriptorSize it returns, not by
  // sizeof(EFI_MEMORY_DESCRIPTOR), because firmware may use longer descriptors. Allocating the
  // buffer can itself grow the map, so a size obtained earlier needs some slack.
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  // Takes only pointers that came from pool allocation; pages go back through FreePages with their
  // page count.
  EFI_FREE_POOL FreePool;
  VOID *CreateEvent;
  VOID *SetTimer;
  VOID *WaitForEvent;
  VOID *SignalEvent;
  VOID *CloseEvent;
  VOID *CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // A slot the standard leaves unused; without it every service below would be read 8 bytes too
  // early.
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  VOID *LocateDevicePath;
  VOID *InstallConfigurationTable;
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  VOID *ExitBootServices;
  VOID *GetNextMonotonicCount;
  VOID *Stall;
  VOID *SetWatchdogTimer;
  VOID *ConnectController;
  VOID *DisconnectController;
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  // Returns the first instance found, so where several handles carry the protocol, LocateHandle
  // and HandleProtocol are needed to reach the rest.
  EFI_LOCATE_PROTOCOL LocateProtocol;
  // The closing null must be pointer-sized, such as nullptr: a plain 0 passes through the variadic
  // call as a 32-bit int, and the callee reads 64 bits.
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  VOID *CalculateCrc32;
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};
// The 24-byte header plus four 8-byte slots gives 56.
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
// 37 slots come before this one: 24 + 37 * 8 = 320. A slot lost or doubled above shows up here.
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328);
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);

// FirmwareRevision is followed by 4 bytes of compiler padding, so ConsoleInHandle sits at 40 and
// BootServices at 96.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID *ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID *StdErr;
  VOID *RuntimeServices;
  // Usable only until ExitBootServices; code that can run later, SMI handlers included, must not
  // call through it.
  EFI_BOOT_SERVICES *BootServices;
  // The number of entries in ConfigurationTable, which has no end marker, so a search by GUID must
  // stop at this count.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

using EFI_GET_MEMORY_SPACE_MAP = EFI_STATUS(EFIAPI *)(UINTN *NumberOfDescriptors,
                                                      EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);

// Found through the configuration table entry whose GUID is gEfiDxeServicesTableGuid, not through
// a protocol.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *AddMemorySpace;
  VOID *AllocateMemorySpace;
  VOID *FreeMemorySpace;
  VOID *RemoveMemorySpace;
  VOID *GetMemorySpaceDescriptor;
  VOID *SetMemorySpaceAttributes;
  // Allocates the descriptor array itself, unlike GetMemoryMap, and the caller releases it with
  // FreePool. The count returned is in descriptors, not bytes.
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  VOID *AddIoSpace;
  VOID *AllocateIoSpace;
  VOID *FreeIoSpace;
  VOID *RemoveIoSpace;
  VOID *GetIoSpaceDescriptor;
  VOID *GetIoSpaceMap;
  VOID *Dispatch;
  VOID *Schedule;
  VOID *Trust;
  VOID *ProcessFirmwareVolume;
  VOID *SetMemorySpaceCapabilities;
};
// Six slots after the 24-byte header: 24 + 6 * 8 = 72.
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceMap) == 72);
static_assert(sizeof(DXE_SERVICES) == 168);
