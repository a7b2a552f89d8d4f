/*
 * Reads and writes single CMOS bytes through an index port and a data port, with an attribute
 * table deciding which locations may be touched. Both accessors ask AccessRefused first, then
 * select the location and move the byte. When the table puts a written location under the
 * checksum, the write also stores an adjusted checksum, which passes through CmosWrite again. The
 * forms without a table argument forward to the same code with DriverTable. The selected index is
 * state held by the hardware, so selecting and transferring must stay together.
 */
#include "board/cmos.h"

#include "firmware/hardware.h"

// Every entry keeps its location outside the checksum; 0xFE and 0xFF are the
// checksum's low and high bytes. 0x51 stands twice; lookups find the first.
const CMOS_ATTRIBUTE CmosAttributeTable[CMOS_ATTRIBUTE_COUNT] = {
    {0x32, 0x00, 0x01}, {0x50, 0x01, 0x01}, {0x60, 0x01, 0x01}, {0x90, 0x00, 0x01},
    {0x92, 0x00, 0x01}, {0x97, 0x00, 0x01}, {0xEF, 0x00, 0x01},
    // The console's baud rate, little-endian: 115200.
    {0x43, 0x00, 0x01}, {0x44, 0xC2, 0x01}, {0x45, 0x01, 0x01}, {0x46, 0x00, 0x01},
    {0x4C, 0x46, 0x01}, {0x4D, 0x00, 0x01}, {0x4E, 0x00, 0x01}, {0x4F, 0x80, 0x01},
    {0x51, 0x00, 0x01}, {0x52, 0x00, 0x01}, {0x53, 0x00, 0x01},
    {0x54, 0x00, 0x03}, {0x55, 0x00, 0x03}, {0x56, 0x00, 0x03}, {0x57, 0x00, 0x03},
    {0x59, 0x00, 0x01}, {0x5A, 0x00, 0x01}, {0x5B, 0x00, 0x01}, {0x5C, 0x00, 0x01},
    {0x5E, 0x00, 0x01}, {0x58, 0x00, 0x01}, {0xFB, 0x00, 0x01}, {0xFC, 0x00, 0x01},
    {0x47, 0x00, 0x01}, {0xBB, 0x00, 0x01}, {0x51, 0x00, 0x01}, {0x41, 0x00, 0x01},
    {0x42, 0x00, 0x01}, {0x91, 0x00, 0x01},
    {0x81, 0x00, 0x01}, {0x82, 0x00, 0x01}, {0x83, 0x00, 0x01}, {0x84, 0x00, 0x01},
    {0x85, 0x00, 0x01}, {0x86, 0x00, 0x01}, {0x87, 0x00, 0x01}, {0x88, 0x00, 0x01},
    {0x89, 0x00, 0x01}, {0x8A, 0x00, 0x01}, {0x8B, 0x00, 0x01}, {0x8C, 0x00, 0x01},
    {0x8D, 0x00, 0x01}, {0x8E, 0x00, 0x01}, {0x8F, 0x00, 0x01},
    {0xD0, 0x00, 0x01}, {0xD1, 0x00, 0x01}, {0xD2, 0x00, 0x01}, {0xD3, 0x00, 0x01},
    {0xD4, 0x00, 0x01}, {0xD5, 0x00, 0x01}, {0xD6, 0x00, 0x01}, {0xD7, 0x00, 0x01},
    {0xD8, 0x00, 0x01}, {0xD9, 0x00, 0x01}, {0xDA, 0x00, 0x01}, {0xDB, 0x00, 0x01},
    {0xDC, 0x00, 0x01}, {0xDD, 0x00, 0x01}, {0xDE, 0x00, 0x01}, {0xDF, 0x00, 0x01},
    {0x6B, 0x01, 0x01},
    {0x61, 0x00, 0x01}, {0x62, 0x00, 0x01}, {0x63, 0x00, 0x01}, {0x64, 0x00, 0x01},
    {0x65, 0x00, 0x01}, {0x66, 0x00, 0x01}, {0x67, 0x00, 0x01},
    {0x6C, 0x00, 0x01}, {0x68, 0x00, 0x01}, {0x69, 0x00, 0x01},
    {0xFE, 0x00, 0x07}, {0xFF, 0x00, 0x07},
};

