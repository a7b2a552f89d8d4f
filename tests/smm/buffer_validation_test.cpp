// The caller-range test, over module data laid out as start-up and the
// End-of-DXE capture leave it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine.h"
#include "smm/buffer_validation.h"
#include "smm/range_search.h"

namespace {

// The last valid address, inclusive, of a 39-bit address space.
constexpr UINT64 kMax = (UINT64{1} << 39) - 1;
constexpr UINT64 kSmramStart = 0x7F000000;
constexpr UINT64 kSmramSize = 0x800000;

// One range and the expected verdict; `length` may be 0, which still has to pass the checks on its
// start.
struct Case {
  const char *name;
  UINT64 buffer;
  UINT64 length;
  bool valid;
};

// `pages` counts 4 KiB pages, so 0x10 describes 0x10000 bytes.
EFI_MEMORY_DESCRIPTOR Descriptor(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = 0) {
  EFI_MEMORY_DESCRIPTOR descriptor{};
  descriptor.Type = type;
  descriptor.PhysicalStart = start;
  descriptor.NumberOfPages = pages;
  descriptor.Attribute = attribute;
  return descriptor;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR GcdRange(UINT64 base, UINT64 length) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR range{};
  range.BaseAddress = base;
  range.Length = length;
  return range;
}

class BufferValidationTest : public ::testing::Test {
 protected:
  // The minimum for any range to be accepted: an address width and one SMRAM range. SmmLocked is
  // left clear, so a test starts before the lock unless it sets the flag.
  void SetUp() override {
    MaxPhysicalAddress = kMax;
    SmramRanges = smram_;
    SmramRangeCount = 1;
  }

  void Check(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(IsBufferOutsideSmramValid(c.buffer, c.length), c.valid ? TRUE : FALSE);
    }
  }

