/*
 * Turns one board description into the tables its firmware reports. The memory map, GCD map and
 * attributes table each come straight from the description when it carries an override, and
 * otherwise are built from its ranges. The two maps gather descriptors in any order, sort them by
 * address, then make one pass that joins neighbours; the GCD pass also fills holes. No state is
 * kept between calls, so the results agree only as long as the same description is passed to each
 * function.
 */
#include "sim/firmware/board_maps.h"

#include <algorithm>

#include "sim/firmware/uefi_ids.h"
#include "sim/memory.h"

namespace sim {

using namespace uefi;

namespace {

constexpr uint64_t kRam = kMemoryCacheable;
constexpr uint64_t kTested = kMemoryPresent | kMemoryInitialized | kMemoryTested;
// Merging in the GCD map compares capabilities, so an untested range keeps its own descriptor even
// beside a tested one of the same type.
constexpr uint64_t kUntested = kMemoryPresent | kMemoryInitialized;

// The memory map's runtime attribute and the choice of ranges for the attributes table both rest
// on this test, which keeps the two in step.
bool IsRuntime(uint32_t type) { return type == kRuntimeServicesCode || type == kRuntimeServicesData; }

}  // namespace

EFI_MEMORY_DESCRIPTOR MemoryDescriptor(uint32_t type, uint64_t start, uint64_t size, uint64_t attribute) {
  EFI_MEMORY_DESCRIPTOR descriptor{};
  descriptor.Type = type;
  descriptor.PhysicalStart = start;
  // Division drops a partial page, so sizes should be whole multiples of kPageSize.
  descriptor.NumberOfPages = size / kPageSize;
  descriptor.Attribute = attribute;
  return descriptor;
}

EFI_GCD_MEMORY_SPACE_DESCRIPTOR GcdDescriptor(uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities) {
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
  descriptor.BaseAddress = base;
  descriptor.Length = length;
  descriptor.Capabilities = capabilities;
  descriptor.GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(type);
  return descriptor;
}

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMapOf(const BoardDescription &board) {
  // An override is returned as it stands: not sorted, not coalesced, and with no SMRAM added.
  if (board.memory_map) return *board.memory_map;
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (const MemoryRange &range : board.memory)
    map.push_back(MemoryDescriptor(range.type, range.base, range.size,
                                   IsRuntime(range.type) ? kRam | kMemoryRuntime : kRam));
  map.push_back(MemoryDescriptor(kReservedMemoryType, board.smram_base, board.smram_size, kRam));
  for (const UnreportedSmram &range : board.unreported_smram)
    map.push_back(MemoryDescriptor(kReservedMemoryType, range.base, range.size, kRam));
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  // The loop below compares a range only with the last one emitted, so neighbours must already be
  // adjacent in the list.
  std::sort(map.begin(), map.end(), [](const auto &a, const auto &b) { return a.PhysicalStart < b.PhysicalStart; });
  // Neighbours of one type and attribute in one descriptor, as firmware coalesces them.
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    EFI_MEMORY_DESCRIPTOR *last = out.empty() ? nullptr : &out.back();
    if (last != nullptr && last->PhysicalStart + last->NumberOfPages * kPageSize == d.PhysicalStart &&
        last->Type == d.Type && last->Attribute == d.Attribute) {
      last->NumberOfPages += d.NumberOfPages;
      continue;
    }
    out.push_back(d);
  }
  return out;
}