namespace {

constexpr CMOS_ATTRIBUTE_TABLE DriverTable = {CmosAttributeTable, CMOS_ATTRIBUTE_COUNT};

// Demands the whole mask, not just one shared bit: a checksum entry's 0x07 against the refusal
// mask 0x0B leaves 0x03, so checksum bytes stay accessible.
constexpr bool HasFlags(UINT8 Flags, UINT8 Mask) { return (Flags & Mask) == Mask; }

// Returns null for a location the table does not list; callers treat that as accessible but
// outside the checksum.
const CMOS_ATTRIBUTE *FindEntry(const CMOS_ATTRIBUTE_TABLE &Table, UINT8 Index) {
  for (UINTN Entry = 0; Entry < Table.Count; Entry++) {
    if (Table.Entries[Entry].Index == Index) {
      return &Table.Entries[Entry];
    }
  }
  return nullptr;
}

// Registers 0x00 to 0x0D are refused whatever the table says. Past them only an entry with all
// bits of 0x0B refuses; no entry of CmosAttributeTable has them, so with that table 0x0E and up
// are open.
bool AccessRefused(const CMOS_ATTRIBUTE_TABLE &Table, UINT8 Index) {
  if (Index <= CMOS_LAST_RTC_REGISTER) {
    return true;
  }
  const CMOS_ATTRIBUTE *Entry = FindEntry(Table, Index);
  return Entry != nullptr && HasFlags(Entry->Flags, CMOS_FLAGS_ACCESS_REFUSED);
}

bool InExtendedBank(UINT8 Index) { return Index >= CMOS_EXTENDED_BANK_FIRST; }

VOID SelectLocation(UINT8 Index) {
  IoWrite8(InExtendedBank(Index) ? CMOS_EXTENDED_INDEX_PORT : CMOS_STANDARD_INDEX_PORT, Index);
}

UINT16 DataPort(UINT8 Index) { return InExtendedBank(Index) ? CMOS_EXTENDED_DATA_PORT : CMOS_STANDARD_DATA_PORT; }

UINT16 CurrentChecksum(const CMOS_ATTRIBUTE_TABLE &Table, const CmosChecksumLocations &Locations) {
  switch (Locations.Count) {
    case 1:
      return CmosRead(Table, Locations.LowIndex);
    case 2: {
      const UINT16 High = CmosRead(Table, Locations.HighIndex);
      return static_cast<UINT16>(High * 256 + CmosRead(Table, Locations.LowIndex));
    }
    default:
      return 0;
  }
}

}  // namespace

UINT8 CmosRead(const CMOS_ATTRIBUTE_TABLE &Table, UINT8 Index) {
  if (AccessRefused(Table, Index)) {
    return CMOS_REFUSED_VALUE;
  }
  SelectLocation(Index);
  return IoRead8(DataPort(Index));
}

VOID CmosWrite(const CMOS_ATTRIBUTE_TABLE &Table, UINT8 Index, UINT8 Value) {
  if (AccessRefused(Table, Index)) {
    return;
  }
  // The previous byte has to be fetched before the store, since the checksum is adjusted by the
  // difference.
  const UINT8 Old = CmosRead(Table, Index);
  SelectLocation(Index);
  IoWrite8(DataPort(Index), Value);

  const CMOS_ATTRIBUTE *Entry = FindEntry(Table, Index);
  // This also ends the recursion: checksum entries carry bit 0x01 within 0x07, so storing the
  // checksum does not adjust it again.
  if (Entry == nullptr || (Entry->Flags & CMOS_FLAG_OUTSIDE_CHECKSUM) != 0) {
    return;
  }
  CmosChecksumLocations Locations;
  CmosFindChecksumLocations(Table, &Locations);
  // The checksum falls by as much as the data sum rises, so their total stays constant modulo
  // 65536: 0x1234 with old 0x10 and new 0x12 becomes 0x1232.
  const UINT16 Checksum = static_cast<UINT16>(CurrentChecksum(Table, Locations) + Old - Value);
  CmosWriteChecksum(Table, &Locations, Checksum);
}

VOID CmosFindChecksumLocations(const CMOS_ATTRIBUTE_TABLE &Table, CmosChecksumLocations *Locations) {
  Locations->Count = 0;
  Locations->LowIndex = 0;
  Locations->HighIndex = 0;
  for (UINTN Entry = 0; Entry < Table.Count; Entry++) {
    if (!HasFlags(Table.Entries[Entry].Flags, CMOS_FLAGS_CHECKSUM_BYTE)) {
      continue;
    }
    Locations->Count++;
    if (Locations->Count == 1) {
      Locations->LowIndex = Table.Entries[Entry].Index;
      continue;
    }
    // A second match completes the pair and later ones are ignored. In CmosAttributeTable 0xFE
    // comes first and becomes the low byte, 0xFF the high one, so swapping those rows would swap
    // the bytes.
    Locations->HighIndex = Table.Entries[Entry].Index;
    return;
  }
}

VOID CmosWriteChecksum(const CMOS_ATTRIBUTE_TABLE &Table, const CmosChecksumLocations *Locations, UINT16 Checksum) {
  const UINT8 Low = static_cast<UINT8>(Checksum);
  const UINT8 High = static_cast<UINT8>(Checksum >> 8);
  switch (Locations->Count) {
    // One location holds only the low eight bits; the high half is dropped.
    case 1:
      CmosWrite(Table, Locations->LowIndex, Low);
      return;
    case 2:
      CmosWrite(Table, Locations->HighIndex, High);
      CmosWrite(Table, Locations->LowIndex, Low);
      return;
    default:
      return;
  }
}

UINT8 CmosRead(UINT8 Index) { return CmosRead(DriverTable, Index); }
VOID CmosWrite(UINT8 Index, UINT8 Value) { CmosWrite(DriverTable, Index, Value); }
VOID CmosFindChecksumLocations(CmosChecksumLocations *Locations) { CmosFindChecksumLocations(DriverTable, Locations); }
VOID CmosWriteChecksum(const CmosChecksumLocations *Locations, UINT16 Checksum) {
  CmosWriteChecksum(DriverTable, Locations, Checksum);
}
