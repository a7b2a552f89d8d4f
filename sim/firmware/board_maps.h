// A board's firmware view of memory, derived from its description: the UEFI
// memory map, the GCD memory space map, the memory attributes table's entries
// and the SMRAM descriptors, all describing the same ranges.
//
// The memory map lists the ranges and SMRAM (reported as reserved memory, as
// real firmware reports TSEG), neighbours of one type in one descriptor, as
// firmware coalesces them: TSEG and reserved memory right below it share one,
// so after the lock only the SMRAM test refuses it. The GCD map reports
// reserved ranges and SMRAM as reserved, other RAM as system memory (tested
// unless the range says otherwise), the board's MMIO, and non-existent memory
// in the gaps up to kGcdTop. SMRAM is two descriptors, as an SMM IPL leaves
// them: the first MiB allocated to the SMM core itself, the rest free for
// SMRAM pool. The attributes table covers runtime ranges: their read-only
// pages first, the rest not executable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/uefi_types.h"
#include "sim/board_description.h"
#include "sim/board_layout.h"

namespace sim {

// The default board's SMRAM pool.
inline constexpr uint64_t kSmramPoolBase = layout::kSmramBase + kSmmCoreSmramSize;
inline constexpr uint64_t kSmramPoolSize = layout::kSmramSize - kSmmCoreSmramSize;

using layout::kRuntimeCodeReadOnlySize;
using layout::kRuntimeDataReadOnlySize;
using layout::kUntestedReservedBase;
using layout::kUntestedReservedSize;

// The top of the address space the GCD map covers.
inline constexpr uint64_t kGcdTop = uint64_t{1} << 39;

EFI_MEMORY_DESCRIPTOR MemoryDescriptor(uint32_t type, uint64_t start, uint64_t size, uint64_t attribute);
EFI_GCD_MEMORY_SPACE_DESCRIPTOR GcdDescriptor(uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities);

// What the firmware reports: the description's own maps when it gives them,
// else those derived from its ranges.
std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMapOf(const BoardDescription &board);
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdMapOf(const BoardDescription &board);
std::vector<EFI_MEMORY_DESCRIPTOR> MemoryAttributesOf(const BoardDescription &board);
std::vector<EFI_SMRAM_DESCRIPTOR> SmramDescriptorsOf(const BoardDescription &board);

// The same for the default board.
std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryMap();
// The same ranges in `descriptor_count` descriptors, as a platform with many
// runtime drivers reports them: runtime data split into runs of whole pages,
// one per driver. A count below the board's own gives BoardMemoryMap(); runs
// are at least one page long.
std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryMap(size_t descriptor_count);
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> BoardGcdMap();
std::vector<EFI_MEMORY_DESCRIPTOR> BoardMemoryAttributes();
std::vector<EFI_SMRAM_DESCRIPTOR> BoardSmramDescriptors();

}  // namespace sim
