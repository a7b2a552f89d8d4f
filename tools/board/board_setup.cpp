/*
 * Turns a set of board options into a booted simulated machine and keeps borrowed pointers to its
 * firmware, chipset, TPM and log. The constructor checks the description, loads saved TPM state,
 * builds the machine, hooks its bus and calls Boot; faults that need a live firmware object are
 * armed afterwards. Boot asks Engine what answers behind the TIS, wraps it in a counter and hands
 * it to sim::Boot. The libtpms TPM belongs to the process, not to a board, so tpm_used and the
 * flag in LoadTpmState carry over from one board to the next.
 */
#include "tools/board/board_setup.h"

#include <libtpms/tpm_library.h>
#include <libtpms/tpm_error.h>

#include <algorithm>
#include <filesystem>

#include "board/debug_console.h"
#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/firmware/uefi_ids.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/smm_core.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_bring_up.h"
#include "tools/common/format.h"

namespace tcgsim {

namespace {

using sim::layout::kTisBase;
using namespace sim::uefi;
using sim::TpmBytes;

constexpr char kStateFile[] = "tpm-permanent.bin";

// Whether an earlier board of this process used its libtpms TPM: a new boot
// then powers it on afresh, so the PCRs start from their reset values.
bool tpm_used = false;

// libtpms holds one TPM per process: its saved permanent state can only be
// loaded before it first starts.
void LoadTpmState(const std::string &dir) {
  // Set at the first attempt with a folder, before the checks, so later boards in the process skip
  // the folder check as well as the load.
  static bool loaded = false;
  if (dir.empty() || loaded) return;
  loaded = true;
  // A folder is not made for the user: a mistyped name would keep the state where nobody looks.
  std::error_code error;
  if (!std::filesystem::is_directory(dir, error))
    throw InputError("--tpm-state: " + dir + ": " +
                     (std::filesystem::exists(dir, error) ? "is not a folder" : "no such folder (create it first)"));
  const std::string path = dir + "/" + kStateFile;
  // A folder without the file is a first run: the TPM starts without saved state, and SaveTpmState
  // writes the file later.
  if (!std::filesystem::exists(path)) return;
  const std::vector<uint8_t> blob = ReadFile(path, 1 << 20);
  if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_1_2) != TPM_SUCCESS ||
      TPMLIB_SetState(TPMLIB_STATE_PERMANENT, blob.data(), static_cast<uint32_t>(blob.size())) != TPM_SUCCESS)
    throw InputError(path + ": not a TPM 1.2 state this libtpms can load");
}

// Scripted counts here even when its script takes the commands from the first one on. Boot and
// ReadPcrDirect narrow that case by script_after_discovery, and SaveTpmState leaves Scripted out
// altogether.
bool UsesLibtpms(TpmKind kind) {
  return kind == TpmKind::Libtpms || kind == TpmKind::RefusesExtend || kind == TpmKind::RefusesDiscovery ||
         kind == TpmKind::SilentAfterDiscovery || kind == TpmKind::Scripted;
}

}  // namespace

Board::Board(const BoardOptions &options) : options_(options) {
  // An empty string means the description is accepted. This runs before LoadTpmState so that a
  // refused board leaves the process-wide TPM state alone.
  if (const std::string problem = sim::BoardProblem(options.board); !problem.empty()) throw InputError(problem);
  if (UsesLibtpms(options.tpm)) LoadTpmState(options.tpm_state_dir);

  sim::MachineConfig machine_config;
  machine_config.board = options.board;
  machine_ = std::make_unique<sim::Machine>(machine_config);
  machine_->trace.enabled = false;  // nothing here reads it; a long run would only grow it
  // Has to be set before Boot, which loads the driver and reads back the SMI value it published.
  if (options.smi_value) machine_->smm().assign_value = *options.smi_value;
  sim::FirmwareConfig firmware_config;
  firmware_config.faults.smm_variable.absent = options.variable_service_absent;
  // Bytes the driver writes to the data FIFO (locality 0).
  machine_->bus.on_access = [this](const sim::Access &access) {
    // The range is half-open and the count is in bytes, so one 4-byte write adds 4. The hook
    // captures this, so the board must stay at its address.
    if (access.space == sim::Space::Mmio && access.direction == sim::Direction::Write &&
        access.address >= kTisBase + sim::tis::kDataFifo && access.address < kTisBase + sim::tis::kDataFifoEnd)
      fifo_bytes_ += access.width;
  };
  Boot(firmware_config);
  // firmware_ is null until Boot returns, so the variable service's answers are set here, while
  // its absence had to go in through the configuration.
  if (options.variable_status) firmware_->smm_variable().set_variable.FailOn(1, *options.variable_status, true);
  firmware_->smm_variable().answers = options.variable_answers;
  for (EFI_SMM_SAVE_STATE_REGISTER reg : options.unreadable_registers) machine_->smm().unreadable_registers.push_back(reg);
  if (options.smram_pool_exhausted) {
    sim::ServiceFault &fault = machine_->smm().allocate_pool_fault;
    // Counts from the calls already made: after 12 allocations during start-up, failure begins
    // with the 13th, and what start-up allocated stays valid.
    fault.FailOn(fault.calls + 1, EFI_OUT_OF_RESOURCES, true);
  }
}

