// A fresh simulated board with its chipset, and helpers to state the port
// sequences the platform constructor must produce.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "sim/chipset/chipset.h"
#include "sim/io_bus.h"
#include "sim/machine.h"

namespace sim {
// Failures name each access instead of dumping its bytes.
inline void PrintTo(const Access &access, std::ostream *os) { *os << Describe(access); }
}  // namespace sim

namespace test {

using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;
using Accesses = std::vector<sim::Access>;

struct Board {
  explicit Board(const sim::ChipsetConfig &config = {}) : chipset(sim::InstallChipset(machine, config)) {}

  // Every access of one space, in order.
  Accesses Only(sim::Space space) const {
    Accesses out;
    for (const sim::Access &access : machine.trace.accesses) {
      if (access.space == space) out.push_back(access);
    }
    return out;
  }
  Accesses Ports() const { return Only(sim::Space::Port); }
  // The whole trace from the first port access on, both spaces interleaved.
  Accesses SinceFirstPortAccess() const {
    const Accesses &all = machine.trace.accesses;
    auto first = std::find_if(all.begin(), all.end(), [](const sim::Access &a) { return a.space == sim::Space::Port; });
    return Accesses(first, all.end());
  }
  Accesses Mmio() const { return Only(sim::Space::Mmio); }
  std::vector<sim::Access> Writes(sim::Space space) const {
    Accesses out;
    for (const sim::Access &access : Only(space)) {
      if (access.direction == sim::Direction::Write) out.push_back(access);
    }
    return out;
  }

  sim::Machine machine;
  sim::Chipset &chipset;
};

// Sequence builder: one byte-wide port or MMIO access after another.
class Expect {
 public:
  Expect &Out(uint16_t port, uint8_t value) {
    accesses.push_back(sim::PortWrite(port, 1, value));
    return *this;
  }
  Expect &In(uint16_t port, uint8_t value) {
    accesses.push_back(sim::PortRead(port, 1, value));
    return *this;
  }
  // (register, value) pairs through an index/data port pair.
  Expect &Table(uint16_t index_port, const Pairs &pairs) {
    for (const auto &[reg, value] : pairs) Out(index_port, reg).Out(static_cast<uint16_t>(index_port + 1), value);
    return *this;
  }
  Expect &Then(const Accesses &more) {
    accesses.insert(accesses.end(), more.begin(), more.end());
    return *this;
  }

  Accesses accesses;
};

}  // namespace test
