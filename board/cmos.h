// Byte access to the battery-backed CMOS RAM of the real-time clock, guarded by
// a fixed attribute table: the RTC's own registers and locations the table
// refuses are never touched, and a write under the table's checksum keeps the
// checksum current.
#pragma once

#include "firmware/uefi_types.h"

// The two index/data port pairs: the standard bank (0x00..0x7F) and the
// extended bank (0x80..0xFF). The location goes to the index port unchanged.
inline constexpr UINT16 CMOS_STANDARD_INDEX_PORT = 0x70;
inline constexpr UINT16 CMOS_STANDARD_DATA_PORT = 0x71;
inline constexpr UINT16 CMOS_EXTENDED_INDEX_PORT = 0x72;
inline constexpr UINT16 CMOS_EXTENDED_DATA_PORT = 0x73;
inline constexpr UINT8 CMOS_EXTENDED_BANK_FIRST = 0x80;

// Time, alarm and status registers A to D: never read or written.
inline constexpr UINT8 CMOS_LAST_RTC_REGISTER = 0x0D;
inline constexpr UINT8 CMOS_REFUSED_VALUE = 0xFF;

// Flag tests of an attribute entry; the first two need every bit of the mask.
inline constexpr UINT8 CMOS_FLAGS_ACCESS_REFUSED = 0x0B;
inline constexpr UINT8 CMOS_FLAGS_CHECKSUM_BYTE = 0x07;
inline constexpr UINT8 CMOS_FLAG_OUTSIDE_CHECKSUM = 0x01;

#pragma pack(push, 1)
struct CMOS_ATTRIBUTE {
  UINT8 Index;
  UINT8 Default;  // the location's default; no CMOS operation reads it
  UINT8 Flags;
};
#pragma pack(pop)
static_assert(sizeof(CMOS_ATTRIBUTE) == 3);
static_assert(offsetof(CMOS_ATTRIBUTE, Default) == 1);
static_assert(offsetof(CMOS_ATTRIBUTE, Flags) == 2);

inline constexpr UINTN CMOS_ATTRIBUTE_COUNT = 80;
extern const CMOS_ATTRIBUTE CmosAttributeTable[CMOS_ATTRIBUTE_COUNT];

// A list of attribute entries searched in order; a location's entry is the
// first one naming it.
struct CMOS_ATTRIBUTE_TABLE {
  const CMOS_ATTRIBUTE *Entries;
  UINTN Count;
};

struct CmosChecksumLocations {
  UINT8 Count;      // checksum entries found: 0, 1 or 2
  UINT8 LowIndex;   // the first one: the low byte
  UINT8 HighIndex;  // the second one: the high byte
};

// The byte at a location, or 0xFF when access is refused.
UINT8 CmosRead(UINT8 Index);
// Stores the byte unless access is refused.
VOID CmosWrite(UINT8 Index, UINT8 Value);
VOID CmosFindChecksumLocations(CmosChecksumLocations *Locations);
VOID CmosWriteChecksum(const CmosChecksumLocations *Locations, UINT16 Checksum);

// The same operations over another attribute table; the forms above use
// CmosAttributeTable.
UINT8 CmosRead(const CMOS_ATTRIBUTE_TABLE &Table, UINT8 Index);
VOID CmosWrite(const CMOS_ATTRIBUTE_TABLE &Table, UINT8 Index, UINT8 Value);
VOID CmosFindChecksumLocations(const CMOS_ATTRIBUTE_TABLE &Table, CmosChecksumLocations *Locations);
VOID CmosWriteChecksum(const CMOS_ATTRIBUTE_TABLE &Table, const CmosChecksumLocations *Locations, UINT16 Checksum);
