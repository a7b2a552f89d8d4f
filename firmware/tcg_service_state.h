// The module-wide state of the TCG service, all zero at load: read and written
// by the dispatcher, the event log, the extend and TPM discovery.
#pragma once

#include "firmware/tcg.h"

inline constexpr UINT8 INTERFACE_SHUTDOWN_BIT = 0x01;

struct TCG_SERVICE_STATE {
  UINT8 TcgAvailable;       // EFI_TCG_PROTOCOL was found at start-up
  UINT8 InterfaceShutdown;  // bit 0: shut down for good; other bits are kept as they are
  TCG_EFI_BOOT_SERVICE_CAPABILITY TcgCapability;
  TCPA_CLIENT_ACPI_TABLE TcpaTable;  // only Laml and Lasa are used
  UINT64 LogBytesUsed;
  UINT64 LastEventAddress;
  UINTN TpmBase;  // TIS locality-0 base once the TPM is accepted, else 0
};

extern TCG_SERVICE_STATE TcgServiceState;
