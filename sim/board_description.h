// The board description: one plain value that says everything a simulated
// board is. The machine maps its memory and nothing else, the SMM core builds
// SMRAM pool inside its SMRAM, the firmware reports the maps derived from its
// ranges (unless it gives them), the boot-time TCG driver keeps its log area
// where it says. A variant of the board is a changed copy of DefaultBoard().
//
// Reading and writing it as a file is the tools' business (tools/board/board_file.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/uefi_types.h"

namespace sim {

// RAM the machine maps at its physical address.
struct MemoryRange {
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
  uint32_t type = 0;  // the UEFI memory type the memory map reports
  // The GCD map reports it present and initialized, and tested unless false.
  bool tested = true;
  // Runtime memory: bytes at its start the memory attributes table marks
  // read-only (the rest is marked not executable).
  uint64_t read_only = 0;
};

// Memory-mapped I/O the GCD map reports; never mapped, reached through the bus.
struct MmioRange {
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
};

// SMRAM that the firmware's SMRAM map (EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities)
// leaves out, as q35 leaves out its SMRAM at the default SMBASE: mapped like
// RAM (SMM code reaches it), in the memory and GCD maps as reserved memory,
// and nowhere described as SMRAM, so the driver cannot tell it from reserved
// memory.
struct UnreportedSmram {
  std::string name;
  uint64_t base = 0;
  uint64_t size = 0;
};

struct BoardDescription {
  // Sorted or not; ranges must not overlap. The one range of type 4
  // (boot-services data) is the firmware's boot-services pool.
  std::vector<MemoryRange> memory;
  std::vector<MmioRange> mmio;
  // TSEG: mapped inaccessible, reported as reserved memory; its first MiB is
  // the SMM core's, the rest SMRAM pool.
  uint64_t smram_base = 0;
  uint64_t smram_size = 0;
  std::vector<UnreportedSmram> unreported_smram;
  // The boot-time TCG driver's event log area, inside mapped memory; base 0:
  // the board has none.
  uint64_t log_area_base = 0;
  uint64_t log_area_size = 0;
  unsigned cpus = 2;
  // CPUID 0x80000008 and the CPU HOB report it.
  unsigned physical_address_bits = 39;
  // The maps the firmware reports, when they are not those of the ranges.
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> memory_map;
  std::optional<std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>> gcd_map;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> memory_attributes;
};

// Today's board: the ranges of sim/board_layout.h.
const BoardDescription &DefaultBoard();

// What is wrong with a description the machine cannot be built from (ranges
// not whole pages, overlapping, outside what the host can map, no boot pool,
// SMRAM too small, a log area outside mapped memory); empty when nothing is.
std::string BoardProblem(const BoardDescription &board);

// Whether pre-OS code can reach a range of the board: inside its RAM (the
// machine maps neighbouring ranges as one) and clear of SMRAM. The tools ask
// before they read or write on a caller's behalf, so none of their accesses
// faults; a length of 0 reaches anywhere.
enum class CallerReach { Reachable, InSmram, NotMapped };
CallerReach CallerReachOf(const BoardDescription &board, uint64_t address, uint64_t length);
// "in SMRAM", "not mapped" (and "" for a reachable range).
const char *CallerReachText(CallerReach reach);

// The firmware's boot-services pool: the board's boot-services data range.
const MemoryRange &BootPoolOf(const BoardDescription &board);

// The SMM core's own share of SMRAM, below SMRAM pool.
inline constexpr uint64_t kSmmCoreSmramSize = 0x00100000;

}  // namespace sim
