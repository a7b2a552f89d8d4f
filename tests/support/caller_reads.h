// Every read of caller memory the driver makes during an SMI, byte exact, on
// every run whatever the timing: while an SMI runs the caller windows are
// inaccessible, and each instruction that touches one faults. The fault
// handler decodes the instruction and records the bytes it reads; a plain
// move it carries out itself through /proc/self/mem, any other instruction
// runs alone with its page open (the trap flag) and the trap that follows
// closes the page again. SHA-1 over caller data is one read of the whole
// range (the library reads its input once; its block functions are not
// stepped through), recorded by a wrapper of SHA1_Update that the linker puts
// in front of the library's (-Wl,--wrap=SHA1_Update, set by hostile_support).
//
// A read is tagged with the simulator's count of save-state reads when it was
// made: one more than before the SMI while the dispatcher scans the log (it
// has read AX, the function no register yet), more once the function runs.
//
// An instruction the decoder does not know that reads a window is recorded
// as a one-byte read at the faulting address and reported, so a gap in the
// decoder shows instead of hiding a read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

struct CallerRead {
  uint64_t address;
  uint64_t length;
  uint64_t save_state_reads;  // the SMI's save-state reads when it was made
};

// Called after each access the recorder observed, in the fault handler's
// context: only async-signal-safe work (CallerReads::WriteDuringSmi is).
using AfterReadHook = void (*)(void *context);

class CallerReads {
 public:
  // Watches [base, base + size) for each window (page-aligned) from Arm to
  // Disarm; `save_state_reads` is the simulator's running count.
  static void Arm(const std::vector<std::pair<uint64_t, uint64_t>> &windows, const uint64_t *save_state_reads,
                  AfterReadHook hook, void *context);
  // Windows accessible again; the reads made since Arm.
  static void Disarm();
  static std::vector<CallerRead> Reads();
  // Instructions that read a window and that the decoder could not size.
  static std::vector<std::string> Unsized();
  static bool armed();
  // A write into watched memory by the harness while the SMI runs (another
  // processor's change): not recorded, and the pages stay watched.
  static void WriteDuringSmi(uint64_t address, const void *bytes, size_t length);
  // A whole range read at once (SHA-1 input); opens the windows until Resume.
  static void RecordRangeAndOpen(uint64_t address, uint64_t length);
  static void Resume();
};

}  // namespace hostile
