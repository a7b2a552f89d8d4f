#include "sim/board_description.h"

#include <algorithm>
#include <cstdio>

#include "sim/board_layout.h"
#include "sim/memory.h"

namespace sim {

namespace {

// Memory types of the map.
constexpr uint32_t kReserved = 0, kBootData = 4, kRuntimeCode = 5, kRuntimeData = 6, kConventional = 7,
                   kAcpiNvs = 10;

// The top of what a board may map (AddressSanitizer's shadow lies above) and
// where valgrind keeps itself and the program's loader.
constexpr uint64_t kMappableTop = 0x7FFF0000;
constexpr uint64_t kValgrindHoles[][2] = {{0x04000000, 0x06000000}, {0x58000000, 0x60000000}};

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Ranges are half-open, so neighbours that only touch do not overlap: low memory ends at 0x9F000,
// where the extended BIOS data area begins. The sums must not wrap, which RangeProblem establishes
// first.
bool Overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

std::string RangeProblem(const std::string &name, uint64_t base, uint64_t size) {
  if (size == 0 || base % kPageSize != 0 || size % kPageSize != 0)
    return name + ": base and size must be whole 4 KiB pages";
  // The second test catches a sum that wraps: base 0xFFFFFFFFFFFFF000 with size 0x1000 gives 0,
  // which the first test alone would let through.
  if (base + size > kMappableTop || base + size < base)
    return name + ": the simulator maps memory only below " + Hex(kMappableTop);
  for (const auto &hole : kValgrindHoles) {
    if (Overlaps(base, size, hole[0], hole[1] - hole[0]))
      return name + ": " + Hex(hole[0]) + "-" + Hex(hole[1] - 1) + " is kept free for the tools the simulator runs under";
  }
  return "";
}

BoardDescription MakeDefaultBoard() {
  using namespace layout;
  BoardDescription board;
  // Two sizes are differences of bases, so that a range stops where the next one starts:
  // conventional RAM gets 0x02000000 - 0x00100000 = 0x01F00000 bytes. SMRAM is not listed here;
  // BoardProblem would report it as an overlap.
  board.memory = {
      {"low memory", kLowMemoryBase, kLowMemorySize, kConventional},
      {"extended BIOS data area", kEbdaBase, kEbdaSize, kReserved},
      {"legacy BIOS area", kLegacyBiosBase, kLegacyBiosSize, kReserved},
      {"conventional RAM", kConventionalBase, kBootPoolBase - kConventionalBase, kConventional},
      {"boot-services pool", kBootPoolBase, kBootPoolSize, kBootData},
      {"runtime code", kRuntimeCodeBase, kRuntimeCodeSize, kRuntimeCode, true, kRuntimeCodeReadOnlySize},
      {"runtime data", kRuntimeDataBase, kRuntimeDataSize, kRuntimeData, true, kRuntimeDataReadOnlySize},
      {"ACPI NVS", kAcpiNvsBase, kAcpiNvsSize, kAcpiNvs},
      {"firmware reserved", kFirmwareReservedBase, kUntestedReservedBase - kFirmwareReservedBase, kReserved},
      {"firmware reserved, untested", kUntestedReservedBase, kUntestedReservedSize, kReserved, false},
      {"caller reserved", kCallerReservedBase, kCallerReservedSize, kReserved},
      {"reserved below SMRAM", kBelowSmramReservedBase, kBelowSmramReservedSize, kReserved},
  };
  board.mmio = {
      {"legacy video", 0x000A0000, 0x00020000},
      {"PCIe configuration window", kPcieWindowBase, 0x10000000},
      {"chipset private registers", 0xFD000000, 0x01000000},
      {"TPM TIS", kTisBase, 0x5000},
  };
  board.smram_base = kSmramBase;
  board.smram_size = kSmramSize;
  board.log_area_base = kTcgLogAreaBase;
  board.log_area_size = kTcgLogAreaSize;
  return board;
}

}  // namespace

// Built on the first call and kept until the program ends.
const BoardDescription &DefaultBoard() {
  static const BoardDescription board = MakeDefaultBoard();
  return board;
}

// The reference points into board.memory, so it holds only while the board lives and its vector is
// not changed.
const MemoryRange &BootPoolOf(const BoardDescription &board) {
  const auto it = std::find_if(board.memory.begin(), board.memory.end(),
                               [](const MemoryRange &range) { return range.type == kBootData; });
  if (it == board.memory.end()) {
    std::fprintf(stderr, "sim: the board has no boot-services data range for the firmware's pool\n");
    std::abort();
  }
  return *it;
}

CallerReach CallerReachOf(const BoardDescription &board, uint64_t address, uint64_t length) {
  if (length == 0) return CallerReach::Reachable;
  if (address + length < address) return CallerReach::NotMapped;
  if (Overlaps(address, length, board.smram_base, board.smram_size)) return CallerReach::InSmram;
  for (const UnreportedSmram &range : board.unreported_smram)
    if (Overlaps(address, length, range.base, range.size)) return CallerReach::InSmram;
  // Walk the ranges from the one holding the address, as long as each ends where the next begins.
  uint64_t at = address;
  const uint64_t end = address + length;
  while (at < end) {
    const auto holder = std::find_if(board.memory.begin(), board.memory.end(), [&](const MemoryRange &range) {
      return at >= range.base && at - range.base < range.size;
    });
    if (holder == board.memory.end()) return CallerReach::NotMapped;
    at = holder->base + holder->size;
  }
  return CallerReach::Reachable;
}

const char *CallerReachText(CallerReach reach) {
  switch (reach) {
    case CallerReach::InSmram: return "in SMRAM";
    case CallerReach::NotMapped: return "not mapped";
    default: return "";
  }
}

std::string BoardProblem(const BoardDescription &board) {
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> taken;
  auto take = [&](const std::string &name, uint64_t base, uint64_t size) -> std::string {
    if (std::string problem = RangeProblem(name, base, size); !problem.empty()) return problem;
    for (const auto &[other, range] : taken) {
      if (Overlaps(base, size, range.first, range.second)) return name + " overlaps " + other;
    }
    taken.push_back({name, {base, size}});
    return "";
  };
  size_t pools = 0;
  for (const MemoryRange &range : board.memory) {
    if (std::string problem = take("memory range \"" + range.name + "\"", range.base, range.size); !problem.empty())
      return problem;
    if (range.read_only > range.size || range.read_only % kPageSize != 0)
      return "memory range \"" + range.name + "\": read_only must be whole pages within the range";
    if (range.type == kBootData) ++pools;
  }
  if (pools != 1) return "the board needs exactly one boot-services data range (type 4), the firmware's pool";
  if (board.smram_size <= kSmmCoreSmramSize)
    return "SMRAM must be larger than the SMM core's own " + Hex(kSmmCoreSmramSize) + " bytes";
  if (std::string problem = take("SMRAM", board.smram_base, board.smram_size); !problem.empty()) return problem;
  for (const UnreportedSmram &range : board.unreported_smram) {
    if (std::string problem = take("unreported SMRAM \"" + range.name + "\"", range.base, range.size);
        !problem.empty())
      return problem;
  }
  if (board.log_area_base != 0) {
    const bool inside = std::any_of(board.memory.begin(), board.memory.end(), [&](const MemoryRange &range) {
      return board.log_area_base >= range.base && board.log_area_size <= range.size &&
             board.log_area_base - range.base <= range.size - board.log_area_size;
    });
    if (board.log_area_size == 0 || !inside)
      return "the log area " + Hex(board.log_area_base) + " (" + std::to_string(board.log_area_size) +
             " bytes) does not lie inside one memory range";
  }
  if (board.cpus == 0 || board.cpus > 64) return "the number of CPUs must be 1 to 64";
  if (board.physical_address_bits < 20 || board.physical_address_bits > 52)
    return "the physical address width must be 20 to 52 bits";
  return "";
}

}  // namespace sim
