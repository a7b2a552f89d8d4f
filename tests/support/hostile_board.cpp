#include "support/hostile_board.h"

#include <setjmp.h>
#include <signal.h>
#include <openssl/sha.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/tcg_service_state.h"
#include "sim/firmware/uefi_ids.h"
#include "sim/board_layout.h"
#include "sim/firmware/board_maps.h"
#include "sim/smm_core.h"
#include "sim/tpm/tpm_bring_up.h"
#include "smm/buffer_validation.h"
#include "support/caller_reads.h"
#include "tpm/tpm_command.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature; both paths
// end in the one name tested below.
#define HOSTILE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOSTILE_ASAN 1
#endif
#endif
#if defined(HOSTILE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace hostile {

namespace {

using sim::TpmBytes;

// TPM 1.2 ordinals and return codes.
constexpr uint32_t kOrdExtend = 0x14;
constexpr uint32_t kOrdPcrRead = 0x15;
constexpr uint32_t kOrdGetRandom = 0x46;
constexpr uint32_t kOrdGetCapability = 0x65;
constexpr uint32_t kTpmFail = 0x09;
constexpr uint32_t kTpmBadOrdinal = 0x0A;
// Ten header bytes, a 4-byte PCR index and a 20-byte digest: 10 + 4 + 20 = 34. The index therefore
// sits at offset 10 and the digest at 14.
constexpr size_t kExtendCommandSize = 34;
// Ten header bytes and the PCR's new 20-byte value.
constexpr size_t kExtendResponseSize = 30;
constexpr uint32_t kPcrCount = 24;

// Virtual time a PM-timer read takes here: a poll's delay is over after one
// read, so a TIS that never answers costs its poll count, not its time-out.
constexpr uint64_t kTimerReadNs = 60'000;
// Upper halves the processors' registers carry into every SMI.
constexpr uint64_t kUpperHalf = 0x5A5A5A5A00000000;
// Memory whose AddressSanitizer shadow is the top 32 KiB below 2 GiB.
[[maybe_unused]] constexpr uint64_t kShadowedLowMemory = 0x40000;

// The first byte is widened before its shift because a promoted int could not hold a value of 0x80
// or more shifted by 24. Four bytes must be readable; callers check the size first.
uint32_t Be32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// A response that is nothing but a header: tag, total size 10, then the code in TPM byte order.
// For kTpmFail the last four bytes are 00 00 00 09.
TpmBytes ErrorResponse(uint32_t code) {
  return {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
          static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
}

// Copies that the sanitizer does not check: SMRAM pages hold the pool's
// poisoned slack in front of each block.
__attribute__((no_sanitize("address"))) void RawCopy(volatile uint8_t *to, const volatile uint8_t *from, size_t n) {
  // The volatile accesses keep the loop from becoming a memcpy call, which the sanitizer would
  // intercept and check despite the attribute.
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}
__attribute__((no_sanitize("address"))) void RawPattern(volatile uint8_t *to, size_t n,
                                                        const std::vector<uint8_t> &pattern) {
  // The pattern's phase counts from the start of the range: with eight pattern bytes, byte 9 gets
  // pattern[1].
  for (size_t i = 0; i < n; ++i) to[i] = pattern[i % pattern.size()];
}
__attribute__((no_sanitize("address"))) uint64_t RawDifferences(const volatile uint8_t *a, const uint8_t *b,
                                                                size_t n) {
  uint64_t differences = 0;
  for (size_t i = 0; i < n; ++i) differences += a[i] != b[i];
  return differences;
}

// For misuse of the harness or a failed boot. Findings about the driver are returned as violations
// instead and don't end the process.
void Die(const char *what) {
  std::fprintf(stderr, "hostile board: %s\n", what);
  std::abort();
}

// The catch of touches of memory the host cannot back (see the header).
struct UnbackedCatch {
  sigjmp_buf jump;
  // Nonzero only while Raise has an SMI in progress and jump holds a valid context. The handler
  // reads and clears it, hence the signal-safe type.
  volatile sig_atomic_t armed = 0;
  const sim::Memory *memory = nullptr;
  const ReferenceBufferTest *rule = nullptr;
  struct sigaction previous {};
  bool installed = false;
};
UnbackedCatch unbacked_catch;

// Decides whether a fault belongs to the harness. If so, control goes back to the sigsetjmp in
// Raise; otherwise the previous handler is put back and the faulting access repeats into it.
void OnSegv(int signal, siginfo_t *info, void *) {
  uint64_t address = reinterpret_cast<uint64_t>(info->si_addr);
#if defined(HOSTILE_ASAN)
  // An instrumented access above 0x7FFF8000 faults on its shadow, in the gap.
  constexpr uint64_t kShadowOffset = 0x7FFF8000, kGapBegin = 0x8FFF7000, kGapEnd = 0x02008FFF7000;
  // One shadow byte stands for eight bytes of memory, so this undoes the mapping to the first of
  // the eight. The gap's first address gives (0x8FFF7000 - 0x7FFF8000) << 3 = 0x7FFF8000.
  if (address >= kGapBegin && address < kGapEnd) address = (address - kShadowOffset) << 3;
#endif
  UnbackedCatch &c = unbacked_catch;
  // armed is tested first, so memory and rule are not followed outside an SMI. An address in
  // SMRAM, above the physical limit or in a mapped region fails the test and is left to crash; a
  // write to a read-only page outside the windows is such a case.
  if (c.armed && address <= kMaxPhysicalAddress && !c.rule->InSmram(address) &&
      c.memory->RegionAt(address) == nullptr) {
    // Disarmed before the jump, so a fault during the clean-up in Raise is not caught and sent
    // round again.
    c.armed = 0;
    siglongjmp(c.jump, 1);
  }
  // Not ours: the handler that was there meets the fault when it repeats.
  sigaction(signal, &c.previous, nullptr);
}

// Installed once per process, however many boards are made. A second installation would save
// OnSegv as its own predecessor, and a fault that is not ours would then be handed to itself
// without end.
void InstallCatch() {
  if (unbacked_catch.installed) return;
  struct sigaction action {};
  action.sa_sigaction = OnSegv;
  // SA_SIGINFO supplies the faulting address; SA_ONSTACK uses the thread's alternate signal stack
  // if it has one, which matters when the fault is a stack overflow.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, &unbacked_catch.previous);
  unbacked_catch.installed = true;
}

// Every mapped RAM page outside the windows and SMRAM, read-only or writable again.
void ProtectOutsideWindows(const sim::Memory &memory, bool read_only) {
  const int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  for (const sim::Region &region : memory.regions()) {
    // SMRAM is left out because pages the pool has not handed out are inaccessible there, and
    // setting a protection for the whole region would open them.
    if (region.base == sim::layout::kSmramBase) continue;
    // next is the first byte not dealt with yet; each window moves it past its own end. This needs
    // kWindows in ascending order: a window listed after a higher one in the same region would
    // fail the base < next test and be protected along with the gap.
    uint64_t next = region.base;
    const uint64_t end = region.base + region.size;
    for (const Window &window : kWindows) {
      if (window.base < next || window.base >= end) continue;
      if (window.base > next) mprotect(reinterpret_cast<void *>(next), window.base - next, protection);
      next = window.base + window.size;
    }
    if (next < end) mprotect(reinterpret_cast<void *>(next), end - next, protection);
  }
}

}  // namespace

// Compares by subtraction so that a huge length or address cannot wrap. In the window at 0x40000
// of size 0x20000, address 0x5FFFF with length 1 fits (0x1FFFF <= 0x1FFFF), with length 2 it does
// not (0x1FFFF > 0x1FFFE). A range crossing from one window into an adjoining one gets null as
// well.
const Window *WindowOf(uint64_t address, uint64_t length) {
  for (const Window &window : kWindows) {
    if (address >= window.base && length <= window.size && address - window.base <= window.size - length) {
      return &window;
    }
  }
  return nullptr;
}

// ---- HostileTpm

std::optional<TpmBytes> HostileTpm::Execute(const TpmBytes &command) {
  // Scripted answers leave expected_pcrs alone: the real TPM extended nothing, so EndRun has no
  // PCR to compare for them.
  if (mode == TpmMode::Scripted) {
    // A scripted TPM that answers a TPM_Extend with success has, as far as the driver can know, extended.
    if (response && response->size() >= 10 && Be32(response->data() + 6) == 0 && command.size() >= kExtendCommandSize &&
        Be32(command.data() + 6) == kOrdExtend) {
      Extend done{Be32(command.data() + 10), {}};
      std::copy(command.begin() + 14, command.begin() + 34, done.digest.begin());
      extends.push_back(done);
    }
    return response;
  }
  if (mode == TpmMode::Refusing) return ErrorResponse(kTpmFail);
  // A command too short to hold an ordinal counts as ordinal 0, which is not on the list below and
  // so is refused.
  const uint32_t ordinal = command.size() >= 10 ? Be32(command.data() + 6) : 0;
  if (ordinal != kOrdExtend && ordinal != kOrdPcrRead && ordinal != kOrdGetRandom && ordinal != kOrdGetCapability) {
    return ErrorResponse(kTpmBadOrdinal);
  }
  const bool extend = ordinal == kOrdExtend && command.size() >= kExtendCommandSize;
  const uint32_t pcr = extend ? Be32(command.data() + 10) : 0;
  // The start value has to be read before the command runs, since afterwards it would already
  // include this extend. Later extends of the same PCR keep the running value instead of reading
  // it again.
  if (extend && pcr < kPcrCount && !expected_pcrs.count(pcr)) expected_pcrs[pcr] = ReadPcr(pcr);
  std::optional<TpmBytes> answer = libtpms_.Execute(command);
  // Only an extend the TPM reports as done, with a full-size response, moves the expected value; a
  // refused one leaves it as it was.
  if (extend && answer && answer->size() == kExtendResponseSize && Be32(answer->data() + 6) == 0) {
    Extend done{pcr, {}};
    std::copy(command.begin() + 14, command.begin() + 34, done.digest.begin());
    extends.push_back(done);
    // A PCR's new value is the SHA-1 of its old value followed by the digest, 40 bytes in all. The
    // old value is copied out first because the hash is written over it.
    std::vector<uint8_t> both(expected_pcrs[pcr].begin(), expected_pcrs[pcr].end());
    both.insert(both.end(), done.digest.begin(), done.digest.end());
    SHA1(both.data(), both.size(), expected_pcrs[pcr].data());
  }
  return answer;
}

// The TPM's own PCRs are not reset. Dropping the expected values makes the first extend of the new
// run read its start value afresh.
void HostileTpm::BeginRun() {
  extends.clear();
  expected_pcrs.clear();
}

// Goes straight to libtpms_, so it works in every mode and adds nothing to the records. The value
// follows the 10-byte response header. A failed or short answer yields a digest of zeros, which
// the caller cannot tell from a PCR holding zeros.
Digest HostileTpm::ReadPcr(uint32_t index) {
  const TpmBytes command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, kOrdPcrRead,
                            static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
  const std::optional<TpmBytes> answer = libtpms_.Execute(command);
  Digest value{};
  if (answer && answer->size() >= 30) std::copy(answer->begin() + 10, answer->begin() + 30, value.begin());
  return value;
}

// ---- HostileBoard

const std::vector<uint8_t> &HostileBoard::Canary() {
  // The eight values all differ. ContainsCanary relies on this: one byte is enough to tell its
  // position in the pattern.
  static const std::vector<uint8_t> canary = {0x5C, 0x3A, 0xA7, 0xE1, 0x96, 0x0F, 0xD2, 0x4B};
  return canary;
}

// Boot comes first because BeginRun restores the snapshots and baselines it takes.
HostileBoard::HostileBoard() {
  Boot();
  InstallCatch();
  BeginRun();
}

// The pages are opened while machine_ still exists, as the walk needs its list of regions.
HostileBoard::~HostileBoard() {
  unbacked_catch.memory = nullptr;
  if (machine_) ProtectOutsideWindows(machine_->memory, false);
}

void HostileBoard::Boot() {
  sim::MachineConfig machine_config;
  machine_config.board.physical_address_bits = kAddressBits;
  machine_config.board.memory.push_back(
      {"RAM above SMRAM", kAboveSmramBase, kAboveSmramSize, sim::uefi::kConventionalMemory});
  machine_ = std::make_unique<sim::Machine>(machine_config);
  sim::Machine &machine = *machine_;
  machine.trace.enabled = false;
  machine.smm().smram_pool().uninitialized_pattern = Canary();

  sim::BootConfig config;
  config.pm_timer.read_ns = kTimerReadNs;
  auto engine = std::make_unique<HostileTpm>();
  tpm_ = engine.get();
  sim::LibtpmsEngine process_tpm;
  sim::BringUpTpm(process_tpm);
  config.engine = std::move(engine);
  config.tcg.events.clear();
  config.end_of_dxe = true;
  config.ready_to_lock = false;
  // Strides that are no multiple of 8 (UEFI sets only a minimum), so that every
  // run after the lock, the fuzzers' included, searches descriptors at
  // unaligned addresses.
  config.firmware.descriptor_size = 41;
  config.firmware.attributes_descriptor_size = 57;
  boot_ = sim::Boot(machine, std::move(config));
  rule_ = std::make_unique<ReferenceBufferTest>(*boot_.firmware, kAddressBits);
  if (boot_.entry_status != EFI_SUCCESS || !boot_.smi_value || TcgServiceState.TpmBase == 0) {
    Die("the driver did not come up with the TPM accepted");
  }
  // Events of boot firmware ahead of anything a caller logs.
  for (const sim::PreBootEvent &event : sim::DefaultPreBootEvents()) {
    Digest digest{};
    SHA1(event.data.data(), event.data.size(), digest.data());
    boot_.tcg->log().Append(event.pcr_index, event.event_type, digest, event.data);
  }
  unlocked_ = sim::SnapshotDriverState();
  boot_.firmware->InstallReadyToLock();
  locked_ = sim::SnapshotDriverState();

  for (const Window &window : kWindows) baseline_.push_back(machine.memory.Bytes(window.base, window.size));
  before_ = untouched_ = baseline_;
  SnapshotSmram();
  ProtectOutsideWindows(machine.memory, true);
  unbacked_catch.memory = &machine.memory;
  unbacked_catch.rule = rule_.get();
}

// A clean window already equals its baseline, so only dirty ones are copied. Clearing the flag
// states that the two agree again.
void HostileBoard::SetBaseline() {
  for (size_t i = 0; i < kWindows.size(); ++i) {
    if (!dirty_[i]) continue;
    std::memcpy(baseline_[i].data(), reinterpret_cast<const void *>(kWindows[i].base), kWindows[i].size);
    dirty_[i] = false;
  }
}

// Marks every window that overlaps the range, by a half-open comparison: a range starting exactly
// at a window's end does not touch it.
void HostileBoard::MarkDirty(uint64_t address, uint64_t length) {
  for (size_t i = 0; i < kWindows.size(); ++i) {
    const Window &w = kWindows[i];
    if (address < w.base + w.size && w.base < address + length) dirty_[i] = true;
  }
}

// The accessible SMRAM pages as the boot left them, the slack in front of
// each block filled with the canary first.
void HostileBoard::SnapshotSmram() {
  sim::Pool &pool = machine_->smm().smram_pool();
  boot_smram_.clear();
  boot_blocks_ = pool.blocks_in_use();
  const std::vector<uint8_t> &canary = Canary();
  for (const auto &[address, block] : pool.blocks()) {
    // A block's pages begin at or before its address, and the stretch between the two is the
    // slack. The fill precedes the copy so that the saved image holds the canary too.
    const uint64_t pages = pool.base() + block.first_page * sim::kPageSize;
    RawPattern(reinterpret_cast<volatile uint8_t *>(pages), address - pages, canary);
    std::vector<uint8_t> image(block.pages * sim::kPageSize);
    RawCopy(image.data(), reinterpret_cast<const volatile uint8_t *>(pages), image.size());
    boot_smram_.emplace_back(pages, std::move(image));
  }
}

// Measured against the boot image, not the previous SMI, so a byte changed once goes on counting
// until it holds its old value. Pages of blocks allocated later are not covered.
uint64_t HostileBoard::SmramBytesChanged() const {
  uint64_t changed = 0;
  for (const auto &[base, image] : boot_smram_) {
    changed += RawDifferences(reinterpret_cast<const volatile uint8_t *>(base), image.data(), image.size());
  }
  return changed;
}

std::vector<uint64_t> HostileBoard::BootBlockAddresses() const {
  std::vector<uint64_t> addresses;
  for (const auto &[address, block] : machine_->smm().smram_pool().blocks()) addresses.push_back(address);
  return addresses;
}

// The driver's state is restored first and then adjusted, since the restore would overwrite the
// adjustments. Whatever the setup doesn't mention comes from the snapshot; availability, for
// instance, is only ever cleared here.
void HostileBoard::BeginRun(const RunSetup &setup) {
  setup_ = setup;
  void_run_ = false;
  sim::Machine &machine = *machine_;
  sim::RestoreDriverState(setup.locked ? locked_ : unlocked_);
  if (!setup.available) TcgServiceState.TcgAvailable = 0;
  if (setup.shut_down) TcgServiceState.InterfaceShutdown |= INTERFACE_SHUTDOWN_BIT;
  TcgServiceState.TcgCapability.TPMDeactivatedFlag = setup.deactivated ? 1 : 0;
  // What a stale response or command in the buffer would leak is recognisable.
  for (size_t i = 0; i < TPM_COMMAND_BUFFER_SIZE; ++i) TpmCommandBuffer[i] = Canary()[i % Canary().size()];

  // Only windows written or changed since the last restore are copied back, which keeps a run that
  // touched little cheap.
  for (size_t i = 0; i < kWindows.size(); ++i) {
    if (!dirty_[i]) continue;
    std::memcpy(reinterpret_cast<void *>(kWindows[i].base), baseline_[i].data(), kWindows[i].size);
    dirty_[i] = false;
  }
  for (sim::Cpu &cpu : machine.cpus) cpu.registers = {kUpperHalf, kUpperHalf, kUpperHalf, kUpperHalf,
                                                      kUpperHalf, kUpperHalf, 0x1000, 0x2000};

  boot_.tpm->Reset();
  boot_.tpm->faults = setup.tis_faults;
  boot_.tpm->config.burst_limit = setup.burst_limit;
  boot_.tpm->config.settle_ns = setup.settle_ns;
  tpm_->mode = setup.tpm;
  tpm_->response = setup.response;
  tpm_->BeginRun();

  sim::SmmCore &smm = machine.smm();
  smm.unreadable_registers = setup.unreadable;
  // The fault of an earlier run is dropped before a new one is set; otherwise a run with
  // failing_allocation 0 would inherit it.
  smm.allocate_pool_fault = {};
  if (setup.failing_allocation != 0) smm.allocate_pool_fault.FailOn(setup.failing_allocation, EFI_OUT_OF_RESOURCES);
  smm.smram_pool().ForgetRequestedSizes();
  sim::SmmVariableService &variables = boot_.firmware->smm_variable();
  variables.ForgetCalls();
  variables.set_variable = {};
  if (setup.variable_answer != EFI_SUCCESS) variables.set_variable.FailOn(1, setup.variable_answer, true);
  machine.bus.on_access = nullptr;
  caller_canary_ = false;
}

// A length of zero returns before the window test, so its address may be anything. The bytes must
// be in place before NoteCallerBytes, which searches memory itself.
void HostileBoard::Write(uint64_t address, const void *bytes, uint64_t length) {
  if (length == 0) return;
  if (WindowOf(address, length) == nullptr) Die("a write outside the caller windows");
  std::memcpy(reinterpret_cast<void *>(address), bytes, length);
  MarkDirty(address, length);
  NoteCallerBytes(address, length);
}

// Whether caller bytes just written, with their neighbours, form a run of the
// canary: then the canary proves nothing for the rest of the run.
void HostileBoard::NoteCallerBytes(uint64_t address, uint64_t length) {
  const Window *window = WindowOf(address, length);
  // An eight-byte run that includes a new byte starts at most seven bytes before it and ends at
  // most seven after. One byte written at 0x200100 thus means searching 0x2000F9 up to 0x200108,
  // 15 bytes, cut off at the window's edges.
  const uint64_t margin = Canary().size() - 1;
  const uint64_t begin = address - window->base >= margin ? address - margin : window->base;
  const uint64_t end = std::min(address + length + margin, window->base + window->size);
  if (ContainsCanary(reinterpret_cast<const uint8_t *>(begin), end - begin)) caller_canary_ = true;
}

// A value found in the canary sets the flag even though a uniform fill holds no complete run:
// bytes written next to it could complete one.
void HostileBoard::Fill(uint8_t value) {
  const std::vector<uint8_t> &canary = Canary();
  if (std::find(canary.begin(), canary.end(), value) != canary.end()) caller_canary_ = true;
  for (const Window &window : kWindows) {
    // The log keeps its contents, so the events placed there at boot outlast a fill.
    if (window.base == sim::layout::kTcgLogAreaBase) continue;
    std::memset(reinterpret_cast<void *>(window.base), value, window.size);
    MarkDirty(window.base, window.size);
  }
}

std::vector<uint8_t> HostileBoard::Read(uint64_t address, uint64_t length) const {
  if (WindowOf(address, length) == nullptr) Die("a read outside the caller windows");
  const auto *p = reinterpret_cast<const uint8_t *>(address);
  return {p, p + length};
}

SmiResult HostileBoard::Raise(const sim::LegacyRegisters &in, unsigned cpu, const std::vector<CallerChange> &changes,
                              const std::vector<RacingByte> &racing) {
  SmiResult result;
  if (void_run_) {
    result.unbacked = true;
    return result;
  }
  for (const CallerChange &change : changes) {
    if (WindowOf(change.address, change.bytes.size()) == nullptr) Die("a caller change outside the windows");
  }
  if (racing.size() > 10) Die("more than 10 raced bytes");
  for (const RacingByte &byte : racing) {
    const Window *window = WindowOf(byte.address, 1);
    if (window == nullptr || window->base == sim::layout::kTcgLogAreaBase) Die("a raced byte outside caller memory");
    MarkDirty(byte.address, 1);
  }
  sim::Machine &machine = *machine_;
  cpu %= machine.cpus.size();
  sim::CpuRegisters &regs = machine.cpus[cpu].registers;
  const auto load = [](uint64_t &reg, uint32_t value) { reg = (reg & ~uint64_t{0xFFFFFFFF}) | value; };
  load(regs.rax, in.eax | 0x80000000u);
  load(regs.rbx, in.ebx);
  load(regs.rcx, in.ecx);
  load(regs.rdx, in.edx);
  load(regs.rsi, in.esi);
  load(regs.rdi, in.edi);

  SmiRecord smi;
  smi.cpu = cpu;
  for (const sim::Cpu &each : machine.cpus) smi.before.push_back(each.registers);
  smi.available = TcgServiceState.TcgAvailable != 0;
  smi.shut_down = (TcgServiceState.InterfaceShutdown & INTERFACE_SHUTDOWN_BIT) != 0;
  smi.deactivated = TcgServiceState.TcgCapability.TPMDeactivatedFlag != 0;
  smi.locked = SmmLocked != 0;
  smi.version_major = TcgServiceState.TcgCapability.ProtocolSpecVersion.Major;
  smi.version_minor = TcgServiceState.TcgCapability.ProtocolSpecVersion.Minor;
  smi.lasa = TcgServiceState.TcpaTable.Lasa;
  smi.laml = TcgServiceState.TcpaTable.Laml;
  smi.unreadable = setup_.unreadable;
  smi.tpm_sound = setup_.tpm == TpmMode::Libtpms && !setup_.tis_faults.expect_stuck &&
                  !setup_.tis_faults.data_avail_never && !setup_.tis_faults.burst_zero &&
                  setup_.tis_faults.block == sim::RegisterBlockFault::None;
  smi.canary = Canary();
  smi.racing = racing;

  // Each window as the SMI finds it: the baseline unless it was written since.
  std::vector<const uint8_t *> before(kWindows.size()), untouched(kWindows.size());
  for (size_t i = 0; i < kWindows.size(); ++i) {
    before[i] = baseline_[i].data();
    if (dirty_[i]) {
      std::memcpy(before_[i].data(), reinterpret_cast<const void *>(kWindows[i].base), kWindows[i].size);
      before[i] = before_[i].data();
    }
    untouched[i] = before[i];
  }
  for (const CallerChange &change : changes) NoteCallerBytes(change.address, change.bytes.size());
  // A caller pattern that happens to match the canary says nothing.
  if (caller_canary_) smi.canary.clear();
  sim::Pool &pool = machine.smm().smram_pool();
  smi.pool_blocks_before = pool.blocks_in_use();
  const uint64_t invalid_frees = pool.invalid_frees();
  tpm_->extends.clear();

  // The driver's accesses in SMM, device accesses and caller reads alike, and
  // the other processor's changes that follow them.
  struct Schedule {
    sim::Machine *machine;
    const std::vector<CallerChange> *changes;
    uint64_t accesses = 0;
    std::vector<const CallerChange *> applied;
    static void Next(void *context) {
      auto &s = *static_cast<Schedule *>(context);
      ++s.accesses;
      for (const CallerChange &change : *s.changes) {
        if (change.after_accesses == s.accesses && !change.bytes.empty()) {
          CallerReads::WriteDuringSmi(change.address, change.bytes.data(), change.bytes.size());
          s.applied.push_back(&change);
        }
      }
    }
  } schedule{&machine, &changes};
  schedule.applied.reserve(changes.size());
  machine.bus.on_access = [&schedule](const sim::Access &) {
    if (schedule.machine->smm().in_smm()) Schedule::Next(&schedule);
  };
  std::vector<std::pair<uint64_t, uint64_t>> watched;
  for (const Window &window : kWindows) watched.emplace_back(window.base, window.size);
  smi.save_state_reads_before = machine.smm().save_state_reads();
  const unsigned previous_cpu = machine.current_cpu;
  if (sigsetjmp(unbacked_catch.jump, 1) != 0) {
    // Out of the handler: SMM left, the blocks it held given back, the run void.
    CallerReads::Disarm();
    machine.bus.on_access = nullptr;
    machine.smm().LeaveSmm(previous_cpu);
    for (uint64_t address : StrayBlocks()) pool.Free(address);
    dirty_.fill(true);
    void_run_ = true;
    result.unbacked = true;
    return result;
  }
  unbacked_catch.armed = 1;
  CallerReads::Arm(watched, &machine.smm().save_state_reads(), &Schedule::Next, &schedule);
  machine.current_cpu = cpu;
  machine.bus.Write(sim::Space::Port, sim::kSmiCommandPort, 1, *boot_.smi_value);
  machine.current_cpu = previous_cpu;
  CallerReads::Disarm();
  unbacked_catch.armed = 0;
  machine.bus.on_access = nullptr;
  smi.reads = CallerReads::Reads();
  smi.unsized_reads = CallerReads::Unsized();
  result.accesses = schedule.accesses;
#if defined(HOSTILE_ASAN)
  // Whatever uninstrumented code wrote just below 2 GiB, the shadow it hit is clean again.
  ASAN_UNPOISON_MEMORY_REGION(nullptr, kShadowedLowMemory);
#endif

  // What caller memory would hold had the driver written nothing.
  for (const CallerChange *change : schedule.applied) {
    for (size_t i = 0; i < kWindows.size(); ++i) {
      const Window &w = kWindows[i];
      if (change->address < w.base || change->address + change->bytes.size() > w.base + w.size) continue;
      if (untouched[i] != untouched_[i].data()) {
        std::memcpy(untouched_[i].data(), before[i], w.size);
        untouched[i] = untouched_[i].data();
      }
      std::copy(change->bytes.begin(), change->bytes.end(), untouched_[i].begin() + (change->address - w.base));
    }
  }
  smi.caller_changed = !schedule.applied.empty();
  for (const CallerChange *change : schedule.applied) {
    smi.changed.push_back({change->address, change->address + change->bytes.size()});
  }
  for (const sim::Cpu &each : machine.cpus) smi.after.push_back(each.registers);
  for (size_t i = 0; i < kWindows.size(); ++i) {
    const auto *after = reinterpret_cast<const uint8_t *>(kWindows[i].base);
    smi.windows.push_back({kWindows[i].base, before[i], untouched[i], after, kWindows[i].size});
    if (!dirty_[i] && std::memcmp(after, baseline_[i].data(), kWindows[i].size) != 0) dirty_[i] = true;
  }
  smi.extends = tpm_->extends;
  smi.log_bytes_used_after = TcgServiceState.LogBytesUsed;
  smi.last_event_after = TcgServiceState.LastEventAddress;
  smi.smram_bytes_changed = SmramBytesChanged();
  smi.pool_blocks_after = pool.blocks_in_use();
  smi.invalid_frees = pool.invalid_frees() - invalid_frees;

  result.violations = CheckSmi(smi, *rule_);
  for (const CallerRead &read : smi.reads) {
    if (read.save_state_reads > smi.save_state_reads_before + 1) result.function_reads.push_back(read);
  }
  const sim::CpuRegisters &out = machine.cpus[cpu].registers;
  result.registers = {static_cast<uint32_t>(out.rax), static_cast<uint32_t>(out.rbx), static_cast<uint32_t>(out.rcx),
                      static_cast<uint32_t>(out.rdx), static_cast<uint32_t>(out.rsi), static_cast<uint32_t>(out.rdi)};
  return result;
}

// Accepts a run that starts anywhere in the repeated pattern. Bytes 0F D2 4B 5C 3A A7 E1 96 start
// at position 5, and (5 + 3) % 8 = 0 leads on to 5C, so all eight match. Fewer than eight bytes
// give false.
bool HostileBoard::ContainsCanary(const uint8_t *bytes, uint64_t length) {
  const std::vector<uint8_t> &canary = Canary();
  for (uint64_t i = 0; i + canary.size() <= length; ++i) {
    const auto phase = std::find(canary.begin(), canary.end(), bytes[i]);
    if (phase == canary.end()) continue;
    const size_t first = static_cast<size_t>(phase - canary.begin());
    size_t n = 1;
    while (n < canary.size() && bytes[i + n] == canary[(first + n) % canary.size()]) ++n;
    if (n == canary.size()) return true;
  }
  return false;
}

// A block counts as the boot's if its address lies in one of the saved page ranges. The result is
// a separate list, so Raise can free the blocks while going through it.
std::vector<uint64_t> HostileBoard::StrayBlocks() const {
  std::vector<uint64_t> stray;
  for (const auto &entry : machine_->smm().smram_pool().blocks()) {
    const uint64_t address = entry.first;
    const bool boot = std::any_of(boot_smram_.begin(), boot_smram_.end(), [address](const auto &page) {
      return address >= page.first && address < page.first + page.second.size();
    });
    if (!boot) stray.push_back(address);
  }
  return stray;
}

// Covers the PCRs extended through the real TPM in this run, so a scripted or refusing run yields
// nothing. A void run is passed over, as its SMI was cut short.
std::vector<std::string> HostileBoard::EndRun() {
  std::vector<std::string> violations;
  if (void_run_) return violations;
  for (const auto &[pcr, expected] : tpm_->expected_pcrs) {
    if (tpm_->ReadPcr(pcr) != expected) {
      violations.push_back("PCR " + std::to_string(pcr) + " is not its start value extended by the TPM_Extends");
    }
  }
  return violations;
}

}  // namespace hostile
