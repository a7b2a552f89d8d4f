/*
 * Runs an action with handlers for SIGSEGV and SIGBUS in place and turns a fault inside it into a
 * message. The handler stores the address and jumps back to the sigsetjmp point, where the message
 * is built outside signal context. The jump buffer, flag and address are shared by the whole
 * process, so guarded actions must not nest or run in parallel.
 */
#include "tools/calls/driver_fault.h"

#include <csetjmp>
#include <csignal>

#if defined(__SANITIZE_ADDRESS__)
#define TCG_SIM_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TCG_SIM_LEAK_CHECKED 1
#endif
#endif
#if defined(TCG_SIM_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

#include "tools/common/format.h"

namespace tcgsim {

namespace {

sigjmp_buf fault_return;
volatile sig_atomic_t guarding = 0;
volatile uint64_t fault_address = 0;

void OnFault(int, siginfo_t *info, void *) {
  if (!guarding) {
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGBUS, SIG_DFL);
    return;  // not ours: the default action follows on return
  }
  fault_address = reinterpret_cast<uint64_t>(info->si_addr);
  siglongjmp(fault_return, 1);
}

std::string FaultMessage(const sim::Machine &machine, uint64_t address) {
  const sim::Region *region = machine.memory.RegionAt(address);
  if (region == nullptr) return "the driver touched unmapped memory at " + Address(address);
  const sim::BoardDescription &board = machine.board;
  // Testing the lower bound first keeps the subtraction from wrapping, and no sum of base and size
  // can overflow.
  if (address >= board.smram_base && address - board.smram_base < board.smram_size)
    return "the driver touched SMRAM it was not given, at " + Address(address);
  return "the driver touched protected memory at " + Address(address) + " (" + region->name + ")";
}

}  // namespace

std::optional<std::string> DriverFaultDuring(const sim::Machine &machine, const std::function<void()> &action) {
  struct sigaction handler {}, old_segv {}, old_bus {};
  handler.sa_sigaction = OnFault;
  // The handler leaves by a jump, not a return, so its signal must not stay blocked.
  handler.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGSEGV, &handler, &old_segv);
  sigaction(SIGBUS, &handler, &old_bus);
#if defined(TCG_SIM_LEAK_CHECKED)
  // A fault jumps over the destructors of the frames it leaves: what they held is not a leak to report.
  __lsan_disable();
#endif
  std::optional<std::string> fault;
  if (sigsetjmp(fault_return, 1) == 0) {
    // Set only once fault_return is filled, since the handler jumps there whenever this flag is
    // on.
    guarding = 1;
    action();
  } else {
    fault = FaultMessage(machine, fault_address);
  }
  guarding = 0;
#if defined(TCG_SIM_LEAK_CHECKED)
  __lsan_enable();
#endif
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return fault;
}

}  // namespace tcgsim
