// A board booted once through the driver's entry and returned to that moment
// before every run, for harnesses that raise thousands of hostile SMIs a
// second: the libFuzzer harnesses (fuzz/), the pointer sweep and the fault
// campaign (tests/hostile/). Every SMI raised through it is checked by
// CheckSmi (smi_oracles.h).
//
// The board: the default board with a 31-bit physical address space, so that
// MaxPhysicalAddress (0x7FFFFFFF) lies just above TSEG and a register can
// name addresses on both sides of it, and 1 MiB of RAM right above TSEG.
// Caller memory lives in the windows below (RAM the board maps, in every kind
// of memory the buffer test tells apart); the rest of the board's RAM is made
// read-only after the boot, so a write the harness does not watch faults.
// While an SMI runs the windows are inaccessible and every read of them is
// recorded (caller_reads.h), so a byte read twice shows on every run.
// Before the lock the driver may accept any range outside SMRAM up to
// MaxPhysicalAddress; where the host cannot back such a range (page 0, the
// unmapped stretches between the board's regions, and in sanitizer builds the
// top 64 KiB below 2 GiB, where the AddressSanitizer shadow begins) a touch of
// it ends the SMI cleanly: the run is reported as unbacked, without a
// verdict, and the rest of the run is void. (Code the sanitizer does not instrument,
// OpenSSL's SHA-1, can write a digest into that top stretch without a fault:
// it holds the shadow of the first 256 KiB, which no window uses, and is
// cleared after every SMI.) A touch of SMRAM, or of anything above
// MaxPhysicalAddress, is never caught: it is a crash, as it should be.
//
// Going back costs one copy of the driver's module state and of the windows;
// the process's libtpms TPM keeps its PCRs, which the board follows through
// the TPM_Extend commands the TPM carries out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot.h"
#include "sim/driver_state.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/tpm/libtpms_engine.h"
#include "support/smi_oracles.h"

namespace hostile {

inline constexpr unsigned kAddressBits = 31;
inline constexpr uint64_t kMaxPhysicalAddress = (uint64_t{1} << kAddressBits) - 1;
inline constexpr uint64_t kAboveSmramBase = 0x7F800000;
inline constexpr uint64_t kAboveSmramSize = 0x00100000;

struct Window {
  const char *name;
  uint64_t base;
  uint64_t size;
};
// Caller memory, in every kind of memory the buffer test tells apart.
inline constexpr uint64_t kWindowSize = 0x20000;
inline constexpr std::array<Window, 9> kWindows = {{
    {"low memory", 0x00040000, kWindowSize},                // conventional
    {"conventional", 0x00200000, kWindowSize},              // conventional
    {"runtime data", 0x10200000, kWindowSize},              // read-only in the attributes table, then writable
    {"ACPI NVS", 0x11100000 - kWindowSize, kWindowSize},    // ends where the log's reserved memory begins
    {"TCG log", 0x11100000, kWindowSize},                   // the 64 KiB log area and reserved memory behind it
    {"untested reserved", 0x11180000, kWindowSize},         // reserved, present but untested
    {"caller reserved", 0x12000000, kWindowSize},           // reserved: blocks after the lock
    {"below SMRAM", 0x7F000000 - kWindowSize, kWindowSize},  // ends at TSEG's first byte
    {"above SMRAM", kAboveSmramBase, kWindowSize},          // starts behind TSEG's last byte
}};

// The window holding [address, address + length), or null.
const Window *WindowOf(uint64_t address, uint64_t length);

// What stands behind the TIS during a run.
enum class TpmMode {
  Libtpms,   // the process's TPM answers
  Refusing,  // every command answered with TPM_FAIL
  Scripted,  // every command answered with `response` (or never)
};

// The TPM behind the TIS: the process's libtpms TPM for the commands a legacy
// caller may harmlessly send (others are refused with TPM_BAD_ORDINAL, so no
// run can change the TPM's state for the next), or a scripted answer. It
// records every TPM_Extend it carried out and keeps each PCR's expected value.
class HostileTpm : public sim::TpmEngine {
 public:
  std::optional<sim::TpmBytes> Execute(const sim::TpmBytes &command) override;
  void PowerCycle() override { libtpms_.PowerCycle(); }

  // A fresh run: no extends, PCRs expected as they stand.
  void BeginRun();
  // A PCR as the TPM holds it, past the TIS and past the records.
  Digest ReadPcr(uint32_t index);

  TpmMode mode = TpmMode::Libtpms;
  std::optional<sim::TpmBytes> response;
  // Carried out since the last BeginSmi.
  std::vector<Extend> extends;
  // Each PCR extended in this run: its value at the run's start, extended in turn.
  std::map<uint32_t, Digest> expected_pcrs;

