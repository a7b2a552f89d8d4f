// Every GUID the driver stores.
#pragma once

#include "firmware/uefi_types.h"

extern const EFI_GUID gMemoryOverwriteControlDataGuid;
// This and the next two name entries of the system table's ConfigurationTable, so they are matched
// against VendorGuid rather than passed to LocateProtocol.
extern const EFI_GUID gEfiDxeServicesTableGuid;
extern const EFI_GUID gEfiHobListGuid;
extern const EFI_GUID gEfiMemoryAttributesTableGuid;
extern const EFI_GUID gEfiSmmCpuProtocolGuid;
extern const EFI_GUID gEfiTcgProtocolGuid;
extern const EFI_GUID gEfiSmmSwDispatch2ProtocolGuid;
extern const EFI_GUID gEfiSmmVariableProtocolGuid;
extern const EFI_GUID gEfiSmmBase2ProtocolGuid;
extern const EFI_GUID gEfiSmmAccess2ProtocolGuid;
// The installation of this protocol, like the next, is itself the signal that a boot phase has
// been reached.
extern const EFI_GUID gEfiSmmReadyToLockProtocolGuid;
extern const EFI_GUID gEfiSmmEndOfDxeProtocolGuid;
extern const EFI_GUID gTcgLegacySwSmiProtocolGuid;

// TRUE when both GUIDs are equal in all 16 bytes.
BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
