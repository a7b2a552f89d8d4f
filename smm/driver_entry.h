// The driver's load-time path: the constructors (debug console, SMM
// environment, the End-of-DXE and ReadyToLock notifications), the driver's
// own entry that registers the software-SMI handler, publishes its SMI value
// and discovers the TPM, and the destructors that undo start-up when the
// entry fails.
#pragma once

#include "firmware/pi_smm.h"

extern VOID *EndOfDxeRegistration;
extern VOID *ReadyToLockRegistration;
// The recorded result of the driver entry.
extern EFI_STATUS EntryStatus;

// The image entry point the SMM core calls once, inside SMM.
extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

VOID RunConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID RunDestructors();

// Registers LegacyTcgSmiHandler, publishes the SMI value the dispatcher chose
// through TCG_LEGACY_SW_SMI_PROTOCOL, locates the SMM CPU and SMM variable
// protocols and, when EFI_TCG_PROTOCOL exists, discovers the TPM.
// EFI_NOT_FOUND without a software-SMI dispatcher; Register's own error when
// registration fails, with nothing else done.
[[nodiscard]] EFI_STATUS TcgLegacySmmEntry();
