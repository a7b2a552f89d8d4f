// The default board's physical layout, the values of sim::DefaultBoard()
// (sim/board_description.h) and nothing else: code that builds a board reads
// its description, not these.
#pragma once

#include <cstdint>

namespace sim::layout {

inline constexpr uint64_t kLowMemoryBase = 0x00010000;  // conventional
inline constexpr uint64_t kLowMemorySize = 0x0008F000;
inline constexpr uint64_t kEbdaBase = 0x0009F000;  // reserved
inline constexpr uint64_t kEbdaSize = 0x00001000;
inline constexpr uint64_t kLegacyBiosBase = 0x000E0000;  // reserved
inline constexpr uint64_t kLegacyBiosSize = 0x00020000;
inline constexpr uint64_t kConventionalBase = 0x00100000;  // conventional, boot-services pool at its top
inline constexpr uint64_t kConventionalSize = 0x03F00000;
inline constexpr uint64_t kBootPoolBase = 0x02000000;
inline constexpr uint64_t kBootPoolSize = 0x02000000;
inline constexpr uint64_t kRuntimeCodeBase = 0x10000000;
inline constexpr uint64_t kRuntimeCodeSize = 0x00200000;
inline constexpr uint64_t kRuntimeDataBase = 0x10200000;
inline constexpr uint64_t kRuntimeDataSize = 0x00200000;
// The read-only pages of runtime memory in the attributes table.
inline constexpr uint64_t kRuntimeCodeReadOnlySize = 0x00100000;
inline constexpr uint64_t kRuntimeDataReadOnlySize = 0x00010000;
inline constexpr uint64_t kAcpiNvsBase = 0x11000000;
inline constexpr uint64_t kAcpiNvsSize = 0x00100000;
inline constexpr uint64_t kFirmwareReservedBase = 0x11100000;  // holds the TCG log area
inline constexpr uint64_t kFirmwareReservedSize = 0x00100000;
// The top half of firmware-reserved memory: present and initialized but not
// tested, the one kind of reserved memory the driver keeps away from.
inline constexpr uint64_t kUntestedReservedBase = 0x11180000;
inline constexpr uint64_t kUntestedReservedSize = 0x00080000;
inline constexpr uint64_t kTcgLogAreaBase = 0x11100000;
inline constexpr uint64_t kTcgLogAreaSize = 0x00010000;
inline constexpr uint64_t kCallerReservedBase = 0x12000000;  // a pre-OS caller's blocks after the lock
inline constexpr uint64_t kCallerReservedSize = 0x01000000;
// Firmware-reserved memory right below TSEG; the memory map reports it and
// TSEG as one reserved descriptor, as firmware coalesces neighbours of one
// type, so after the lock only the SMRAM test keeps a range out of TSEG.
inline constexpr uint64_t kBelowSmramReservedBase = 0x7EF00000;
inline constexpr uint64_t kBelowSmramReservedSize = 0x00100000;
inline constexpr uint64_t kSmramBase = 0x7F000000;  // TSEG
inline constexpr uint64_t kSmramSize = 0x00800000;

inline constexpr uint64_t kPcieWindowBase = 0xE0000000;
inline constexpr uint64_t kTisBase = 0xFED40000;

// Where a legacy caller keeps its blocks in low memory.
inline constexpr uint64_t kCallerScratchBase = 0x00020000;

}  // namespace sim::layout
