// What must hold after every software SMI, whatever the caller handed over:
// the checks that the fuzz harnesses, the pointer sweep and the fault
// campaign share. A memory corruption in SMM is usually silent, so the checks
// compare memory and registers against the caller's request instead of
// waiting for a crash.
//
// The rules are written here from the interface's description, not taken
// from the driver: the buffer test (which ranges a caller may hand over), the
// log scan, the return codes and, per function, which bytes a call may write.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firmware/uefi_types.h"
#include "sim/firmware/firmware.h"
#include "sim/legacy_caller.h"
#include "support/caller_reads.h"

namespace hostile {

using Digest = std::array<uint8_t, 20>;

// The return codes a legacy caller can ever find in EAX.
bool IsTcgReturnCode(uint32_t eax);

// The caller-range test as the interface defines it, over the maps the board's
// firmware reports: the address width, the SMRAM descriptors, the device
// windows the driver reaches (PCI Express configuration space and the TIS)
// and, once SMM is locked, the memory map (reserved, runtime and ACPI NVS
// memory), the untested reserved and memory-mapped I/O GCD ranges and the
// read-only runtime pages of the memory attributes table.
class ReferenceBufferTest {
 public:
  ReferenceBufferTest(const sim::Firmware &firmware, unsigned address_bits);
  bool Accepts(uint64_t buffer, uint64_t length, bool locked) const;
  // A range the driver writes: accepted, and clear of the log area [lasa, lasa + laml).
  bool AcceptsOutput(uint64_t buffer, uint64_t length, bool locked, uint64_t lasa, uint64_t laml) const;
  uint64_t max_physical_address() const { return max_; }
  bool InSmram(uint64_t address) const;

 private:
  struct Range {
    uint64_t start, size;
  };
  uint64_t max_;
  std::vector<Range> smram_, devices_, firmware_memory_, untested_, mmio_, read_only_runtime_;
};

// The log scan of the interface over a copy of the area: records back to back
// from its start up to a PCRIndex of 0xFFFFFFFF or to the last record that
// lies wholly inside the area.
struct LogScan {
  uint64_t bytes_used = 0;
  uint64_t last_offset = 0;  // of the last record; meaningless when there is none
  bool any = false;
};
LogScan ScanLog(const uint8_t *area, uint64_t length);

// A memory byte range [begin, end).
struct Span {
  uint64_t begin, end;
};

// One TPM_Extend the TPM carried out.
struct Extend {
  uint32_t pcr;
  Digest digest;
};

// A caller byte that another processor rewrites while the SMI runs, from the
// value it held to `other`.
struct RacingByte {
  uint64_t address;
  uint8_t other;
};

// Everything the checks look at for one SMI.
struct SmiRecord {
  // The request, and the registers of every processor before and after.
  unsigned cpu = 0;
  std::vector<sim::CpuRegisters> before, after;
  // The interface as the SMI found it.
  bool available = true, shut_down = false, deactivated = false, locked = false;
  uint8_t version_major = 1, version_minor = 2;
  uint64_t lasa = 0, laml = 0;
  // Registers the driver could not read (their reads failed).
  std::vector<EFI_SMM_SAVE_STATE_REGISTER> unreadable;
  // The TPM answers as a TPM should (no scripted faults); with that, a
  // measuring call that extended and then failed can only have found the log full.
  bool tpm_sound = true;
  // Caller memory changed by another processor while the SMI ran.
  bool caller_changed = false;
  // What it changed: after the SMI these bytes may hold its values or the driver's.
  std::vector<Span> changed;
  // Caller bytes rewritten while the SMI ran (at most 10). The SMI passes
  // when some choice of value for each byte (the one a single read of it
  // saw) explains everything it did.
  std::vector<RacingByte> racing;
  // Every read of caller memory the SMI made, and the save-state reads made
  // before it began: a read made when one more had been made (the AX of the
  // request) is the dispatcher's log scan, any later one the function's.
  // Reads the recorder could not size.
  std::vector<CallerRead> reads;
  uint64_t save_state_reads_before = 0;
  std::vector<std::string> unsized_reads;

  // Caller memory: each window's bytes before the SMI, the same with the
  // other processor's changes applied, and after.
  struct WindowBytes {
    uint64_t base;
    const uint8_t *before;
    const uint8_t *expected_untouched;
    const uint8_t *after;
    uint64_t size;
  };
  std::vector<WindowBytes> windows;

  std::vector<Extend> extends;
  // The driver's own bookkeeping after the SMI.
  uint64_t log_bytes_used_after = 0, last_event_after = 0;
  // SMRAM: bytes outside the driver's live blocks that differ from the boot
  // image, pool blocks in use before and after, frees of non-blocks.
  uint64_t smram_bytes_changed = 0;
  uint64_t pool_blocks_before = 0, pool_blocks_after = 0, invalid_frees = 0;
  // The recognisable SMRAM pattern, to be looked for in caller memory.
  std::vector<uint8_t> canary;
};

// The violations found; empty when the SMI behaved.
std::vector<std::string> CheckSmi(const SmiRecord &smi, const ReferenceBufferTest &rule);

}  // namespace hostile
