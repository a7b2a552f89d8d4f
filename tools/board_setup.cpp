/*
 * Builds a simulated board whose memory layout can be the default or the user's own, boots it and
 * keeps what later commands need. The constructor validates the numbers, loads saved TPM state,
 * then checks each added region, maps it in the host and describes it to the firmware. Boot
 * chooses the TPM engine, runs sim::Boot and stores the resulting pointers, the SMI value and the
 * console settings. Faults and the command counter are attached after that. The libtpms TPM is
 * shared by the boards of a process, which is why tpm_used and the load flag live outside the
 * class.
 */
#include "tools/board_setup.h"

#include <libtpms/tpm_library.h>
#include <libtpms/tpm_error.h>

#include <algorithm>
#include <filesystem>

#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/firmware/board_maps.h"
#include "sim/firmware/uefi_ids.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/smm_core.h"
#include "sim/tpm/libtpms_engine.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tpm_bring_up.h"
#include "tools/format.h"

namespace tcgsim {

namespace {

using namespace sim::layout;
using namespace sim::uefi;
using sim::TpmBytes;

constexpr uint8_t kCmosConsoleFlags = 0x42;
constexpr uint8_t kCmosConsoleBaud = 0x43;  // 4 bytes, little-endian
constexpr uint64_t kRam = kMemoryCacheable;
constexpr uint64_t kTested = kMemoryPresent | kMemoryInitialized | kMemoryTested;

// The top of what a simulated board may map, and where valgrind keeps itself
// (sim/memory.h).
constexpr uint64_t kMappableTop = 0x7FFF0000;
// Each row is a start and an exclusive end, so the error message prints the end minus one.
constexpr uint64_t kValgrindHoles[][2] = {{0x04000000, 0x06000000}, {0x58000000, 0x60000000}};

constexpr char kStateFile[] = "tpm-permanent.bin";

// Ranges are half-open: 0x1000-0x1FFF and a range starting at 0x2000 touch but do not overlap. The
// sums must not wrap, which CheckRegion ensures for user regions before they get here.
bool Overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

void CheckRegion(const std::string &name, uint64_t base, uint64_t size) {
  // Zero needs its own test because it passes the page-size remainder check.
  if (size == 0 || base % sim::kPageSize != 0 || size % sim::kPageSize != 0)
    throw InputError("memory region \"" + name + "\": base and size must be whole 4 KiB pages");
  // The second test catches a wrapped sum: base 0xFFFFFFFFFFFFF000 with size 0x2000 ends at
  // 0x1000, which the first test would accept. A region ending exactly at the top is allowed.
  if (base + size > kMappableTop || base + size < base)
    throw InputError("memory region \"" + name + "\": the simulator maps memory only below " + Address(kMappableTop));
  for (const auto &hole : kValgrindHoles) {
    // One page at 0x03FFF000 ends where the first hole begins and passes; two pages from there
    // reach into it and are refused.
    if (Overlaps(base, size, hole[0], hole[1] - hole[0]))
      throw InputError("memory region \"" + name + "\": " + Address(hole[0]) + "-" + Address(hole[1] - 1) +
                       " is kept free for the tools the simulator runs under");
  }
}

// The GCD map of a custom layout: each region of its memory map (reserved or
// system memory), the board's MMIO, and non-existent memory in the gaps.
std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> GcdMapOf(const std::vector<EFI_MEMORY_DESCRIPTOR> &memory_map) {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> used;
  for (const EFI_MEMORY_DESCRIPTOR &d : memory_map) {
    // The GCD map knows no finer kinds here: whatever is not reserved, boot services data
    // included, is reported as system memory.
    const uint32_t type = d.Type == kReservedMemoryType ? kGcdReserved : kGcdSystemMemory;
    used.push_back(sim::GcdDescriptor(type, d.PhysicalStart, d.NumberOfPages * sim::kPageSize, kRam | kTested));
  }
  used.push_back(sim::GcdDescriptor(kGcdMemoryMappedIo, kPcieWindowBase, 0x10000000, kMemoryUc | kTested));
  used.push_back(sim::GcdDescriptor(kGcdMemoryMappedIo, 0xFD000000, 0x01000000, kMemoryUc | kTested));
  used.push_back(sim::GcdDescriptor(kGcdMemoryMappedIo, kTisBase, 0x5000, kMemoryUc | kTested));
  // The sweep below looks only forward, so the descriptors must be in address order, with the MMIO
  // ranges merged in among the memory.
  std::sort(used.begin(), used.end(), [](const auto &a, const auto &b) { return a.BaseAddress < b.BaseAddress; });
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map;
  // The first address not yet described. With memory at 0-0x9EFFF and the next region at 0x100000,
  // next is 0x9F000 and the gap entry gets length 0x61000. Overlapping input would break this; the
  // constructor refuses overlapping regions before it calls here.
  uint64_t next = 0;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : used) {
    if (d.BaseAddress > next) map.push_back(sim::GcdDescriptor(kGcdNonExistent, next, d.BaseAddress - next, 0));
    map.push_back(d);
    next = d.BaseAddress + d.Length;
  }
  // Closes the map up to kGcdTop, so that it describes every address from 0 without a hole.
  map.push_back(sim::GcdDescriptor(kGcdNonExistent, next, sim::kGcdTop - next, 0));
  return map;
}

// Whether an earlier board of this process used its libtpms TPM: a new boot
// then powers it on afresh, so the PCRs start from their reset values.
bool tpm_used = false;

// libtpms holds one TPM per process: its saved permanent state can only be
// loaded before it first starts.
void LoadTpmState(const std::string &dir) {
  // One attempt per process: the flag goes up before the folder and the file are tried, so a later
  // board does not load again even if this attempt throws.
  static bool loaded = false;
  if (dir.empty() || loaded) return;
  loaded = true;
  std::error_code error;
  // Creates missing parent folders too, and a folder that already exists is no error. SaveTpmState
  // relies on the folder being there.
  std::filesystem::create_directories(dir, error);
  if (error) throw InputError("--tpm-state " + dir + ": " + error.message());
  const std::string path = dir + "/" + kStateFile;
  if (!std::filesystem::exists(path)) return;
  const std::vector<uint8_t> blob = ReadFile(path, 1 << 20);
  // The version is chosen first because libtpms reads the state according to it, and both calls
  // must come before the TPM starts.
  if (TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_1_2) != TPM_SUCCESS ||
      TPMLIB_SetState(TPMLIB_STATE_PERMANENT, blob.data(), static_cast<uint32_t>(blob.size())) != TPM_SUCCESS)
    throw InputError(path + ": not a TPM 1.2 state this libtpms can load");
}

}  // namespace

