// The firmware handles: null at load, set during start-up.
#pragma once

#include "firmware/pi_smm.h"

extern EFI_SYSTEM_TABLE *SystemTable;
extern EFI_BOOT_SERVICES *BootServices;
extern EFI_SMM_SYSTEM_TABLE2 *Smst;
extern DXE_SERVICES *DxeServices;
extern VOID *HobList;
extern EFI_SMM_CPU_PROTOCOL *SmmCpu;
extern EFI_SMM_VARIABLE_PROTOCOL *SmmVariable;
