// The one place where the program boots the simulated board: board options
// in, a board with the driver loaded and locked (or not) out, with a legacy
// caller for it and a report of what start-up left. Every command stands on
// this; none of them knows how the boot is done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/pi_smm.h"
#include "firmware/tcg.h"
#include "sim/board_description.h"
#include "sim/chipset/chipset.h"
#include "sim/firmware/firmware.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/tcg_log_area.h"
#include "sim/tcg_provider.h"
#include "sim/tpm/tis_tpm.h"
#include "tools/log/log_decoder.h"
#include "tools/tpm/tpm_engines.h"

namespace tcgsim {

// What the boot-time TCG provider and the TPM leave for the driver to find.
enum class InterfaceAtLoad { Open, NoTcgProtocol, TpmRefused };

enum class TpmKind {
  Libtpms,               // the real TPM 1.2
  RefusesExtend,         // the real TPM, but every TPM_Extend is refused
  RefusesDiscovery,      // the real TPM, but discovery's TPM_GetCapability is refused
  Absent,                // nothing at the TIS: its registers read all ones
  NeverAnswers,          // takes commands, never answers
  SilentAfterDiscovery,  // the real TPM through start-up, then never answers
  Scripted,              // checks each command's exact bytes, answers from the script
};

struct PreBootEvent {
  uint32_t pcr = 0;
  uint32_t event_type = 0;
  std::vector<uint8_t> data;
};

// A board as the program takes it: the simulated board's description and how
// its firmware, TPM and boot-time TCG driver behave. tools/board_file.h reads
// and writes it.
struct BoardOptions {
  sim::BoardDescription board = sim::DefaultBoard();

  InterfaceAtLoad interface = InterfaceAtLoad::Open;
  TCG_EFI_BOOT_SERVICE_CAPABILITY capability{sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY), {1, 2, 0, 0}, {1, 2, 0, 0},
                                             1, 1, 0};
  // The last entry StatusCheck of the TCG protocol reports; none: the log's own.
  std::optional<uint64_t> reported_last_entry;
  // The boot-time TCG driver's pre-boot events; none: its usual ones.
  std::optional<std::vector<PreBootEvent>> events;

  bool end_of_dxe = true;
  bool ready_to_lock = true;
  std::optional<uint32_t> smi_value;

  TpmKind tpm = TpmKind::Libtpms;
  std::vector<ScriptedExchange> tpm_script;
  // The script takes the commands after start-up; discovery meets the real TPM.
  bool script_after_discovery = false;
  bool tpm_disabled = false;  // the TPM's own permanent flags say disabled
  std::string tpm_state_dir;  // keeps the libtpms TPM's permanent state across runs

  // The SMM variable service: absent, one status for every SetVariable, or one per call in order.
  bool variable_service_absent = false;
  std::optional<EFI_STATUS> variable_status;
  std::vector<EFI_STATUS> variable_answers;

  std::vector<EFI_SMM_SAVE_STATE_REGISTER> unreadable_registers;
  bool smram_pool_exhausted = false;  // every SMRAM allocation during SMIs fails

  // The chipset and LPC devices bring-up meets, and the CMOS it reads.
  sim::ChipsetConfig chipset;
};

struct ConsoleSettings {
  uint8_t flags = 0;  // CMOS 0x42
  uint32_t baud = 0;  // CMOS 0x43..0x46
};

// The caller's memory for parameter blocks and data: reserved memory once the
// board is locked (the driver refuses conventional memory then), low
// conventional memory before.
struct CallerArena {
  uint64_t base;
  uint64_t size;
  const char *kind;
};

class Board {
 public:
  // Throws InputError for options the board cannot take.
  explicit Board(const BoardOptions &options);
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  const BoardOptions &options() const { return options_; }
  sim::Machine &machine() { return *machine_; }
  sim::Firmware &firmware() { return *firmware_; }
  sim::LegacyCaller &caller() { return *caller_; }
  // The boot-time TCG driver's log area (size 0 when it has none).
  sim::TcgLogArea &log_area() { return tcg_->log(); }
  EFI_STATUS entry_status() const { return entry_status_; }
  uint8_t smi_value() const { return smi_value_; }
  bool locked() const { return options_.end_of_dxe && options_.ready_to_lock; }
  CallerArena caller_arena() const;
  ConsoleSettings console() const { return console_; }
  std::string tpm_description() const;

  // A PCR read from the TPM itself, past the TIS and the driver; none when
  // there is no real TPM behind the TIS.
  std::optional<Digest> ReadPcrDirect(uint32_t index);
  // Commands the TPM executed, and bytes the driver wrote to the TIS data
  // FIFO, since the boot.
  uint64_t tpm_commands() const;
  uint64_t fifo_bytes() const { return fifo_bytes_; }
  // The scripted engine, when there is one.
  const ScriptEngine *script() const { return script_; }

  // Saves the TPM's permanent state when --tpm-state asks for it.
  void SaveTpmState();

 private:
  void Boot(const sim::FirmwareConfig &firmware);
  // The engine behind the TIS (none: the process's libtpms TPM) and, when
  // only the commands after start-up go to it, what answers start-up.
  std::unique_ptr<sim::TpmEngine> Engine(bool *staged);

  BoardOptions options_;
  std::unique_ptr<sim::Machine> machine_;
  sim::Firmware *firmware_ = nullptr;
  sim::Chipset *chipset_ = nullptr;
  sim::TisTpm *tis_ = nullptr;
  sim::TcgProvider *tcg_ = nullptr;
  ScriptEngine *script_ = nullptr;
  EFI_STATUS entry_status_ = EFI_SUCCESS;
  uint64_t fifo_bytes_ = 0;
  CountingEngine *counter_ = nullptr;
  std::unique_ptr<sim::LegacyCaller> caller_;
  uint8_t smi_value_ = 0;
  ConsoleSettings console_;
};

}  // namespace tcgsim
