// The SMM system table and the SMM protocols the driver uses, laid out as the
// PI standard (volume 4) defines them.
#pragma once

#include "firmware/uefi_services.h"

struct EFI_SMM_SYSTEM_TABLE2;

using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
using EFI_SMM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI *)(const EFI_GUID *Protocol,
                                                              EFI_SMM_NOTIFY_FN Function,
                                                              VOID **Registration);
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI *)(EFI_HANDLE DispatchHandle, const VOID *Context,
                                                          VOID *CommBuffer, UINTN *CommBufferSize);

struct EFI_SMM_IO_ACCESS2 {
  VOID *Read;
  VOID *Write;
};
// Embedded by value in the SMM system table, not pointed to: its two 16-byte pairs take 32 bytes,
// which puts SmmAllocatePool at 48 + 32 = 80.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

// The firmware owns this table and fills it in, so field order and width are the contract: a slot
// may be given a better type, but none may be added, dropped or moved.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID *SmmInstallConfigurationTable;
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  // The pool and page services share their function types with the boot services but hand out
  // SMRAM, so what is allocated here must be freed here and not through EFI_BOOT_SERVICES.
  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This array and CpuSaveState hold one entry per processor, so an index into either must stay
  // below NumberOfCpus.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;
  VOID *SmiManage;
  VOID *SmiHandlerRegister;
  VOID *SmiHandlerUnRegister;
};
// Header 24, vendor pointer 8, revision 4, compiler padding 4 and one more pointer 8 make 48.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
// Six 8-byte fields from offset 120 reach 168, and the three protocol services after them reach
// 192.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);

// Both services answer through their last argument, so that value counts only when the returned
// status is no error. GetSmstLocation is the source of the EFI_SMM_SYSTEM_TABLE2 pointer.
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_STATUS(EFIAPI *InSmm)(const EFI_SMM_BASE2_PROTOCOL *This, BOOLEAN *InSmram);
  EFI_STATUS(EFIAPI *GetSmstLocation)(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
};

struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_STATUS(EFIAPI *Open)(EFI_SMM_ACCESS2_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Close)(EFI_SMM_ACCESS2_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Lock)(EFI_SMM_ACCESS2_PROTOCOL *This);
  // SmramMapSize is in bytes, both in and out. A buffer that is too small gives
  // EFI_BUFFER_TOO_SMALL and the needed size, so callers ask twice; a returned 96 means 96 / 32 =
  // 3 descriptors.
  EFI_STATUS(EFIAPI *GetCapabilities)(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                      EFI_SMRAM_DESCRIPTOR *SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);

struct EFI_SMM_SW_REGISTER_CONTEXT {
  // The command-port value that triggers the handler. On entry to Register, all ones asks the
  // dispatcher to pick a free value and store it here, which is why the context is passed as
  // non-const.
  UINTN SwSmiInputValue;
};
static_assert(sizeof(EFI_SMM_SW_REGISTER_CONTEXT) == 8);

// The CommBuffer a software-SMI handler receives.
struct EFI_SMM_SW_CONTEXT {
  // Zero-based index of the processor that raised the SMI; it is the CpuIndex to give
  // ReadSaveState when fetching the caller's registers.
  UINTN SwSmiCpuIndex;
  // The byte written to the port, not the port's number.
  UINT8 CommandPort;
  UINT8 DataPort;
};
static_assert(offsetof(EFI_SMM_SW_CONTEXT, CommandPort) == 8);
static_assert(offsetof(EFI_SMM_SW_CONTEXT, DataPort) == 9);

struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  EFI_STATUS(EFIAPI *Register)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                               EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                               EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
  // Needs the DispatchHandle that Register stored, so a caller that may unregister has to keep it.
  EFI_STATUS(EFIAPI *UnRegister)(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
  UINTN MaximumSwiValue;
};

// Save-state register numbers (EFI_SMM_SAVE_STATE_REGISTER).
enum EFI_SMM_SAVE_STATE_REGISTER : UINT32 {
  // The order here is RAX, RBX, RCX, RDX, unlike the instruction encoding's RAX, RCX, RDX, RBX, so
  // adding 38 to an encoded register number picks the wrong register.
  EFI_SMM_SAVE_STATE_REGISTER_RAX = 38,
  EFI_SMM_SAVE_STATE_REGISTER_RBX = 39,
  EFI_SMM_SAVE_STATE_REGISTER_RCX = 40,
  EFI_SMM_SAVE_STATE_REGISTER_RDX = 41,
  EFI_SMM_SAVE_STATE_REGISTER_RSP = 42,
  EFI_SMM_SAVE_STATE_REGISTER_RBP = 43,
  EFI_SMM_SAVE_STATE_REGISTER_RSI = 44,
  EFI_SMM_SAVE_STATE_REGISTER_RDI = 45,
};

struct EFI_SMM_CPU_PROTOCOL {
  // Width counts bytes and Buffer must hold that many: 4 reads the low half of a register, 8 the
  // whole.
  EFI_STATUS(EFIAPI *ReadSaveState)(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                    EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, VOID *Buffer);
  // Changes the saved copy only; the interrupted code sees the new value once the processor
  // resumes from SMM.
  EFI_STATUS(EFIAPI *WriteSaveState)(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                     EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                     const VOID *Buffer);
};

// Variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Valid only together with boot-service access; a non-volatile variable that the running system
// can also reach has 0x1 | 0x2 | 0x4 = 0x7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// These calls take no This pointer, unlike the other protocols here; they follow the signatures of
// the UEFI runtime variable services.
struct EFI_SMM_VARIABLE_PROTOCOL {
  // DataSize is the buffer's capacity on entry and the variable's size on return, so it must be
  // set again before each call.
  EFI_STATUS(EFIAPI *SmmGetVariable)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                                     UINTN *DataSize, VOID *Data);
  EFI_STATUS(EFIAPI *SmmGetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                             EFI_GUID *VendorGuid);
  // A DataSize of zero deletes the variable, so an empty value cannot be stored this way.
  EFI_STATUS(EFIAPI *SmmSetVariable)(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                     UINTN DataSize, VOID *Data);
  VOID *SmmQueryVariableInfo;
};
static_assert(offsetof(EFI_SMM_VARIABLE_PROTOCOL, SmmSetVariable) == 16);