Board::Board(const BoardOptions &options) : options_(options) {
  if (options.cpus == 0 || options.cpus > 64) throw InputError("the number of CPUs must be 1 to 64");
  // The upper bound also keeps the later cast to uint8_t from losing bits.
  if (options.physical_address_bits < 32 || options.physical_address_bits > 52)
    throw InputError("the physical address width must be 32 to 52 bits");
  if (options.tpm == TpmKind::Libtpms || options.tpm == TpmKind::RefusesExtend) LoadTpmState(options.tpm_state_dir);

  sim::MachineConfig machine_config;
  machine_config.cpu_count = options.cpus;
  // The host keeps the default board mapped, SMRAM pool included (the SMM core
  // builds it over mapped TSEG); a layout of its own changes what the
  // firmware reports and adds what the default board lacks.
  machine_ = std::make_unique<sim::Machine>(machine_config);
  machine_->trace.enabled = false;  // nothing here reads it; a long run would only grow it
  sim::FirmwareConfig firmware_config;
  firmware_config.cpu_memory_space_bits = static_cast<uint8_t>(options.physical_address_bits);
  // A layout of the user's own starts from an empty map; otherwise the extra descriptors are added
  // to the default one.
  std::vector<EFI_MEMORY_DESCRIPTOR> map = options.memory ? std::vector<EFI_MEMORY_DESCRIPTOR>{} : sim::BoardMemoryMap();
  std::vector<RamRegion> to_map;
  if (options.memory) {
    // The boot pool stays in use under a custom layout, so the firmware must still report it. It
    // is already mapped and therefore goes into the map directly, not through to_map.
    map.push_back(sim::MemoryDescriptor(kBootServicesData, kBootPoolBase, kBootPoolSize, kRam));
    for (const RamRegion &region : *options.memory) to_map.push_back(region);
  }
  for (const EFI_MEMORY_DESCRIPTOR &extra : options.extra_memory_map)
    to_map.push_back({"extra descriptor at " + Address(extra.PhysicalStart), extra.PhysicalStart,
                      extra.NumberOfPages * sim::kPageSize, extra.Type});
  // Seeded with the two ranges no user region may cover, then extended by each accepted region, so
  // a region listed twice is refused at its second appearance.
  std::vector<std::pair<uint64_t, uint64_t>> taken = {{kSmramBase, kSmramSize}, {kBootPoolBase, kBootPoolSize}};
  for (const RamRegion &region : to_map) {
    CheckRegion(region.name, region.base, region.size);
    for (const auto &[base, size] : taken) {
      if (Overlaps(region.base, region.size, base, size))
        throw InputError("memory region \"" + region.name + "\" overlaps other memory at " + Address(base));
    }
    taken.push_back({region.base, region.size});
    // Added before the mapping test, since the firmware has to report the region even when the
    // host already has its memory.
    map.push_back(sim::MemoryDescriptor(region.type, region.base, region.size, kRam));
    // Three cases: memory wholly mapped is reused, a region that partly meets a mapped one is
    // refused below, and one that meets none is mapped fresh.
    if (machine_->memory.IsMapped(region.base, region.size)) continue;
    for (const sim::Region &mapped : machine_->memory.regions()) {
      if (Overlaps(region.base, region.size, mapped.base, mapped.size))
        throw InputError("memory region \"" + region.name + "\" straddles the simulator's " + mapped.name + " at " +
                         Address(mapped.base) + ": put it inside or outside that range");
    }
    machine_->memory.Map(region.name, region.base, region.size);
  }
  if (options.memory) {
    // Real firmware reports TSEG as reserved memory; the SMRAM test refuses it after the lock.
    map.push_back(sim::MemoryDescriptor(kReservedMemoryType, kSmramBase, kSmramSize, kRam));
    // Built after TSEG has joined the map, so that SMRAM shows up as reserved there too and not as
    // a gap.
    firmware_config.gcd_map = GcdMapOf(map);
    // Cleared for a custom layout; attributes given in the options are put in further down.
    firmware_config.memory_attributes = {};
  }
  // Regions arrive in the order the user listed them, with TSEG last, so sorting waits until the
  // map is complete.
  std::sort(map.begin(), map.end(), [](const auto &a, const auto &b) { return a.PhysicalStart < b.PhysicalStart; });
  firmware_config.memory_map = map;
  // Explicit maps come after the derived ones so that they win.
  if (options.gcd_map) firmware_config.gcd_map = *options.gcd_map;
  if (options.memory_attributes) firmware_config.memory_attributes = *options.memory_attributes;
  // Checked after the mapping loop, so a log area inside one of the user's regions is accepted. A
  // base of 0 skips the check, as does a board without the TCG protocol.
  if (options.interface != InterfaceAtLoad::NoTcgProtocol && options.log_base != 0 &&
      !machine_->memory.IsMapped(options.log_base, kTcgLogAreaSize))
    throw InputError("the log area " + Address(options.log_base) + " (" + std::to_string(kTcgLogAreaSize) +
                     " bytes) does not lie in mapped memory");

  if (options.smi_value) machine_->smm().assign_value = *options.smi_value;
  firmware_config.faults.smm_variable.absent = options.variable_service_absent;
  Boot(firmware_config);
  if (options.variable_status) firmware_->smm_variable().set_variable.FailOn(1, *options.variable_status, true);
  firmware_->smm_variable().answers = options.variable_answers;
  for (EFI_SMM_SAVE_STATE_REGISTER reg : options.unreadable_registers) machine_->smm().unreadable_registers.push_back(reg);
  if (options.smram_pool_exhausted) {
    sim::ServiceFault &fault = machine_->smm().allocate_pool_fault;
    // Numbered from the calls so far, so start-up's own allocations succeed and the next one is
    // the first to fail.
    fault.FailOn(fault.calls + 1, EFI_OUT_OF_RESOURCES, true);
  }
  // Every command the TIS carries to the TPM starts with tpmGo.
  machine_->bus.on_access = [this](const sim::Access &access) {
    // The hook goes in after Boot, so commands sent during start-up are not counted. Testing the
    // single bit counts a write that sets other status bits along with tpmGo.
    if (access.space == sim::Space::Mmio && access.direction == sim::Direction::Write &&
        access.address == kTisBase + sim::tis::kStatus && (access.value & sim::tis::kStsGo) != 0)
      ++tpm_commands_;
  };
}