  // Captured descriptors with a stride larger than the record, as firmware may
  // report, sorted for the search as the capture sorts them.
  void Capture(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors, UINT64 stride = 48) {
    map_.assign(descriptors.size() * stride, 0xA5);
    for (size_t i = 0; i < descriptors.size(); ++i)
      std::memcpy(map_.data() + i * stride, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    CapturedMemoryMap = map_.data();
    CapturedMemoryMapCount = SortMemoryMapForSearch(map_.data(), descriptors.size(), stride);
    CapturedDescriptorSize = stride;
  }

  void AttributesTable(const std::vector<EFI_MEMORY_DESCRIPTOR> &entries, UINT32 stride = 48) {
    table_.assign(16 + entries.size() * stride, 0);
    EFI_MEMORY_ATTRIBUTES_TABLE header{1, static_cast<UINT32>(entries.size()), stride, 0};
    std::memcpy(table_.data(), &header, sizeof(header));
    for (size_t i = 0; i < entries.size(); ++i)
      std::memcpy(table_.data() + 16 + i * stride, &entries[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    MemoryAttributesTableCopy = reinterpret_cast<EFI_MEMORY_ATTRIBUTES_TABLE *>(table_.data());
    SortAttributesTableForSearch(MemoryAttributesTableCopy);
  }

  // Built before SetUp runs, so the globals assigned there land on a fresh driver state.
  sim::Machine machine;  // a fresh driver state
  EFI_SMRAM_DESCRIPTOR smram_[1] = {{kSmramStart, kSmramStart, kSmramSize, 0}};
  std::vector<UINT8> map_;
  std::vector<UINT8> table_;
};

// The limit applies to the last byte touched: one byte at kMax fits, two do not. The wrapping
// range would end at 0x1000, so a test of its end alone would accept it. The last case fits the
// address width, so its refusal comes from the SMRAM check.
TEST_F(BufferValidationTest, AddressWidthBoundsTheRange) {
  Check({
      {"empty buffer at the last address", kMax, 0, true},
      {"last byte of the address space", kMax, 1, true},
      {"one byte past the address space", kMax, 2, false},
      {"length above the address space", 0, kMax + 1, false},
      {"start above the address space", kMax + 1, 0, false},
      {"wrapping range", 0xFFFFFFFFFFFFF000ull, 0x2000, false},
      {"whole space from 0 is refused for touching SMRAM", 0, kMax, false},
  });
}

// On a board whose SMRAM and device windows lie above the address width, only
// the width test stands between a caller and a range of the whole space.
TEST_F(BufferValidationTest, TheWidthAloneRefusesTheWholeSpace) {
  constexpr UINT64 kNarrowMax = (UINT64{1} << 30) - 1;
  static_assert(kNarrowMax < kSmramStart);
  MaxPhysicalAddress = kNarrowMax;
  Check({
      {"the whole space from 0", 0, kNarrowMax + 1, false},
      {"all of it but the last byte", 0, kNarrowMax, true},
      {"from 1 to the last byte", 1, kNarrowMax, true},
      {"from 1, one byte past it", 1, kNarrowMax + 1, false},
      {"the last byte", kNarrowMax, 1, true},
      {"an empty buffer right past the space", kNarrowMax + 1, 0, false},
  });
}

// A range may end where SMRAM starts: 0x7EFFFFF0 plus 0x10 is 0x7F000000 and passes, one byte more
// does not. The spanning case has both ends outside SMRAM, so checking only the ends would miss
// it. An empty buffer counts as touching SMRAM from its first byte on.
TEST_F(BufferValidationTest, SmramIsNeverTouched) {
  Check({
      {"ends exactly at SMRAM", kSmramStart - 0x10, 0x10, true},
      {"one byte into SMRAM", kSmramStart - 0x10, 0x11, false},
      {"last byte of SMRAM", kSmramStart + kSmramSize - 1, 1, false},
      {"right behind SMRAM", kSmramStart + kSmramSize, 1, true},
      {"spans all of SMRAM", kSmramStart - 1, kSmramSize + 2, false},
      {"empty buffer inside SMRAM", kSmramStart + 8, 0, false},
      {"empty buffer at SMRAM's start", kSmramStart, 0, false},
  });
}

// No known SMRAM range means that nothing can be shown to avoid it, so even ordinary memory and
// empty buffers are refused.
TEST_F(BufferValidationTest, WithoutAnSmramMapEveryRangeIsRefused) {
  SmramRangeCount = 0;
  Check({{"conventional memory", 0x20000, 0x100, false}, {"empty buffer", 0x20000, 0, false}});
}

// Before the lock the captured maps are not consulted, whatever they hold:
// each range below is refused by one of them once SMM is locked.
TEST_F(BufferValidationTest, BeforeTheLockOnlyWidthAndSmramCount) {
  Capture({Descriptor(EfiReservedMemoryType, 0x12000000, 0x1000),
           Descriptor(EfiRuntimeServicesData, 0x10200000, 0x200)});
  AttributesTable({Descriptor(EfiRuntimeServicesData, 0x10200000, 0x10, EFI_MEMORY_RO)});
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR untested = GcdRange(0x12800000, 0x1000), mmio = GcdRange(0x12900000, 0x1000);
  UntestedReservedRanges = &untested;
  UntestedReservedCount = 1;
  MmioRanges = &mmio;
  MmioRangeCount = 1;
  const std::vector<Case> refused_once_locked = {
      {"conventional memory, in no captured descriptor", 0x20000, 0x100, false},
      {"reaching past a captured descriptor", 0x12FFF800, 0x1000, false},
      {"untested reserved memory", 0x12800000, 0x100, false},
      {"read-only runtime data", 0x10200000, 0x100, false},
      {"memory-mapped I/O", 0x12900000, 0x100, false},
  };
  for (const Case &c : refused_once_locked) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(IsBufferOutsideSmramValid(c.buffer, c.length)) << "before the lock";
  }
  SmmLocked = 1;
  Check(refused_once_locked);
}

TEST_F(BufferValidationTest, AfterTheLockARangeMustLieInOneCapturedDescriptor) {
  // The two reserved descriptors meet at 0x12010000. A range from 0x1200F000 to 0x12011000 lies
  // wholly in reserved memory, yet is refused because neither descriptor holds all of it. An empty
  // buffer may sit at a descriptor's end, 0x12020000, but one byte there may not.
  Capture({Descriptor(EfiReservedMemoryType, 0x12000000, 0x10), Descriptor(EfiReservedMemoryType, 0x12010000, 0x10),
           Descriptor(EfiACPIMemoryNVS, 0x11000000, 0x100)});
  SmmLocked = 1;
  Check({
      {"conventional memory", 0x20000, 0x100, false},
      {"inside a reserved descriptor", 0x12000100, 0x100, true},
      {"inside the NVS descriptor", 0x11000000, 0x100000, true},
      {"spans two adjacent descriptors", 0x1200F000, 0x2000, false},
      {"empty buffer at a descriptor's end", 0x12010000 + 0x10000, 0, true},
      {"one byte past a descriptor's end", 0x12020000, 1, false},
  });
}

TEST_F(BufferValidationTest, LockWithoutCaptureRefusesEverything) {
  // With the lock set and no map captured there is no descriptor to lie in, so the check fails
  // closed, for empty buffers too.
  SmmLocked = 1;
  Check({{"conventional", 0x20000, 1, false}, {"reserved", 0x12000000, 1, false}, {"empty", 0x12000000, 0, false}});
}

TEST_F(BufferValidationTest, UntestedReservedRangesAreExcluded) {
  Capture({Descriptor(EfiReservedMemoryType, 0x12000000, 0x1000)});
  // Every entry counts, not only the first.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR untested[3] = {GcdRange(0x12900000, 0x1000), GcdRange(0x12800000, 0x1000),
                                                GcdRange(0x12A00000, 0x1000)};
  UntestedReservedRanges = untested;
  UntestedReservedCount = 3;
  SmmLocked = 1;
  Check({
      {"overlaps the second untested range", 0x127FFFF0, 0x20, false},
      {"ends right before it", 0x127FFFF0, 0x10, true},
      {"inside the third", 0x12A00800, 0x10, false},
      {"right behind the first", 0x12901000, 0x10, true},
      {"elsewhere in the descriptor", 0x12000000, 0x1000, true},
  });
}

TEST_F(BufferValidationTest, ReadOnlyRuntimeEntriesOfTheAttributesTableAreExcluded) {
  // Both runtime areas are captured and would be accepted whole; the attributes table can only
  // take ranges away.
  Capture({Descriptor(EfiRuntimeServicesData, 0x10200000, 0x200), Descriptor(EfiRuntimeServicesCode, 0x10000000, 0x200)});
  // An entry excludes its range when it is both read-only and of a runtime type. The second entry
  // lacks the attribute and the fourth has another type, so their ranges, which lie in the
  // captured runtime data, stay usable.
  AttributesTable({Descriptor(EfiRuntimeServicesData, 0x10200000, 0x10, EFI_MEMORY_RO),
                   Descriptor(EfiRuntimeServicesData, 0x10210000, 0x10, 0),
                   Descriptor(EfiRuntimeServicesCode, 0x10000000, 0x10, EFI_MEMORY_RO),
                   Descriptor(EfiBootServicesData, 0x10220000, 0x10, EFI_MEMORY_RO)});
  SmmLocked = 1;
  Check({
      {"read-only runtime data", 0x10200800, 0x10, false},
      {"runtime data without RO", 0x10210000, 0x10, true},
      {"read-only runtime code", 0x10000000, 1, false},
      {"RO entry of another type is skipped", 0x10220000, 0x10, true},
  });
}

// Device registers the driver reaches itself are nobody's buffer, locked or
// not, and whatever the memory map calls them; after the lock so is every
// memory-mapped I/O range of the GCD map.
TEST_F(BufferValidationTest, DeviceWindowsAreRefusedInBothStates) {
  Capture({Descriptor(EfiReservedMemoryType, 0xE0000000, 0x10000), Descriptor(EfiReservedMemoryType, 0xFED00000, 0x100),
           Descriptor(EfiReservedMemoryType, 0x12000000, 0x1000)});
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR mmio = GcdRange(0x12800000, 0x4000);
  MmioRanges = &mmio;
  MmioRangeCount = 1;
  const std::vector<Case> device_windows = {
      {"PCI Express window, first byte", 0xE0000000, 1, false},
      {"PCI Express window, a bus far in", 0xE8000000, 20, false},
      {"PCI Express window, last byte", 0xEFFFFFFF, 1, false},
      {"reaching the window's first byte", 0xDFFFFFF0, 0x11, false},
      {"empty buffer at the window's start", 0xE0000000, 0, false},
      {"TIS, locality 0", 0xFED40000, 4, false},
      {"TIS, last byte of locality 4", 0xFED44FFF, 1, false},
      {"right behind the TIS pages", 0xFED45000, 0x10, true},
      {"right below the TIS pages", 0xFED3FFF0, 0x10, true},
  };
  Check(device_windows);
  Check({{"memory-mapped I/O before the lock", 0x12800000, 0x10, true}});
  SmmLocked = 1;
  Check(device_windows);
  Check({
      {"memory-mapped I/O after the lock", 0x12800000, 0x10, false},
      {"reaching its first byte", 0x127FFFF0, 0x11, false},
      {"right behind it", 0x12804000, 0x10, true},
  });
}

// What the driver writes for a caller keeps out of the reported event log
// area, which the caller may still read; with no log area reported nothing
// more is refused.
TEST_F(BufferValidationTest, OutputRangesKeepOutOfTheLogArea) {
  constexpr UINT64 kLasa = 0x11100000, kLaml = 0x10000;
  const std::vector<Case> in_log = {
      {"inside the log", kLasa + 0x0B, 28, false},
      {"reaching its first byte", kLasa - 4, 5, false},
      {"its last byte", kLasa + kLaml - 1, 1, false},
      {"spanning it", kLasa - 1, kLaml + 2, false},
      {"empty buffer inside it", kLasa + 8, 0, false},
      {"ending right at it", kLasa - 5, 5, true},
      {"right behind it", kLasa + kLaml, 5, true},
      {"into SMRAM, as before", kSmramStart - 4, 5, false},
  };
  ReportedLogAreaStart = kLasa;
  ReportedLogAreaLength = kLaml;
  for (const Case &c : in_log) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsCallerOutputBufferValid(c.buffer, c.length), c.valid ? TRUE : FALSE);
    if (c.buffer < kSmramStart - 4) EXPECT_TRUE(IsBufferOutsideSmramValid(c.buffer, c.length)) << "reading stays allowed";
  }
  ReportedLogAreaStart = 0;
  ReportedLogAreaLength = 0;
  EXPECT_TRUE(IsCallerOutputBufferValid(kLasa + 0x0B, 28));
  EXPECT_TRUE(IsCallerOutputBufferValid(0, 28)) << "an empty log area at 0 covers nothing";
}

}  // namespace
