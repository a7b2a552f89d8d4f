// LPC decode and Super I/O programming at load: the chipset decodes the ACPI
// I/O block, the serial ports and the Super I/O configuration ports; the Super
// I/O and embedded-controller chips found are given their serial ports.
#pragma once

#include "firmware/uefi_types.h"

// Chipset families by LPC bridge device ID; PCH_GENERATION_OTHER is recomputed on each call.
inline constexpr UINT32 PCH_GENERATION_FAMILY_1 = 1;
inline constexpr UINT32 PCH_GENERATION_FAMILY_2 = 2;
inline constexpr UINT32 PCH_GENERATION_OTHER = 3;
extern UINT32 PchGenerationCache;

// Base of the generic decode window that LpcGenericDecodeAdd opens.
inline constexpr UINT16 LPC_GENERIC_DECODE_BASE = 0x680;
inline constexpr UINT32 LPC_GENERIC_DECODE_MAX_LENGTH = 0x100;

// One (index, data) write to a Super I/O chip's configuration ports.
struct SIO_REGISTER_VALUE {
  UINT8 Register;
  UINT8 Value;
};

EFI_STATUS LpcSuperIoInit();
// EFI_UNSUPPORTED when the decode registers are locked or the power-management controller is absent.
EFI_STATUS AcpiBaseInit();
// Opens Length bytes of generic decode at LPC_GENERIC_DECODE_BASE (the rule
// stands beside the code). EFI_SUCCESS leaves every asked port open, every
// port open before still open, and no other port opened beyond the request's
// 4-port steps. EFI_INVALID_PARAMETER (Length above 0x100, or not one window
// a register can hold), EFI_OUT_OF_RESOURCES (no register can take it) and
// EFI_UNSUPPORTED (locked) write nothing.
EFI_STATUS LpcGenericDecodeAdd(UINT32 Length);
UINT32 PchGeneration();
VOID SioChipEaInit();
