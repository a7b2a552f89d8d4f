// The End-of-DXE and SMM ReadyToLock notifications: the first copies the parts
// of the firmware's memory maps that the buffer test consults once SMM is
// locked, the second locks.
#pragma once

#include "firmware/pi_smm.h"

EFI_STATUS EFIAPI OnEndOfDxe(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
