#include "sim/firmware/board_maps.h"

#include <algorithm>

#include "sim/firmware/uefi_ids.h"
#include "sim/memory.h"

namespace sim {

using namespace layout;
using namespace uefi;

namespace {

constexpr uint64_t kRam = kMemoryCacheable;
constexpr uint64_t kRuntimeRam = kMemoryCacheable | kMemoryRuntime;
constexpr uint64_t kTested = kMemoryPresent | kMemoryInitialized | kMemoryTested;
constexpr uint64_t kUntested = kMemoryPresent | kMemoryInitialized;

}  // namespace

EFI_MEMORY_DESCRIPTOR MemoryDescriptor(uint32_t type, uint64_t start, uint64_t size, uint64_t attribute) {
  EFI_MEMORY_DESCRIPTOR descriptor{};
  descriptor.Type = type;
  descriptor.PhysicalStart = start;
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

std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryMap() {
  return {
      MemoryDescriptor(kConventionalMemory, kLowMemoryBase, kLowMemorySize, kRam),
      MemoryDescriptor(kReservedMemoryType, kEbdaBase, kEbdaSize, kRam),
      MemoryDescriptor(kReservedMemoryType, kLegacyBiosBase, kLegacyBiosSize, kRam),
      MemoryDescriptor(kConventionalMemory, kConventionalBase, kBootPoolBase - kConventionalBase, kRam),
      MemoryDescriptor(kBootServicesData, kBootPoolBase, kBootPoolSize, kRam),
      MemoryDescriptor(kRuntimeServicesCode, kRuntimeCodeBase, kRuntimeCodeSize, kRuntimeRam),
      MemoryDescriptor(kRuntimeServicesData, kRuntimeDataBase, kRuntimeDataSize, kRuntimeRam),
      MemoryDescriptor(kAcpiMemoryNvs, kAcpiNvsBase, kAcpiNvsSize, kRam),
      MemoryDescriptor(kReservedMemoryType, kFirmwareReservedBase, kFirmwareReservedSize, kRam),
      MemoryDescriptor(kReservedMemoryType, kCallerReservedBase, kCallerReservedSize, kRam),
      // Reported as real firmware reports TSEG: reserved, and merged with its
      // reserved neighbour below.
      MemoryDescriptor(kReservedMemoryType, kBelowSmramReservedBase, kSmramBase + kSmramSize - kBelowSmramReservedBase,
                       kRam),
  };
}

std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryMap(size_t descriptor_count) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  const size_t board_count = BoardMemoryMap().size();
  const uint64_t pages = kRuntimeDataSize / kPageSize;
  const uint64_t runs =
      descriptor_count < board_count ? 1 : std::min<uint64_t>(descriptor_count - board_count + 1, pages);
  for (const EFI_MEMORY_DESCRIPTOR &descriptor : BoardMemoryMap()) {
    if (descriptor.Type != kRuntimeServicesData) {
      map.push_back(descriptor);
      continue;
    }
    // The first runs take one page more until the pages are shared out.
    uint64_t start = descriptor.PhysicalStart;
    for (uint64_t run = 0; run < runs; ++run) {
      const uint64_t run_pages = pages / runs + (run < pages % runs ? 1 : 0);
      map.push_back(MemoryDescriptor(descriptor.Type, start, run_pages * kPageSize, descriptor.Attribute));
      start += run_pages * kPageSize;
    }
  }
  return map;
}

// Contiguous from 0 to kGcdTop, gaps as non-existent memory.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> BoardGcdMap() {
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> used = {
      GcdDescriptor(kGcdSystemMemory, kLowMemoryBase, kEbdaBase + kEbdaSize - kLowMemoryBase, kRam | kTested),
      GcdDescriptor(kGcdMemoryMappedIo, 0xA0000, 0x20000, kMemoryUc | kTested),  // legacy video
      GcdDescriptor(kGcdReserved, 0xC0000, 0x40000, kRam | kTested),             // option ROMs, legacy BIOS
      GcdDescriptor(kGcdSystemMemory, kConventionalBase, kConventionalSize, kRam | kTested),
      GcdDescriptor(kGcdSystemMemory, kRuntimeCodeBase, kFirmwareReservedBase - kRuntimeCodeBase, kRam | kTested),
      GcdDescriptor(kGcdReserved, kFirmwareReservedBase, kUntestedReservedBase - kFirmwareReservedBase,
                    kRam | kTested),
      GcdDescriptor(kGcdReserved, kUntestedReservedBase, kUntestedReservedSize, kRam | kUntested),
      GcdDescriptor(kGcdReserved, kCallerReservedBase, kCallerReservedSize, kRam | kTested),
      GcdDescriptor(kGcdReserved, kBelowSmramReservedBase, kBelowSmramReservedSize, kRam | kTested),
      GcdDescriptor(kGcdReserved, kSmramBase, kSmramSize, kRam | kTested),
      GcdDescriptor(kGcdMemoryMappedIo, kPcieWindowBase, 0x10000000, kMemoryUc | kTested),
      GcdDescriptor(kGcdMemoryMappedIo, 0xFD000000, 0x01000000, kMemoryUc | kTested),  // chipset private registers
      GcdDescriptor(kGcdMemoryMappedIo, kTisBase, 0x5000, kMemoryUc | kTested),
  };
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  uint64_t next = 0;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &descriptor : used) {
    if (descriptor.BaseAddress > next)
      map.push_back(GcdDescriptor(kGcdNonExistent, next, descriptor.BaseAddress - next, 0));
    map.push_back(descriptor);
    next = descriptor.BaseAddress + descriptor.Length;
  }
  map.push_back(GcdDescriptor(kGcdNonExistent, next, kGcdTop - next, 0));
  return map;
}

// Runtime images: code pages read-only, data pages not executable, and one
// read-only stretch of runtime data.
std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryAttributes() {
  return {
      MemoryDescriptor(kRuntimeServicesCode, kRuntimeCodeBase, kRuntimeCodeReadOnlySize, kMemoryRuntime | kMemoryRo),
      MemoryDescriptor(kRuntimeServicesCode, kRuntimeCodeBase + kRuntimeCodeReadOnlySize,
                       kRuntimeCodeSize - kRuntimeCodeReadOnlySize, kMemoryRuntime | kMemoryXp),
      MemoryDescriptor(kRuntimeServicesData, kRuntimeDataBase, kRuntimeDataReadOnlySize, kMemoryRuntime | kMemoryRo),
      MemoryDescriptor(kRuntimeServicesData, kRuntimeDataBase + kRuntimeDataReadOnlySize,
                       kRuntimeDataSize - kRuntimeDataReadOnlySize, kMemoryRuntime | kMemoryXp),
  };
}

std::vector<EFI_SMRAM_DESCRIPTOR> BoardSmramDescriptors() {
  constexpr uint64_t kState = kSmramClosed | kSmramCacheable;
  return {
      {kSmramBase, kSmramBase, kSmmCoreSmramSize, kState | kSmramAllocated},
      {kSmramPoolBase, kSmramPoolBase, kSmramPoolSize, kState},
  };
}

}  // namespace sim
