// The caller-range test, over module data laid out as start-up and the
// End-of-DXE capture leave it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/machine.h"
#include "smm/buffer_validation.h"
#include "smm/range_search.h"

namespace {

constexpr UINT64 kMax = (UINT64{1} << 39) - 1;
constexpr UINT64 kSmramStart = 0x7F000000;
constexpr UINT64 kSmramSize = 0x800000;

struct Case {
  const char *name;
  UINT64 buffer;
  UINT64 length;
  bool valid;
};

EFI_MEMORY_DESCRIPTOR Descriptor(UINT32 type, UINT64 start, UINT64 pages, UINT64 attribute = 0) {
  EFI_MEMORY_DESCRIPTOR descriptor{};
  descriptor.Type = type;
  descriptor.PhysicalStart = start;
  descriptor.NumberOfPages = pages;
  descriptor.Attribute = attribute;
  return descriptor;
}

class BufferValidationTest : public ::testing::Test {
 protected:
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

  sim::Machine machine;  // a fresh driver state
  EFI_SMRAM_DESCRIPTOR smram_[1] = {{kSmramStart, kSmramStart, kSmramSize, 0}};
  std::vector<UINT8> map_;
  std::vector<UINT8> table_;
};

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

TEST_F(BufferValidationTest, WithoutAnSmramMapEveryRangeIsRefused) {
  SmramRangeCount = 0;
  Check({{"conventional memory", 0x20000, 0x100, false}, {"empty buffer", 0x20000, 0, false}});
}

TEST_F(BufferValidationTest, BeforeTheLockOnlyWidthAndSmramCount) {
  Capture({});
  Check({{"conventional memory", 0x20000, 0x100, true}});
}

TEST_F(BufferValidationTest, AfterTheLockARangeMustLieInOneCapturedDescriptor) {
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
  SmmLocked = 1;
  Check({{"conventional", 0x20000, 1, false}, {"reserved", 0x12000000, 1, false}, {"empty", 0x12000000, 0, false}});
}

TEST_F(BufferValidationTest, UntestedReservedRangesAreExcluded) {
  Capture({Descriptor(EfiReservedMemoryType, 0x12000000, 0x1000)});
  // Every entry counts, not only the first.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR untested[3] = {};
  const UINT64 bases[3] = {0x12900000, 0x12800000, 0x12A00000};
  for (int i = 0; i < 3; ++i) {
    untested[i].BaseAddress = bases[i];
    untested[i].Length = 0x1000;
  }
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
  Capture({Descriptor(EfiRuntimeServicesData, 0x10200000, 0x200), Descriptor(EfiRuntimeServicesCode, 0x10000000, 0x200)});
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

}  // namespace
