#include "smm/range_search.h"

#include "firmware/base_lib.h"

namespace {

// The addresses a record answers for, Low to High as its search reads them;
// FALSE for a record that can never answer.
using RangeOf = BOOLEAN (*)(const UINT8 *Record, UINT64 *Low, UINT64 *High);

// Fields of a record, read where it lies: firmware sets only a minimum
// stride, so a record may start at any byte address.
UINT64 StartOf(const UINT8 *Record) {
  return ReadUnaligned64(Record + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
}

// Its end, as the containment test forms it (modulo 2^64).
UINT64 EndOf(const UINT8 *Record) {
  return StartOf(Record) + ReadUnaligned64(Record + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages)) * EFI_PAGE_SIZE;
}

// Contains Buffer..Buffer + Length when Low <= Buffer and Buffer + Length <= High.
BOOLEAN ContainingRange(const UINT8 *Record, UINT64 *Low, UINT64 *High) {
  *Low = StartOf(Record);
  *High = EndOf(Record);
  return *High >= *Low ? TRUE : FALSE;
}

// Overlaps the bytes Low..High. An empty entry (no pages, or an end that
// wraps) still overlaps a buffer that holds its start: its one byte, Low.
BOOLEAN ReadOnlyRuntimeRange(const UINT8 *Record, UINT64 *Low, UINT64 *High) {
  const UINT32 Type = ReadUnaligned32(Record + offsetof(EFI_MEMORY_DESCRIPTOR, Type));
  const UINT64 Attribute = ReadUnaligned64(Record + offsetof(EFI_MEMORY_DESCRIPTOR, Attribute));
  const bool Runtime = Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData;
  if (!Runtime || (Attribute & EFI_MEMORY_RO) == 0) {
    return FALSE;
  }
  const UINT64 End = EndOf(Record);
  *Low = StartOf(Record);
  *High = End > *Low ? End - 1 : *Low;
  return TRUE;
}

UINT8 *RecordAt(UINT8 *Records, UINT64 Stride, UINT64 Index) { return Records + Index * Stride; }

VOID SwapRecords(UINT8 *A, UINT8 *B, UINT64 Stride) {
  for (UINT64 Offset = 0; Offset < Stride; Offset++) {
    const UINT8 Byte = A[Offset];
    A[Offset] = B[Offset];
    B[Offset] = Byte;
  }
}

// By start; of two with one start, the longer first, so that it is kept.
bool Before(const UINT8 *A, const UINT8 *B, RangeOf Range) {
  UINT64 LowA = 0, HighA = 0, LowB = 0, HighB = 0;
  (VOID) Range(A, &LowA, &HighA);
  (VOID) Range(B, &LowB, &HighB);
  return LowA < LowB || (LowA == LowB && HighA > HighB);
}

VOID SiftDown(UINT8 *Records, UINT64 Stride, UINT64 Root, UINT64 Count, RangeOf Range) {
  for (;;) {
    UINT64 Largest = Root;
    const UINT64 Left = 2 * Root + 1;
    const UINT64 Right = Left + 1;
    if (Left < Count && Before(RecordAt(Records, Stride, Largest), RecordAt(Records, Stride, Left), Range)) {
      Largest = Left;
    }
    if (Right < Count && Before(RecordAt(Records, Stride, Largest), RecordAt(Records, Stride, Right), Range)) {
      Largest = Right;
    }
    if (Largest == Root) {
      return;
    }
    SwapRecords(RecordAt(Records, Stride, Root), RecordAt(Records, Stride, Largest), Stride);
    Root = Largest;
  }
}

// In place and in O(n log n) whatever the order the firmware reported.
VOID HeapSort(UINT8 *Records, UINT64 Count, UINT64 Stride, RangeOf Range) {
  for (UINT64 Root = Count / 2; Root > 0; Root--) {
    SiftDown(Records, Stride, Root - 1, Count, Range);
  }
  for (UINT64 End = Count; End > 1; End--) {
    SwapRecords(Records, RecordAt(Records, Stride, End - 1), Stride);
    SiftDown(Records, Stride, 0, End - 1, Range);
  }
}

// Once in the image, not a copy inlined for each table: it runs once, at End-of-DXE.
__attribute__((noinline)) UINT64 SortForSearch(UINT8 *Records, UINT64 Count, UINT64 Stride, RangeOf Range) {
  UINT64 Low = 0, High = 0;
  UINT64 Kept = 0;
  for (UINT64 Index = 0; Index < Count; Index++) {
    if (Range(RecordAt(Records, Stride, Index), &Low, &High)) {
      if (Kept != Index) {
        CopyMem(RecordAt(Records, Stride, Kept), RecordAt(Records, Stride, Index), Stride);
      }
      Kept++;
    }
  }
  HeapSort(Records, Kept, Stride, Range);
  // Sorted so, a record is inside another exactly when it ends no later than
  // the last one kept.
  UINT64 Searched = 0;
  UINT64 HighestKept = 0;
  for (UINT64 Index = 0; Index < Kept; Index++) {
    (VOID) Range(RecordAt(Records, Stride, Index), &Low, &High);
    if (Searched != 0 && High <= HighestKept) {
      continue;
    }
    if (Searched != Index) {
      CopyMem(RecordAt(Records, Stride, Searched), RecordAt(Records, Stride, Index), Stride);
    }
    HighestKept = High;
    Searched++;
  }
  return Searched;
}

// The last record whose Low is at most Address, by bisection; FALSE when none is.
BOOLEAN LastFrom(const UINT8 *Records, UINT64 Count, UINT64 Stride, RangeOf Range, UINT64 Address, UINT64 *Low,
                 UINT64 *High) {
  UINT64 Begin = 0;
  UINT64 End = Count;
  while (Begin < End) {
    const UINT64 Middle = Begin + (End - Begin) / 2;
    (VOID) Range(Records + Middle * Stride, Low, High);
    if (*Low <= Address) {
      Begin = Middle + 1;
    } else {
      End = Middle;
    }
  }
  if (Begin == 0) {
    return FALSE;
  }
  (VOID) Range(Records + (Begin - 1) * Stride, Low, High);
  return TRUE;
}

}  // namespace

