// The simulated board: physical memory mapped at its own addresses, the
// processors' register files, an I/O bus that hands port and memory-mapped
// accesses to device models, a virtual clock and a trace of every access.
//
// One Machine exists at a time (its memory sits at fixed host addresses); the
// hardware layer of the driver reaches it through Machine::Current().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/board_description.h"
#include "sim/clock.h"
#include "sim/io_bus.h"
#include "sim/memory.h"

namespace sim {

// The architectural registers a legacy caller loads and reads back.
struct CpuRegisters {
  uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
};

struct CpuidResult {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

struct Cpu {
  CpuRegisters registers;
};

class SmmCore;
class Machine;

// A device model or firmware piece that the machine owns: built with the
// machine it belongs to, destroyed before the machine's memory goes away.
class Component {
 public:
  virtual ~Component() = default;
};

struct MachineConfig {
  // The memory, SMRAM and processors the machine has.
  BoardDescription board = DefaultBoard();
  // Virtual time one PAUSE instruction takes.
  uint64_t pause_ns = 250;
};

class Machine {
 public:
  explicit Machine(const MachineConfig &config = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine the hardware layer talks to; aborts when there is none.
  static Machine &Current();
  static bool Exists();

  // What the machine, its firmware and its devices are built from.
  const BoardDescription board;
  Memory memory;
  Clock clock;
  Trace trace;
  IoBus bus{clock, trace};
  std::vector<Cpu> cpus;
  // The processor whose code issues the bus accesses now.
  unsigned current_cpu = 0;
  uint64_t pause_ns;

  // CPUID leaves the processors answer; leaves not listed read all zeros.
  std::map<uint32_t, CpuidResult> cpuid;
  uint64_t cpuid_executions = 0;
  CpuidResult Cpuid(uint32_t leaf);

  // The SMM core of the board's firmware (software-SMI dispatch, save state).
  SmmCore &smm() { return *smm_; }

  // Adds a component built as T(machine, args...); it lives as long as the machine.
  template <class T, class... Args>
  T &Install(Args &&...args) {
    auto component = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T &installed = *component;
    components_.push_back(std::move(component));
    return installed;
  }
  // The first installed component of type T, or null.
  template <class T>
  T *Find() const {
    for (const auto &component : components_) {
      if (auto *found = dynamic_cast<T *>(component.get())) return found;
    }
    return nullptr;
  }

 private:
  std::unique_ptr<SmmCore> smm_;
  std::vector<std::unique_ptr<Component>> components_;
};

}  // namespace sim
