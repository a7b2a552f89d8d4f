// The default board's firmware view of memory: the UEFI memory map, the GCD
// memory space map, the memory attributes table's entries and the SMRAM
// descriptors, all describing the ranges of sim/board_layout.h.
//
// SMRAM is reported as two descriptors, as an SMM IPL leaves them: the first
// MiB of TSEG allocated to the SMM core itself, the rest free for SMRAM pool.
// The memory map shows TSEG as reserved memory (type 0), as real firmware
// does, in one descriptor with the reserved memory below it: the End-of-DXE
// capture takes it in, and after the lock only the SMRAM test refuses it.
// Firmware-reserved memory ends in a stretch that is present and initialized
// but not tested, the one kind of reserved memory the driver keeps away from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/uefi_types.h"
#include "sim/board_layout.h"

namespace sim {

inline constexpr uint64_t kSmmCoreSmramSize = 0x00100000;
inline constexpr uint64_t kSmramPoolBase = layout::kSmramBase + kSmmCoreSmramSize;
inline constexpr uint64_t kSmramPoolSize = layout::kSmramSize - kSmmCoreSmramSize;

inline constexpr uint64_t kUntestedReservedBase = 0x11180000;  // the top half of firmware-reserved memory
inline constexpr uint64_t kUntestedReservedSize = 0x00080000;

// The read-only pages of runtime memory in the attributes table.
inline constexpr uint64_t kRuntimeCodeReadOnlySize = 0x00100000;
inline constexpr uint64_t kRuntimeDataReadOnlySize = 0x00010000;

// The top of the address space the GCD map covers.
inline constexpr uint64_t kGcdTop = uint64_t{1} << 39;

EFI_MEMORY_DESCRIPTOR MemoryDescriptor(uint32_t type, uint64_t start, uint64_t size, uint64_t attribute);
EFI_GCD_MEMORY_SPACE_DESCRIPTOR GcdDescriptor(uint32_t type, uint64_t base, uint64_t length, uint64_t capabilities);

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