UINT64 SortMemoryMapForSearch(UINT8 *Descriptors, UINT64 Count, UINT64 Stride) {
  return SortForSearch(Descriptors, Count, Stride, ContainingRange);
}

VOID SortAttributesTableForSearch(EFI_MEMORY_ATTRIBUTES_TABLE *Table) {
  auto *Entries = reinterpret_cast<UINT8 *>(Table + 1);
  Table->NumberOfEntries =
      static_cast<UINT32>(SortForSearch(Entries, Table->NumberOfEntries, Table->DescriptorSize, ReadOnlyRuntimeRange));
}

BOOLEAN MemoryMapContains(const UINT8 *Descriptors, UINT64 Count, UINT64 Stride, UINT64 Buffer, UINT64 Length) {
  UINT64 Low = 0, High = 0;
  return LastFrom(Descriptors, Count, Stride, ContainingRange, Buffer, &Low, &High) && Buffer + Length <= High;
}

BOOLEAN AttributesTableTouchesReadOnly(const EFI_MEMORY_ATTRIBUTES_TABLE *Table, UINT64 Buffer, UINT64 Length) {
  const auto *Entries = reinterpret_cast<const UINT8 *>(Table + 1);
  const UINT64 LastByte = Length == 0 ? Buffer : Buffer + Length - 1;
  UINT64 Low = 0, High = 0;
  if (!LastFrom(Entries, Table->NumberOfEntries, Table->DescriptorSize, ReadOnlyRuntimeRange, LastByte, &Low, &High)) {
    return FALSE;
  }
  // An empty buffer overlaps only an entry with bytes of its own.
  return Buffer <= High && (Length != 0 || High > Low) ? TRUE : FALSE;
}