std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdMapOf(const BoardDescription &board) {
  if (board.gcd_map) return *board.gcd_map;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> used;
  for (const MemoryRange &range : board.memory) {
    // Runtime ranges count as system memory here; only the reserved type maps to reserved.
    const uint32_t type = range.type == kReservedMemoryType ? kGcdReserved : kGcdSystemMemory;
    used.push_back(GcdDescriptor(type, range.base, range.size, kRam | (range.tested ? kTested : kUntested)));
  }
  used.push_back(GcdDescriptor(kGcdReserved, board.smram_base, board.smram_size, kRam | kTested));
  for (const UnreportedSmram &range : board.unreported_smram)
    used.push_back(GcdDescriptor(kGcdReserved, range.base, range.size, kRam | kTested));
  for (const MmioRange &range : board.mmio)
    used.push_back(GcdDescriptor(kGcdMemoryMappedIo, range.base, range.size, kMemoryUc | kTested));
  std::sort(used.begin(), used.end(), [](const auto &a, const auto &b) { return a.BaseAddress < b.BaseAddress; });
  // Contiguous from 0 to kGcdTop, gaps as non-existent memory; neighbours alike in one descriptor.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  // End of the address space described so far. If it is 0xA0000 and the next range starts at
  // 0x100000, a non-existent descriptor of length 0x60000 goes in between.
  uint64_t next = 0;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : used) {
    if (d.BaseAddress > next) map.push_back(GcdDescriptor(kGcdNonExistent, next, d.BaseAddress - next, 0));
    // After a gap was pushed, BaseAddress still differs from next, so the range starts a new
    // descriptor. MMIO ranges are never joined, so each device window stays separate.
    if (!map.empty() && d.BaseAddress == next && map.back().GcdMemoryType == d.GcdMemoryType &&
        map.back().Capabilities == d.Capabilities && d.GcdMemoryType != kGcdMemoryMappedIo) {
      map.back().Length += d.Length;
    } else {
      map.push_back(d);
    }
    next = d.BaseAddress + d.Length;
  }
  // The subtraction is unsigned, so the highest range must not end above kGcdTop.
  map.push_back(GcdDescriptor(kGcdNonExistent, next, kGcdTop - next, 0));
  return map;
}

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryAttributesOf(const BoardDescription &board) {
  if (board.memory_attributes) return *board.memory_attributes;
  std::vector<EFI_MEMORY_DESCRIPTOR> entries;
  std::vector<MemoryRange> runtime;
  for (const MemoryRange &range : board.memory)
    if (IsRuntime(range.type)) runtime.push_back(range);
  std::sort(runtime.begin(), runtime.end(), [](const auto &a, const auto &b) { return a.base < b.base; });
  for (const MemoryRange &range : runtime) {
    // read_only is a byte count from the range's base. A range of 0x10000 with read_only 0x4000
    // gives a read-only entry of 0x4000 and a non-executable one of 0xC000; 0 or the full size
    // gives a single entry, never an empty one.
    if (range.read_only != 0)
      entries.push_back(MemoryDescriptor(range.type, range.base, range.read_only, kMemoryRuntime | kMemoryRo));
    if (range.read_only != range.size)
      entries.push_back(MemoryDescriptor(range.type, range.base + range.read_only, range.size - range.read_only,
                                         kMemoryRuntime | kMemoryXp));
  }
  return entries;
}

std::vector<EFI_SMRAM_DESCRIPTOR> SmramDescriptorsOf(const BoardDescription &board) {
  constexpr uint64_t kState = kSmramClosed | kSmramCacheable;
  // SMRAM must be larger than kSmmCoreSmramSize for the pool descriptor to have a length.
  // Unreported SMRAM is left out of this list, though both maps show it as reserved.
  const uint64_t pool = board.smram_base + kSmmCoreSmramSize;
  return {
      {board.smram_base, board.smram_base, kSmmCoreSmramSize, kState | kSmramAllocated},
      {pool, pool, board.smram_size - kSmmCoreSmramSize, kState},
  };
}

std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryMap() { return MemoryMapOf(DefaultBoard()); }
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> BoardGcdMap() { return GcdMapOf(DefaultBoard()); }
std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryAttributes() { return MemoryAttributesOf(DefaultBoard()); }
std::vector<EFI_SMRAM_DESCRIPTOR> BoardSmramDescriptors() { return SmramDescriptorsOf(DefaultBoard()); }

std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryMap(size_t descriptor_count) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  const std::vector<EFI_MEMORY_DESCRIPTOR> board = BoardMemoryMap();
  for (const EFI_MEMORY_DESCRIPTOR &descriptor : board) {
    if (descriptor.Type != kRuntimeServicesData) {
      map.push_back(descriptor);
      continue;
    }
    // The first runs take one page more until the pages are shared out.
    const uint64_t pages = descriptor.NumberOfPages;
    // The runs replace one descriptor, hence the + 1: with 12 board descriptors and 14 requested,
    // 3 runs join the 11 others. Testing for a smaller count first keeps the unsigned subtraction
    // from wrapping, and the cap at pages can leave the total below the request.
    const uint64_t runs =
        descriptor_count < board.size() ? 1 : std::min<uint64_t>(descriptor_count - board.size() + 1, pages);
    uint64_t start = descriptor.PhysicalStart;
    for (uint64_t run = 0; run < runs; ++run) {
      // Ten pages in three runs become 4, 3 and 3, so the runs add up to the original range
      // exactly.
      const uint64_t run_pages = pages / runs + (run < pages % runs ? 1 : 0);
      map.push_back(MemoryDescriptor(descriptor.Type, start, run_pages * kPageSize, descriptor.Attribute));
      start += run_pages * kPageSize;
    }
  }
  return map;
}

}  // namespace sim