Board::~Board() = default;

// The whole boot: firmware, chipset, PM timer, the TIS TPM and the boot-time
// TCG driver, then the driver loaded through ModuleEntry and the lock.
void Board::Boot(const sim::FirmwareConfig &firmware_config) {
  sim::BootConfig config;
  config.firmware = firmware_config;
  const bool real = options_.tpm == TpmKind::Libtpms;
  // Leaving config.engine empty selects the plain libtpms TPM; the other listed kinds put their
  // own engine there.
  switch (options_.tpm) {
    case TpmKind::Libtpms:
      break;
    case TpmKind::RefusesExtend:
      config.engine = std::make_unique<RefusingExtendEngine>();
      break;
    case TpmKind::Absent:
      config.tis_faults.block = sim::RegisterBlockFault::AllOnes;
      config.engine = std::make_unique<sim::ScriptedEngine>(std::nullopt);
      break;
    case TpmKind::NeverAnswers:
      config.engine = std::make_unique<sim::ScriptedEngine>(std::nullopt);
      break;
    case TpmKind::Scripted: {
      auto script = std::make_unique<ScriptEngine>(options_.tpm_script);
      // Taken before the move gives the engine away; script_ does not own it.
      script_ = script.get();
      config.engine = std::move(script);
      break;
    }
    default:
      break;
  }
  const bool uses_libtpms = real || options_.tpm == TpmKind::RefusesExtend;
  config.tcg.protocol = options_.interface != InterfaceAtLoad::NoTcgProtocol;
  // A refused TPM is one boot firmware left disabled: discovery then refuses it.
  config.tcg.tpm.enabled = !options_.tpm_disabled && options_.interface != InterfaceAtLoad::TpmRefused;
  config.tcg.power_on_tpm = tpm_used;
  config.tcg.record_deactivated = options_.capability.TPMDeactivatedFlag != 0;
  config.tcg.protocol_spec_version = options_.capability.ProtocolSpecVersion;
  config.tcg.log_location = options_.log_base;
  if (options_.events) {
    config.tcg.events.clear();
    for (const PreBootEvent &event : *options_.events)
      config.tcg.events.push_back({event.pcr, event.event_type, event.data});
  }
  config.tcg.reported_last_entry = options_.reported_last_entry;
  config.end_of_dxe = options_.end_of_dxe;
  config.ready_to_lock = options_.ready_to_lock;
  if (options_.tpm == TpmKind::RefusesExtend) {
    // Boot firmware brings a real TPM up; the TCG driver does so only for the plain one.
    sim::LibtpmsEngine libtpms;
    // Clears what an earlier board left in the shared TPM. The flag is still false for the first
    // board, which needs no power cycle.
    if (tpm_used) libtpms.PowerCycle();
    sim::TpmBootSetup setup;
    setup.enabled = config.tcg.tpm.enabled;
    sim::BringUpTpm(libtpms, setup);
  }
  // Set after both uses above, so this boot still sees whether an earlier one ran.
  if (uses_libtpms) tpm_used = true;

  const sim::BootResult boot = sim::Boot(*machine_, std::move(config));
  firmware_ = boot.firmware;
  chipset_ = boot.chipset;
  tis_ = boot.tpm;
  tcg_ = boot.tcg;
  entry_status_ = boot.entry_status;
  // Without an SMI value no legacy caller can be built, so construction fails and the driver's
  // entry status goes into the message.
  if (!boot.smi_value)
    throw InputError("the driver published no SMI value (ModuleEntry returned " + Address(boot.entry_status) + ")");
  smi_value_ = *boot.smi_value;
  caller_ = std::make_unique<sim::LegacyCaller>(*machine_, smi_value_);
  console_.flags = chipset_->cmos.Get(kCmosConsoleFlags);
  // Reads from the highest byte down to undo the little-endian storage: 80 25 00 00 gives 0x2580,
  // which is 9600.
  for (int i = 3; i >= 0; --i) console_.baud = console_.baud << 8 | chipset_->cmos.Get(kCmosConsoleBaud + i);
}

