// The captured memory map and the copy of the memory attributes table in the
// form the buffer test searches in logarithmic time, and those searches. The
// End-of-DXE capture sorts each copy once; every SMI after the lock searches.
//
// Search form: the records that can answer, sorted by start, none lying inside
// another. A record inside another never decides alone (whatever it contains
// or overlaps, the other does too), so without them both starts and ends rise
// strictly and the last record starting at or below an address is the only
// one that can contain or overlap a range from there.
#pragma once

#include "firmware/uefi_types.h"

// Sorts Count descriptors, Stride bytes apart, into search form; returns how
// many stay at the front. Dropped: descriptors inside another captured one,
// and those whose end wraps past 2^64, which contain no range.
UINT64 SortMemoryMapForSearch(UINT8 *Descriptors, UINT64 Count, UINT64 Stride);

// Keeps of the table's entries the read-only runtime ones (type 5 or 6 with
// EFI_MEMORY_RO), the only ones the buffer test consults, in search form;
// NumberOfEntries becomes their count.
VOID SortAttributesTableForSearch(EFI_MEMORY_ATTRIBUTES_TABLE *Table);

// TRUE when one of the sorted descriptors contains the Length bytes at
// Buffer; its end is inclusive, so an empty buffer at a descriptor's end is
// contained. Buffer + Length must not wrap.
[[nodiscard]] BOOLEAN MemoryMapContains(const UINT8 *Descriptors, UINT64 Count, UINT64 Stride, UINT64 Buffer,
                                        UINT64 Length);

// TRUE when the Length bytes at Buffer overlap a read-only runtime entry of
// the sorted table: Buffer lies inside the entry, or the entry's start lies
// inside the buffer (so an empty buffer overlaps only an entry it lies in,
// and a buffer holding an empty entry's start overlaps it).
[[nodiscard]] BOOLEAN AttributesTableTouchesReadOnly(const EFI_MEMORY_ATTRIBUTES_TABLE *Table, UINT64 Buffer,
                                                     UINT64 Length);
