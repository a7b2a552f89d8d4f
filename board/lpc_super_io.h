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
// Opens Length bytes of generic decode at LPC_GENERIC_DECODE_BASE: nothing
// when one register decodes them all already, else the register that decodes
// some of them widened, when the result is one window it can hold, else a
// free register. EFI_INVALID_PARAMETER when Length is not a window at the
// base (a power of two from 4 up that the base is a multiple of);
// EFI_OUT_OF_RESOURCES when no register can take it (nothing is written).
EFI_STATUS LpcGenericDecodeAdd(UINT32 Length);
UINT32 PchGeneration();
VOID SioChipEaInit();