Board::~Board() = default;

uint64_t Board::tpm_commands() const { return counter_->executed; }

// Null means the plain libtpms TPM, which Boot then creates itself. When staged is set, the result
// must be a StagedEngine, because Boot casts it to one without a check.
std::unique_ptr<sim::TpmEngine> Board::Engine(bool *staged) {
  *staged = false;
  switch (options_.tpm) {
    case TpmKind::Libtpms:
      return nullptr;
    case TpmKind::RefusesExtend:
      return std::make_unique<RefusingEngine>(kOrdinalExtend);
    case TpmKind::RefusesDiscovery:
      return std::make_unique<RefusingEngine>(kOrdinalGetCapability);
    case TpmKind::Absent:
    case TpmKind::NeverAnswers:
      // Both kinds share an engine that gives no answer; Absent differs by the all-ones register
      // fault that Boot adds.
      return std::make_unique<sim::ScriptedEngine>(std::nullopt);
    case TpmKind::SilentAfterDiscovery:
      *staged = true;
      return std::make_unique<StagedEngine>(nullptr);
    case TpmKind::Scripted: {
      auto script = std::make_unique<ScriptEngine>(options_.tpm_script);
      // Borrowed before the move below; the engine chain owns the script, and script() reads its
      // progress through this pointer.
      script_ = script.get();
      if (!options_.script_after_discovery) return script;
      *staged = true;
      return std::make_unique<StagedEngine>(std::move(script));
    }
  }
  return nullptr;
}

// The whole boot: firmware, chipset, PM timer, the TIS TPM and the boot-time
// TCG driver, then the driver loaded through ModuleEntry and the lock.
void Board::Boot(const sim::FirmwareConfig &firmware_config) {
  sim::BootConfig config;
  config.firmware = firmware_config;
  config.chipset = options_.chipset;
  if (options_.tpm == TpmKind::Absent) config.tis_faults.block = sim::RegisterBlockFault::AllOnes;
  bool staged = false;
  std::unique_ptr<sim::TpmEngine> engine = Engine(&staged);
  // This and the stage pointer are taken while engine still holds its object: the move into the
  // counter leaves it null, which would look like the plain TPM.
  const bool plain = engine == nullptr;
  StagedEngine *stage = staged ? static_cast<StagedEngine *>(engine.get()) : nullptr;
  auto counter = std::make_unique<CountingEngine>(plain ? std::make_unique<sim::LibtpmsEngine>() : std::move(engine));
  counter_ = counter.get();
  config.engine = std::move(counter);

  config.tcg.protocol = options_.interface != InterfaceAtLoad::NoTcgProtocol;
  // A refused TPM is one boot firmware left disabled: discovery then refuses it.
  config.tcg.tpm.enabled = !options_.tpm_disabled && options_.interface != InterfaceAtLoad::TpmRefused;
  // Read before tpm_used is set further down: the first libtpms board of the process passes false,
  // the second passes true and gets a fresh power-on.
  config.tcg.power_on_tpm = tpm_used;
  config.tcg.record_deactivated = options_.capability.TPMDeactivatedFlag != 0;
  config.tcg.protocol_spec_version = options_.capability.ProtocolSpecVersion;
  config.tcg.structure_version = options_.capability.StructureVersion;
  if (options_.events) {
    // The given list replaces the usual events, so a list that is present but empty leaves none.
    config.tcg.events.clear();
    for (const PreBootEvent &event : *options_.events)
      config.tcg.events.push_back({event.pcr, event.event_type, event.data});
  }
  config.tcg.reported_last_entry = options_.reported_last_entry;
  config.end_of_dxe = options_.end_of_dxe;
  config.ready_to_lock = options_.ready_to_lock;
  // A staged engine is the real TPM through start-up: the TCG driver brings it up and measures into it.
  config.engine_is_real = plain || staged;
  // A script without a stage never meets libtpms. RefusesExtend gives true here with
  // engine_is_real false, so it is brought up below; SilentAfterDiscovery is staged, so the TCG
  // driver does that work.
  const bool uses_libtpms = UsesLibtpms(options_.tpm) && (options_.tpm != TpmKind::Scripted || staged);
  if (uses_libtpms && !config.engine_is_real) {
    // Boot firmware brings a real TPM up; the TCG driver does so only for the plain one.
    sim::LibtpmsEngine libtpms;
    if (tpm_used) libtpms.PowerCycle();
    sim::TpmBootSetup setup;
    setup.enabled = config.tcg.tpm.enabled;
    sim::BringUpTpm(libtpms, setup);
  }
  if (uses_libtpms) tpm_used = true;

  const sim::BootResult boot = sim::Boot(*machine_, std::move(config));
  // Must follow sim::Boot: start-up and discovery need the real TPM, and later commands go to the
  // script or to silence.
  if (stage != nullptr) stage->Switch();
  firmware_ = boot.firmware;
  chipset_ = boot.chipset;
  tis_ = boot.tpm;
  tcg_ = boot.tcg;
  entry_status_ = boot.entry_status;
  if (!boot.smi_value)
    throw InputError("the driver published no SMI value (ModuleEntry returned " + Address(boot.entry_status) + ")");
  smi_value_ = *boot.smi_value;
  caller_ = std::make_unique<sim::LegacyCaller>(*machine_, smi_value_);
  console_.flags = chipset_->cmos.Get(CMOS_CONSOLE_FLAGS);
  // The baud rate is stored low byte first, so the loop starts at the highest address. Bytes 00 C2
  // 01 00 build up as 0x1, 0x1C2, 0x1C200, which is 115200.
  for (int i = 3; i >= 0; --i) console_.baud = console_.baud << 8 | chipset_->cmos.Get(CMOS_CONSOLE_BAUD_RATE + i);
}