 private:
  sim::LibtpmsEngine libtpms_;
};

struct RunSetup {
  bool locked = false;       // SMM ReadyToLock signalled (End-of-DXE always is)
  bool available = true;     // the boot-time TCG driver was found
  bool shut_down = false;    // ShutdownPreBootInterface already ran
  bool deactivated = false;  // TPMDeactivatedFlag in the capability record
  TpmMode tpm = TpmMode::Libtpms;
  std::optional<sim::TpmBytes> response;  // TpmMode::Scripted; none: never answers
  sim::TisFaults tis_faults;
  uint16_t burst_limit = 8;
  uint64_t settle_ns = 5'000;
  // Save-state registers whose reads fail.
  std::vector<EFI_SMM_SAVE_STATE_REGISTER> unreadable;
  // The n-th SMRAM pool allocation of the run fails (0: none does).
  uint64_t failing_allocation = 0;
  // What the variable service answers (EFI_SUCCESS: it does its work).
  EFI_STATUS variable_answer = EFI_SUCCESS;
};

// Caller memory written by another processor while the SMI runs: after the
// given number of the driver's accesses inside SMM (TPM registers and timer
// reads on the bus, and each instruction or SHA-1 update that read caller
// memory), these bytes land at this address. The count is the same on every
// run of the same request, so a change can be replayed at any position.
struct CallerChange {
  uint64_t after_accesses;
  uint64_t address;
  std::vector<uint8_t> bytes;
};

struct SmiResult {
  // The SMI touched memory the host cannot back: no verdict.
  bool unbacked = false;
  sim::LegacyRegisters registers;
  std::vector<std::string> violations;
  // The driver's accesses inside SMM, counted as CallerChange counts them.
  uint64_t accesses = 0;
  // The function's reads of caller memory, in order (the log scan's left out).
  std::vector<CallerRead> function_reads;
};

class HostileBoard {
 public:
  HostileBoard();
  ~HostileBoard();
  HostileBoard(const HostileBoard &) = delete;
  HostileBoard &operator=(const HostileBoard &) = delete;

  // Back to the booted board, windows as the baseline holds them, then `setup`.
  void BeginRun(const RunSetup &setup = {});
  // The windows as they are now become what every later run begins with
  // (at first: as the boot left them).
  void SetBaseline();
  // Caller memory; only inside the windows (anything else aborts).
  void Write(uint64_t address, const void *bytes, uint64_t length);
  void Fill(uint8_t value);  // every window but the log's
  std::vector<uint8_t> Read(uint64_t address, uint64_t length) const;

  // One SMI raised by `cpu` with these registers, checked. Bit 31 of EAX is
  // set on the way in (no return code has it), so an EAX left unwritten shows.
  // Every read of caller memory is recorded (caller_reads.h) and checked.
  // `racing`: bytes the changes rewrite (at most 10, outside the log's
  // window), each of whose two values the checks weigh as the one the driver saw.
  SmiResult Raise(const sim::LegacyRegisters &in, unsigned cpu = 0, const std::vector<CallerChange> &changes = {},
                  const std::vector<RacingByte> &racing = {});
  // Checks that end a run: every PCR as its extends make it.
  std::vector<std::string> EndRun();

  sim::Machine &machine() { return *machine_; }
  const ReferenceBufferTest &rule() const { return *rule_; }
  HostileTpm &tpm() { return *tpm_; }
  // Addresses of the SMRAM pool blocks the boot left (the driver's own data).
  std::vector<uint64_t> BootBlockAddresses() const;

  // Repeated through SMRAM pool blocks: it never belongs in caller memory.
  static const std::vector<uint8_t> &Canary();

 private:
  void Boot();
  void MarkDirty(uint64_t address, uint64_t length);
  // SMRAM pool blocks in use that the boot did not leave.
  std::vector<uint64_t> StrayBlocks() const;
  void SnapshotSmram();
  uint64_t SmramBytesChanged() const;
  void NoteCallerBytes(uint64_t address, uint64_t length);
  static bool ContainsCanary(const uint8_t *bytes, uint64_t length);

  std::unique_ptr<sim::Machine> machine_;
  sim::BootResult boot_;
  HostileTpm *tpm_ = nullptr;
  std::unique_ptr<ReferenceBufferTest> rule_;
  sim::DriverStateImage unlocked_, locked_;
  std::vector<std::vector<uint8_t>> baseline_, before_, untouched_;
  // Windows that may differ from the baseline: written, or changed by an SMI.
  std::array<bool, kWindows.size()> dirty_{};
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> boot_smram_;  // accessible SMRAM pages
  uint64_t boot_blocks_ = 0;
  RunSetup setup_;
  bool void_run_ = false;
  bool caller_canary_ = false;
};

}  // namespace hostile
