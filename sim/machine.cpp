#include "sim/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/driver_state.h"
#include "sim/smm_core.h"

namespace sim {

namespace {

Machine *current_machine = nullptr;

// The board's RAM and nothing else: an access anywhere the description does
// not name faults. SMRAM is inaccessible until SMRAM pool hands pages out.
void MapBoard(Memory &memory, const BoardDescription &board) {
  if (const std::string problem = BoardProblem(board); !problem.empty()) {
    std::fprintf(stderr, "sim: the board cannot be built: %s\n", problem.c_str());
    std::abort();
  }
  // Neighbouring ranges make one mapping, so an access may run from one into the next.
  std::vector<MemoryRange> ranges = board.memory;
  std::sort(ranges.begin(), ranges.end(), [](const auto &a, const auto &b) { return a.base < b.base; });
  for (size_t i = 0; i < ranges.size();) {
    std::string name = ranges[i].name;
    const uint64_t base = ranges[i].base;
    uint64_t end = base + ranges[i].size;
    for (++i; i < ranges.size() && ranges[i].base == end; ++i) {
      name += " + " + ranges[i].name;
      end += ranges[i].size;
    }
    memory.Map(name, base, end - base);
  }
  memory.Map("SMRAM", board.smram_base, board.smram_size, false);
  for (const UnreportedSmram &range : board.unreported_smram) memory.Map(range.name, range.base, range.size);
}

}  // namespace

Machine::Machine(const MachineConfig &config)
    : board(config.board), cpus(config.board.cpus), pause_ns(config.pause_ns) {
  if (current_machine != nullptr) {
    std::fprintf(stderr, "sim: only one machine may exist at a time\n");
    std::abort();
  }
  current_machine = this;
  ResetDriverState();
  MapBoard(memory, board);
  // Processors with the board's physical address bits (48 linear) and the extended leaves up to 0x80000008.
  cpuid[0x80000000] = {0x80000008, 0, 0, 0};
  cpuid[0x80000008] = {0x00003000 | board.physical_address_bits, 0, 0, 0};
  smm_ = std::make_unique<SmmCore>(*this);
}

Machine::~Machine() {
  while (!components_.empty()) components_.pop_back();  // last installed goes first
  smm_.reset();
  clock.CancelAll();
  memory.UnmapAll();
  current_machine = nullptr;
}

Machine &Machine::Current() {
  if (current_machine == nullptr) {
    std::fprintf(stderr, "sim: the driver touched hardware with no machine\n");
    std::abort();
  }
  return *current_machine;
}

bool Machine::Exists() { return current_machine != nullptr; }

CpuidResult Machine::Cpuid(uint32_t leaf) {
  ++cpuid_executions;
  auto it = cpuid.find(leaf);
  return it == cpuid.end() ? CpuidResult{} : it->second;
}

}  // namespace sim
