// What the virtual machine's own firmware modules share: the test board's
// protocol that tells where pre-OS caller memory is, the few firmware services
// the driver itself never calls (so the driver's tables leave them untyped),
// and this board's software-SMI ports. Written from the UEFI 2.x and PI 1.x
// standards.
#pragma once

#include "firmware/pi_smm.h"

// Where the test board reserved memory for pre-OS callers: installed by
// ReserveCallerMemory before End-of-DXE, so that the End-of-DXE memory map
// lists the range as reserved memory.
//
// The raising code, in runtime code memory, is how callers raise the software
// SMI. It marks the processor's byte of the raise mailbox (reserved memory,
// indexed by initial APIC ID) and then writes AL to the control port, with
// every register of the request as the caller loaded it: the dispatcher serves
// exactly the processors whose byte is set and clears it, so it reads no code
// and serves every raiser once, however many raise at once. RaiseStub ends in
// "out %al, $0xb2; jmp 1f; 1: ret"; RaiseStubDx, the other form legacy code
// uses, in "mov $0xb2, %dx; out %al, %dx; nop; nop; nop; ret" (DX is lost to
// the port number). Both use R8 and R9 as scratch.
struct VM_CALLER_MEMORY_PROTOCOL {
  EFI_PHYSICAL_ADDRESS Base;
  UINT64 Size;
  EFI_PHYSICAL_ADDRESS RaiseStub;
  EFI_PHYSICAL_ADDRESS RaiseStubDx;
  EFI_PHYSICAL_ADDRESS RaiseMailbox;
};
inline constexpr UINTN RaiseMailboxSize = 256;

// The raising code's common part: the initial APIC ID from CPUID leaf 1 into
// R8 with RAX..RDX kept, then "movabs $mailbox, %r9; movb $1, (%r9,%r8)", the
// mailbox address patched in at RaiseMailboxImmediate.
inline constexpr UINT8 RaiseMarkCode[] = {
    0x50, 0x53, 0x51, 0x52,                    // push rax, rbx, rcx, rdx
    0xB8, 0x01, 0x00, 0x00, 0x00, 0x0F, 0xA2,  // mov $1, %eax; cpuid
    0xC1, 0xEB, 0x18, 0x41, 0x89, 0xD8,        // shr $24, %ebx; mov %ebx, %r8d
    0x5A, 0x59, 0x5B, 0x58,                    // pop rdx, rcx, rbx, rax
    0x49, 0xB9, 0, 0, 0, 0, 0, 0, 0, 0,        // movabs $mailbox, %r9
    0x43, 0xC6, 0x04, 0x01, 0x01,              // movb $1, (%r9,%r8)
};
inline constexpr UINTN RaiseMailboxImmediate = 23;
inline constexpr UINT8 RaiseOutImmediateCode[] = {0xE6, 0xB2, 0xEB, 0x00, 0xC3};
inline constexpr UINT8 RaiseOutDxCode[] = {0x66, 0xBA, 0xB2, 0x00, 0xEE, 0x90, 0x90, 0x90, 0xC3};

// 5A0B7F42-6C1D-4E38-9B2E-3D4F6A7C8E91
inline constexpr EFI_GUID gVmCallerMemoryProtocolGuid = {
    0x5A0B7F42, 0x6C1D, 0x4E38, {0x9B, 0x2E, 0x3D, 0x4F, 0x6A, 0x7C, 0x8E, 0x91}};

// The board's APM control and status ports: a write to the control port raises
// the SMI; the status port carries a byte for the handler.
inline constexpr UINT16 ApmControlPort = 0xB2;
inline constexpr UINT16 ApmStatusPort = 0xB3;

// The chipset's SMI status register (ICH9: ACPI PM base + 0x34, with the PM
// base that vm/build_ovmf.sh sets) and its APM bit, set by a write to the
// control port and cleared by writing it back.
inline constexpr UINT16 SmiStatusPort = 0x1800 + 0x34;
inline constexpr UINT32 SmiStatusApm = 1U << 5;

// EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID: the processor's APIC ID, 8 bytes.
inline constexpr auto SaveStateProcessorId = static_cast<EFI_SMM_SAVE_STATE_REGISTER>(514);

// Status codes of the PI standard's SMI handler results (volume 1, PI status
// codes).
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_PENDING = 0x2000000000000000ULL;
inline constexpr EFI_STATUS EFI_WARN_INTERRUPT_SOURCE_QUIESCED = 0x2000000000000001ULL;

// EFI_SMM_SYSTEM_TABLE2.SmiHandlerRegister and SmiHandlerUnRegister; a null
// HandlerType registers a root handler, called for every SMI.
using EFI_SMM_INTERRUPT_REGISTER = EFI_STATUS(EFIAPI *)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                        const EFI_GUID *HandlerType, EFI_HANDLE *DispatchHandle);

// EFI_RUNTIME_SERVICES up to GetVariable, which the caller uses to read back
// the memory-overwrite request; the services before it keep their slots.
using EFI_GET_TIME = EFI_STATUS(EFIAPI *)(VOID *Time, VOID *Capabilities);
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  VOID *SetVirtualAddressMap;
  VOID *ConvertPointer;
  EFI_STATUS(EFIAPI *GetVariable)
  (const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);

// Boot services the caller uses that the driver's table leaves untyped.
using EFI_EVENT = VOID *;
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI *)(UINT32 Type, UINTN NotifyTpl, VOID *NotifyFunction, VOID *NotifyContext,
                                              EFI_EVENT *Event);
using EFI_CHECK_EVENT = EFI_STATUS(EFIAPI *)(EFI_EVENT Event);
using EFI_EXIT_BOOT_SERVICES = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle, UINTN MapKey);
using EFI_STALL = EFI_STATUS(EFIAPI *)(UINTN Microseconds);

// EFI_MP_SERVICES_PROTOCOL (PI volume 2), up to WhoAmI.
using EFI_AP_PROCEDURE = VOID(EFIAPI *)(VOID *Argument);
struct EFI_MP_SERVICES_PROTOCOL {
  EFI_STATUS(EFIAPI *GetNumberOfProcessors)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN *NumberOfProcessors, UINTN *NumberOfEnabledProcessors);
  VOID *GetProcessorInfo;
  EFI_STATUS(EFIAPI *StartupAllAPs)
  (EFI_MP_SERVICES_PROTOCOL *This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
   UINTN TimeoutInMicroseconds, VOID *ProcedureArgument, UINTN **FailedCpuList);
  VOID *StartupThisAP;
  VOID *SwitchBSP;
  VOID *EnableDisableAP;
  EFI_STATUS(EFIAPI *WhoAmI)
  (EFI_MP_SERVICES_PROTOCOL *This, UINTN *ProcessorNumber);
};
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 48);

// 3FDDA605-A76E-4F46-AD29-12F4531B3D08
inline constexpr EFI_GUID gEfiMpServiceProtocolGuid = {
    0x3FDDA605, 0xA76E, 0x4F46, {0xAD, 0x29, 0x12, 0xF4, 0x53, 0x1B, 0x3D, 0x08}};

// EFI_LOADED_IMAGE_PROTOCOL up to its load options.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56);

// 5B1B31A1-9562-11D2-8E3F-00A0C969723B
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// EFI_TCG_PROTOCOL.PassThroughToTpm, which the driver's table leaves untyped.
using EFI_TCG_PASS_THROUGH_TO_TPM = EFI_STATUS(EFIAPI *)(VOID *This, UINT32 InputSize, UINT8 *Input, UINT32 OutputSize,
                                                         UINT8 *Output);

using EFI_LOAD_IMAGE = EFI_STATUS(EFIAPI *)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, const VOID *DevicePath,
                                            VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
using EFI_UNLOAD_IMAGE = EFI_STATUS(EFIAPI *)(EFI_HANDLE ImageHandle);

// A device path node's header; the end of a whole path is type 0x7F, subtype 0xFF.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
inline constexpr UINT8 EndDevicePathType = 0x7F;

// 09576E91-6D3F-11D2-8E39-00A0C969723B
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