// After the lock: the largest reserved range besides the one holding the log
// area; before: the largest conventional range.
CallerArena Board::caller_arena() const {
  const sim::BoardDescription &board = options_.board;
  const sim::MemoryRange *best = nullptr;
  for (const sim::MemoryRange &range : board.memory) {
    // Comparing the offset with the size avoids a sum that could overflow, and the first test
    // keeps the subtraction from wrapping.
    const bool holds_log = board.log_area_base >= range.base && board.log_area_base - range.base < range.size;
    const bool fits = locked() ? range.type == kReservedMemoryType && !holds_log : range.type == kConventionalMemory;
    // The strict comparison keeps the first of several equally large ranges.
    if (fits && (best == nullptr || range.size > best->size)) best = &range;
  }
  if (best == nullptr)
    throw InputError(std::string("the board has no ") + (locked() ? "reserved" : "conventional") +
                     " memory for a caller's blocks");
  if (locked()) return {best->base, best->size, "reserved memory for pre-OS callers"};
  return {best->base, best->size, "conventional memory"};
}

std::string Board::tpm_description() const {
  switch (options_.tpm) {
    case TpmKind::Libtpms:
      return options_.tpm_disabled ? "libtpms TPM 1.2, disabled" : "libtpms TPM 1.2";
    case TpmKind::RefusesExtend:
      return "libtpms TPM 1.2 that refuses TPM_Extend";
    case TpmKind::RefusesDiscovery:
      return "libtpms TPM 1.2 that refuses discovery's TPM_GetCapability";
    case TpmKind::SilentAfterDiscovery:
      return "libtpms TPM 1.2 through start-up, then never answers";
    case TpmKind::Absent:
      return "absent (TIS registers read all ones)";
    case TpmKind::NeverAnswers:
      return "never answers";
    case TpmKind::Scripted:
      return "scripted, " + std::to_string(options_.tpm_script.size()) + " exchanges" +
             (options_.script_after_discovery ? " after start-up" : "");
    default:
      return "?";
  }
}

std::optional<Digest> Board::ReadPcrDirect(uint32_t index) {
  if (!UsesLibtpms(options_.tpm) || (options_.tpm == TpmKind::Scripted && !options_.script_after_discovery))
    return std::nullopt;
  // Goes straight to the process's TPM, past the CountingEngine, so a read here does not change
  // tpm_commands().
  sim::LibtpmsEngine libtpms;
  TpmBytes command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x15};
  // The index follows high byte first, so PCR 16 adds 00 00 00 10; with the ten bytes above that
  // makes the 14 (0x0E) the command states as its size.
  for (int shift = 24; shift >= 0; shift -= 8) command.push_back(static_cast<uint8_t>(index >> shift));
  const auto response = libtpms.Execute(command);
  // The digest is bytes 10 to 29 of the reply, hence the minimum of 30; a shorter reply or a
  // nonzero byte 9 gives no value.
  if (!response || response->size() < 30 || (*response)[9] != 0) return std::nullopt;
  Digest value{};
  std::copy(response->begin() + 10, response->begin() + 30, value.begin());
  return value;
}

void Board::SaveTpmState() {
  if (options_.tpm_state_dir.empty()) return;
  if (!UsesLibtpms(options_.tpm) || options_.tpm == TpmKind::Scripted) return;
  unsigned char *blob = nullptr;
  uint32_t length = 0;
  if (TPMLIB_GetState(TPMLIB_STATE_PERMANENT, &blob, &length) != TPM_SUCCESS || blob == nullptr)
    throw InputError("--tpm-state: the TPM's state could not be read");
  // libtpms allocates the buffer and leaves it to the caller, so the bytes are copied out before
  // it is freed.
  const std::vector<uint8_t> bytes(blob, blob + length);
  free(blob);
  WriteFile(options_.tpm_state_dir + "/" + kStateFile, bytes);
}

}  // namespace tcgsim
