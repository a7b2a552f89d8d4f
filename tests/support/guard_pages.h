// Turns a touch of an inaccessible page of the simulated memory (SMRAM the
// pool has not handed out, a page a test left PROT_NONE) into something a
// test can check instead of a crash of the test program. While a
// GuardPageRecorder lives, the SIGSEGV of such a touch opens the page, lets the
// access go ahead and records the page; the test then expects no touches.
// Faults anywhere else go on to the handler that was there before (the
// default, or the sanitizer's), so real crashes still stop the program.
//
//   test::GuardPageRecorder guard(machine.memory);
//   ... raise the SMI ...
//   EXPECT_EQ(guard.touches(), std::vector<uint64_t>{}) << "the driver touched a guard page";
#pragma once

#include <signal.h>
#include <sys/mman.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/memory.h"

namespace test {

class GuardPageRecorder {
 public:
  explicit GuardPageRecorder(sim::Memory &memory) {
    memory_ = &memory;
    count_ = 0;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_);
  }
  ~GuardPageRecorder() {
    sigaction(SIGSEGV, &previous_, nullptr);
    // The opened pages are guard pages again.
    for (size_t i = 0; i < count_; ++i) mprotect(reinterpret_cast<void *>(pages_[i]), sim::kPageSize, PROT_NONE);
    memory_ = nullptr;
  }
  GuardPageRecorder(const GuardPageRecorder &) = delete;
  GuardPageRecorder &operator=(const GuardPageRecorder &) = delete;

  // The guard pages touched, in order, each once.
  std::vector<uint64_t> touches() const { return {pages_.begin(), pages_.begin() + count_}; }

 private:
  static void OnFault(int signal, siginfo_t *info, void *) {
    const uint64_t page = reinterpret_cast<uint64_t>(info->si_addr) & ~(sim::kPageSize - 1);
    // Only mapped memory of the machine is opened; mprotect is safe in a handler.
    if (memory_ != nullptr && count_ < pages_.size() && memory_->RegionAt(page) != nullptr &&
        mprotect(reinterpret_cast<void *>(page), sim::kPageSize, PROT_READ | PROT_WRITE) == 0) {
      pages_[count_++] = page;
      return;  // the access is made again and now succeeds
    }
    // Not ours: the previous handler meets the fault when it repeats.
    sigaction(signal, &previous_, nullptr);
  }

  static inline sim::Memory *memory_ = nullptr;
  static inline std::array<uint64_t, 64> pages_{};
  static inline size_t count_ = 0;
  static inline struct sigaction previous_ {};
};

}  // namespace test
