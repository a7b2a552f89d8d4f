// The buffer test's search of the sorted captures against the plain walk of
// the captures as the firmware reported them, on random maps: overlapping
// and nested descriptors, equal starts, empty ones and ends that wrap past
// 2^64, at the record's own size and at strides above it, multiples of 8 or
// not.
#include "smm/range_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "sim/machine.h"
#include "smm/buffer_validation.h"

namespace {

constexpr UINT64 kMax = (UINT64{1} << 52) - 1;
constexpr UINT64 kPage = EFI_PAGE_SIZE;

// The walk every entry of both tables, in the order given.
bool LinearInsideOneDescriptor(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, UINT64 b, UINT64 l) {
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if (b >= d.PhysicalStart && b + l <= d.PhysicalStart + d.NumberOfPages * kPage) return true;
  }
  return false;
}

bool LinearTouchesReadOnlyRuntime(const std::vector<EFI_MEMORY_DESCRIPTOR> &table, UINT64 b, UINT64 l) {
  for (const EFI_MEMORY_DESCRIPTOR &d : table) {
    if ((d.Type != EfiRuntimeServicesCode && d.Type != EfiRuntimeServicesData) || (d.Attribute & EFI_MEMORY_RO) == 0)
      continue;
    const UINT64 s = d.PhysicalStart, n = d.NumberOfPages * kPage;
    if ((b >= s && b < s + n) || (s >= b && s < b + l)) return true;
  }
  return false;
}

class RangeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MaxPhysicalAddress = kMax;
    SmramRanges = smram_;
    SmramRangeCount = 1;
    SmmLocked = 1;
  }

  UINT64 Pick(std::vector<UINT64> choices) { return choices[random_() % choices.size()]; }

  // Mostly pages of a small window, so that descriptors overlap and nest;
  // now and then a start and length near the top of the 64-bit space.
  EFI_MEMORY_DESCRIPTOR RandomDescriptor() {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = static_cast<UINT32>(Pick({EfiReservedMemoryType, EfiRuntimeServicesCode, EfiRuntimeServicesData,
                                       EfiConventionalMemory, EfiACPIMemoryNVS}));
    d.Attribute = random_() % 3 == 0 ? 0 : EFI_MEMORY_RO;
    if (random_() % 20 == 0) {
      d.PhysicalStart = Pick({~UINT64{0} - kPage + 1, ~UINT64{0}, kMax - kPage + 1, 0});
      d.NumberOfPages = Pick({UINT64{1} << 52, ~UINT64{0}, 1, (UINT64{1} << 52) - 1});
    } else {
      d.PhysicalStart = (random_() % 64) * kPage;
      d.NumberOfPages = random_() % 9 == 0 ? 0 : random_() % 12;
    }
    return d;
  }

  std::vector<UINT8> Packed(const std::vector<EFI_MEMORY_DESCRIPTOR> &records, UINT64 stride, UINT64 header) {
    std::vector<UINT8> bytes(header + records.size() * stride, 0xA5);
    for (size_t i = 0; i < records.size(); ++i)
      std::memcpy(bytes.data() + header + i * stride, &records[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    return bytes;
  }

  // Around the maps' edges: starts and ends of the window's pages, a byte either side.
  std::pair<UINT64, UINT64> RandomRange() {
    UINT64 b = (random_() % 80) * kPage + Pick({0, 1, kPage - 1});
    if (random_() % 10 == 0) b = Pick({0, kMax, kMax - kPage + 1});
    UINT64 l = Pick({0, 1, kPage, kPage - 1, kPage + 1, (random_() % 16) * kPage, random_() % (8 * kPage)});
    if (b > kMax - l + 1) l = kMax - b + 1;
    return {b, l};
  }

  std::mt19937_64 random_{20251225};
  sim::Machine machine_;  // a fresh driver state
  EFI_SMRAM_DESCRIPTOR smram_[1] = {{kMax - 0xFFFF, kMax - 0xFFFF, 0x1000, 0}};
};

TEST_F(RangeSearchTest, SortedSearchAnswersAsTheWalkOfTheReportedTables) {
  for (int round = 0; round < 3000; ++round) {
    std::vector<EFI_MEMORY_DESCRIPTOR> map(random_() % 24), table(random_() % 24);
    for (EFI_MEMORY_DESCRIPTOR &d : map) d = RandomDescriptor();
    for (EFI_MEMORY_DESCRIPTOR &d : table) d = RandomDescriptor();
    const UINT64 stride = Pick({sizeof(EFI_MEMORY_DESCRIPTOR), 41, 44, 47, 48, 57});
    std::vector<UINT8> map_copy = Packed(map, stride, 0);
    std::vector<UINT8> table_copy = Packed(table, stride, sizeof(EFI_MEMORY_ATTRIBUTES_TABLE));
    const EFI_MEMORY_ATTRIBUTES_TABLE header{1, static_cast<UINT32>(table.size()), static_cast<UINT32>(stride), 0};
    std::memcpy(table_copy.data(), &header, sizeof(header));

    CapturedMemoryMap = map_copy.data();
    CapturedDescriptorSize = stride;
    CapturedMemoryMapCount = SortMemoryMapForSearch(map_copy.data(), map.size(), stride);
    MemoryAttributesTableCopy = reinterpret_cast<EFI_MEMORY_ATTRIBUTES_TABLE *>(table_copy.data());
    SortAttributesTableForSearch(MemoryAttributesTableCopy);
    for (int query = 0; query < 100; ++query) {
      const auto [b, l] = RandomRange();
      const bool touches_smram = (b >= smram_[0].CpuStart && b < smram_[0].CpuStart + smram_[0].PhysicalSize) ||
                                 (smram_[0].CpuStart >= b && smram_[0].CpuStart < b + l);
      const bool expected =
          !touches_smram && LinearInsideOneDescriptor(map, b, l) && !LinearTouchesReadOnlyRuntime(table, b, l);
      ASSERT_EQ(IsBufferOutsideSmramValid(b, l), expected ? TRUE : FALSE)
          << "round " << round << ": buffer 0x" << std::hex << b << ", length 0x" << l << "; inside one descriptor "
          << LinearInsideOneDescriptor(map, b, l) << ", touches read-only runtime "
          << LinearTouchesReadOnlyRuntime(table, b, l);
    }
  }
}

// The capture's own sort, on a map reported out of order with a descriptor
// nested in another, one with the same start and fewer pages, and one
// repeated: sorted by start, those three dropped, whole descriptors kept.
TEST_F(RangeSearchTest, TheSortKeepsWholeDescriptorsByStartAndDropsThoseInsideAnother) {
  const EFI_MEMORY_DESCRIPTOR outer{EfiReservedMemoryType, 0, 0x20000, 0, 0x10, 0};
  const EFI_MEMORY_DESCRIPTOR nested{EfiACPIMemoryNVS, 0, 0x22000, 0, 2, 0};
  const EFI_MEMORY_DESCRIPTOR low{EfiRuntimeServicesData, 0, 0x10000, 0, 4, 0x8000000000000000ull};
  const EFI_MEMORY_DESCRIPTOR overlapping{EfiRuntimeServicesCode, 0, 0x28000, 0, 0x10, 0};
  const EFI_MEMORY_DESCRIPTOR same_start{EfiReservedMemoryType, 0, 0x20000, 0, 4, 0};
  std::vector<UINT8> copy = Packed({same_start, outer, nested, low, overlapping, outer}, 48, 0);
  ASSERT_EQ(SortMemoryMapForSearch(copy.data(), 6, 48), 3u);
  const EFI_MEMORY_DESCRIPTOR expected[] = {low, outer, overlapping};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(copy.data() + i * 48, &expected[i], sizeof(EFI_MEMORY_DESCRIPTOR)), 0);
  }
  EXPECT_TRUE(MemoryMapContains(copy.data(), 3, 48, 0x21000, 0x2000)) << "inside the nested one, so in the outer";
  EXPECT_FALSE(MemoryMapContains(copy.data(), 3, 48, 0x20000, 0x18000)) << "across two overlapping descriptors";
  EXPECT_TRUE(MemoryMapContains(copy.data(), 3, 48, 0x28000, 0x10000)) << "the whole of the last one";
}

}  // namespace
