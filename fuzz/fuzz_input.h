// Reading a libFuzzer input as a hostile caller's choices, shared by the
// harnesses: numbers, addresses biased toward the places where a buffer test
// goes wrong, lengths near the sizes that matter, and the run's set-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "support/hostile_board.h"

namespace fuzz {

// The one board of a harness process, booted at its first input.
inline hostile::HostileBoard &SharedBoard() {
  static hostile::HostileBoard board;
  return board;
}

// At exit, the SMIs a harness raised: a figure libFuzzer does not count.
struct SmiCount {
  const char *harness;
  uint64_t inputs = 0, smis = 0;
  ~SmiCount() {
    std::fprintf(stderr, "%s: %llu inputs, %llu SMIs\n", harness, static_cast<unsigned long long>(inputs),
                 static_cast<unsigned long long>(smis));
  }
};

// Bytes taken from the front of the input; zeros once it runs out.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return size_ == 0; }
  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> bytes;
    while (bytes.size() < count && size_ != 0) bytes.push_back(Byte());
    return bytes;
  }

 private:
  const uint8_t *data_;
  size_t size_;
};

// Addresses: inside the caller windows (the only memory a harness writes),
// or at a dangerous place, or at an address used before (blocks that overlap).
class Places {
 public:
  explicit Places(const hostile::HostileBoard &board) : blocks_(board.BootBlockAddresses()) {}

  // Somewhere inside a window, with room behind it for any write of the call;
  // caller memory proper leaves out the log area's window.
  uint32_t InWindow(Input &in, bool caller_memory_only = false) {
    const hostile::Window *window = &hostile::kWindows[in.Byte() % hostile::kWindows.size()];
    if (caller_memory_only && window->base == sim::layout::kTcgLogAreaBase) window = &hostile::kWindows[0];
    const uint32_t address = static_cast<uint32_t>(window->base + (in.U16() & 0x7FFF));
    used_.push_back(address);
    return address;
  }

  uint32_t Any(Input &in) {
    constexpr uint64_t kSmram = sim::layout::kSmramBase;
    constexpr uint64_t kSmramEnd = kSmram + sim::layout::kSmramSize;
    constexpr uint64_t kAboveMax = hostile::kMaxPhysicalAddress + 1;
    const uint8_t kind = in.Byte();
    const uint8_t small = in.Byte() & 0x3F;
    switch (kind % 16) {
      case 0: return static_cast<uint32_t>(kSmram - small);
      case 1: return static_cast<uint32_t>(kSmram + small);
      case 2: return static_cast<uint32_t>(kSmramEnd - small);
      case 3: return static_cast<uint32_t>(kAboveMax - small);
      case 4: return static_cast<uint32_t>(0x100000000 - small - 1);
      case 5: return small;
      case 6:
        if (!blocks_.empty()) return static_cast<uint32_t>(blocks_[small % blocks_.size()]);
        return static_cast<uint32_t>(kSmram + 0x100000);
      case 7:
      case 8:
        // Forward only: an address used before lies in a window, and so does a little past it.
        if (!used_.empty()) return used_[small % used_.size()] + in.Byte() % 64;
        return InWindow(in);
      default: return InWindow(in);
    }
  }

 private:
  std::vector<uint64_t> blocks_;
  std::vector<uint32_t> used_;
};

// Lengths near 0, 32, 1024, 64 KiB, 2^31 and 2^32, or any.
inline uint32_t Length(Input &in) {
  const uint8_t kind = in.Byte();
  const int32_t near = static_cast<int8_t>(in.Byte()) / 8;  // -16..15
  switch (kind % 8) {
    case 0: return static_cast<uint32_t>(near + 16);
    case 1: return static_cast<uint32_t>(32 + near);
    case 2: return static_cast<uint32_t>(1024 + near);
    case 3: return static_cast<uint32_t>(0x10000 + near);
    case 4: return static_cast<uint32_t>(0x80000000u + near);
    case 5: return static_cast<uint32_t>(0u + near);  // near 2^32 from below, or tiny
    case 6: return in.U32();
    default: return in.Byte();
  }
}

// A run's set-up: the interface's state, the TPM's behaviour, platform faults.
inline hostile::RunSetup Setup(Input &in) {
  hostile::RunSetup setup;
  const uint8_t state = in.Byte();
  setup.locked = state & 1;
  setup.shut_down = (state & 0x06) == 0x06;
  setup.available = (state & 0x18) != 0x18;
  setup.deactivated = (state & 0x60) == 0x60;
  const uint8_t faults = in.Byte();
  switch (faults % 16) {
    case 1: setup.unreadable = {EFI_SMM_SAVE_STATE_REGISTER_RAX}; break;
    case 2: setup.unreadable = {EFI_SMM_SAVE_STATE_REGISTER_RDI}; break;
    case 3: setup.unreadable = {EFI_SMM_SAVE_STATE_REGISTER_RSI}; break;
    case 4: setup.unreadable = {EFI_SMM_SAVE_STATE_REGISTER_RCX, EFI_SMM_SAVE_STATE_REGISTER_RDX}; break;
    case 5:
    case 6: setup.failing_allocation = 1 + faults / 16 % 3; break;
    case 7: setup.variable_answer = EFI_WRITE_PROTECTED; break;
    case 8: setup.variable_answer = EncodeError(32); break;  // a code with no entry of its own
    case 9: setup.variable_answer = EFI_STATUS{4}; break;    // a warning: EFI_WARN_BUFFER_TOO_SMALL
    default: break;
  }
  return setup;
}

[[noreturn]] inline void Report(const std::string &violation) {
  std::fprintf(stderr, "SMI check failed: %s\n", violation.c_str());
  std::abort();
}

inline void CheckResult(const hostile::SmiResult &result) {
  if (!result.violations.empty()) Report(result.violations.front());
}

}  // namespace fuzz
