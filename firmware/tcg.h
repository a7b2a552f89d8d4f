// TCG records and the TCG EFI protocol, written from the TCG EFI Protocol
// standard and the TCG PC Client standards for TPM 1.2.
#pragma once

#include "firmware/uefi_types.h"

inline constexpr UINT32 SHA1_DIGEST_SIZE = 20;

#pragma pack(push, 1)

struct TCG_VERSION {
  UINT8 Major;
  UINT8 Minor;
  UINT8 RevMajor;
  UINT8 RevMinor;
};
static_assert(sizeof(TCG_VERSION) == 4);

struct TCG_EFI_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  TCG_VERSION StructureVersion;
  TCG_VERSION ProtocolSpecVersion;
  UINT8 HashAlgorithmBitmap;
  BOOLEAN TPMPresentFlag;
  BOOLEAN TPMDeactivatedFlag;
};
static_assert(sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY) == 12);
static_assert(offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, ProtocolSpecVersion) == 5);
static_assert(offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, TPMDeactivatedFlag) == 11);

// One record of the TCG 1.2 event log: this header, then EventSize bytes of data.
struct TCG_PCR_EVENT_HDR {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[SHA1_DIGEST_SIZE];
  UINT32 EventSize;
};
static_assert(sizeof(TCG_PCR_EVENT_HDR) == 32);
static_assert(offsetof(TCG_PCR_EVENT_HDR, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT_HDR, EventSize) == 28);

struct TCG_PCR_EVENT {
  UINT32 PCRIndex;
  UINT32 EventType;
  UINT8 Digest[SHA1_DIGEST_SIZE];
  UINT32 EventSize;
  UINT8 Event[1];
};
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);

// PCRIndex read at a record's position that marks the end of the log.
inline constexpr UINT32 TCG_LOG_END_MARKER = 0xFFFFFFFF;

// The ACPI table header common to all ACPI description tables.
struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);

// ACPI TCPA table, client flavour: where the event log lives.
struct TCPA_CLIENT_ACPI_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  UINT16 PlatformClass;
  UINT32 Laml;  // log area minimum length
  UINT64 Lasa;  // log area start address
};
static_assert(offsetof(TCPA_CLIENT_ACPI_TABLE, Laml) == 38);
static_assert(offsetof(TCPA_CLIENT_ACPI_TABLE, Lasa) == 42);
static_assert(sizeof(TCPA_CLIENT_ACPI_TABLE) == 50);

#pragma pack(pop)

struct EFI_TCG_PROTOCOL {
  EFI_STATUS(EFIAPI *StatusCheck)(EFI_TCG_PROTOCOL *This, TCG_EFI_BOOT_SERVICE_CAPABILITY *ProtocolCapability,
                                  UINT32 *TCGFeatureFlags, EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS *EventLogLastEntry);
  VOID *HashAll;
  VOID *LogEvent;
  VOID *PassThroughToTpm;
  VOID *HashLogExtendEvent;
};