CallerArena Board::caller_arena() const {
  if (locked()) return {kCallerReservedBase, kCallerReservedSize, "reserved memory for pre-OS callers"};
  // Ends where the boot pool begins, so a caller's blocks cannot run into the pool.
  return {kConventionalBase, kBootPoolBase - kConventionalBase, "conventional memory"};
}

std::string Board::tpm_description() const {
  switch (options_.tpm) {
    case TpmKind::Libtpms:
      return options_.tpm_disabled ? "libtpms TPM 1.2, disabled" : "libtpms TPM 1.2";
    case TpmKind::RefusesExtend:
      return "libtpms TPM 1.2 that refuses TPM_Extend";
    case TpmKind::Absent:
      return "absent (TIS registers read all ones)";
    case TpmKind::NeverAnswers:
      return "never answers";
    case TpmKind::Scripted:
      return "scripted, " + std::to_string(options_.tpm_script.size()) + " exchanges";
    default:
      return "?";
  }
}

std::optional<Digest> Board::ReadPcrDirect(uint32_t index) {
  // The other kinds have no libtpms TPM behind the TIS, so there is no PCR to read.
  if (options_.tpm != TpmKind::Libtpms && options_.tpm != TpmKind::RefusesExtend) return std::nullopt;
  sim::LibtpmsEngine libtpms;
  TpmBytes command = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00, 0x15};
  // Appends the index in big-endian order, as TPM 1.2 commands require: 10 becomes 00 00 00 0A.
  for (int shift = 24; shift >= 0; shift -= 8) command.push_back(static_cast<uint8_t>(index >> shift));
  const auto response = libtpms.Execute(command);
  // No reply, a reply too short to hold the 20-byte digest after its 10-byte header, or a nonzero
  // byte 9 gives no value.
  if (!response || response->size() < 30 || (*response)[9] != 0) return std::nullopt;
  Digest value{};
  std::copy(response->begin() + 10, response->begin() + 30, value.begin());
  return value;
}

void Board::SaveTpmState() {
  if (options_.tpm_state_dir.empty()) return;
  if (options_.tpm != TpmKind::Libtpms && options_.tpm != TpmKind::RefusesExtend) return;
  unsigned char *blob = nullptr;
  uint32_t length = 0;
  if (TPMLIB_GetState(TPMLIB_STATE_PERMANENT, &blob, &length) != TPM_SUCCESS || blob == nullptr)
    throw InputError("--tpm-state: the TPM's state could not be read");
  // The buffer comes from libtpms and is the caller's to free, so its contents are copied first.
  const std::vector<uint8_t> bytes(blob, blob + length);
  free(blob);
  WriteFile(options_.tpm_state_dir + "/" + kStateFile, bytes);
}

}  // namespace tcgsim
