// tcg-sim: boots the simulated board with the legacy TCG SMM driver, measures
// through its software-SMI interface, verifies the PCRs against the event log,
// decodes logs and runs QA scenarios.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <sys/stat.h>

#include "tools/board_file.h"
#include "tools/board_setup.h"
#include "tools/commands.h"
#include "tools/format.h"
#include "tools/log_decoder.h"
#include "tools/scenario.h"

namespace {

using namespace tcgsim;

constexpr const char *kVersion = "tcg-sim 1.0";
// A relative name, so the main job writes its log into the current directory unless --log-out says
// otherwise.
constexpr const char *kDefaultBootLog = "tcg-sim-boot.log";

// Command-line values as typed. The numeric options stay strings so that empty can mean "not
// given" and leave the setting alone; Options() converts the rest.
struct BoardFlags {
  std::string board_file;
  bool no_tcg_protocol = false;
  bool tpm_disabled = false;
  bool tpm_deactivated = false;
  bool tpm_silent = false;
  bool no_lock = false;
  std::string cpus;
  std::string smi_value;
  std::string tpm_state;

  // The board file first, the flags on top of it.
  BoardOptions Options() const {
    BoardOptions options = board_file.empty() ? BoardOptions{} : ReadBoardFile(board_file);
    if (no_tcg_protocol) options.interface = InterfaceAtLoad::NoTcgProtocol;
    options.tpm_disabled = tpm_disabled;
    options.capability.TPMDeactivatedFlag = tpm_deactivated ? 1 : 0;
    if (tpm_silent) options.tpm = TpmKind::NeverAnswers;
    // The flag clears both events together; they cannot be switched off separately from the
    // command line.
    if (no_lock) options.end_of_dxe = options.ready_to_lock = false;
    // The last argument is the largest value accepted, so the cast to a narrower type loses
    // nothing. The same pattern is used for the other numbers in this program.
    if (!cpus.empty()) options.board.cpus = static_cast<unsigned>(ParseNumber(cpus, "--cpus", 64));
    if (!smi_value.empty()) options.smi_value = static_cast<uint32_t>(ParseNumber(smi_value, "--smi-value", 0xFF));
    options.tpm_state_dir = tpm_state;
    return options;
  }
};

// CLI11 keeps references to the fields and fills them during parsing, so flags must stay alive and
// in place until parse has returned.
void AddBoardFlags(CLI::App &app, BoardFlags &flags) {
  const char *group = "Board options";
  app.add_option("--board", flags.board_file, "the board described in a JSON file (see tcg-sim board --print)")
      ->group(group);
  app.add_flag("--no-tcg-protocol", flags.no_tcg_protocol, "boot without EFI_TCG_PROTOCOL (interface unavailable)")
      ->group(group);
  app.add_flag("--tpm-disabled", flags.tpm_disabled, "the TPM's permanent flags say disabled (TPM refused)")->group(group);
  app.add_flag("--tpm-deactivated", flags.tpm_deactivated, "the TCG protocol reports the TPM deactivated")->group(group);
  app.add_flag("--tpm-silent", flags.tpm_silent, "the TPM takes commands and never answers")->group(group);
  app.add_option("--cpus", flags.cpus, "number of processors (default 2)")->group(group);
  app.add_flag("--no-lock", flags.no_lock, "no End-of-DXE and no ReadyToLock")->group(group);
  app.add_option("--smi-value", flags.smi_value, "the software-SMI value the dispatcher assigns")->group(group);
  app.add_option("--tpm-state", flags.tpm_state, "keep the TPM's permanent state in this folder across runs")
      ->group(group);
}

// A file if one of that name exists, else hex bytes.
std::vector<uint8_t> FileOrHex(const std::string &value, const std::string &what, uint64_t limit) {
  // An existing name wins over the hex reading: if the current directory holds a file called 1600,
  // the argument 1600 means that file and not two bytes.
  struct stat info {};
  if (stat(value.c_str(), &info) == 0) return ReadFile(value, limit, "the block");
  try {
    return ParseHex(value, what);
  } catch (const InputError &) {
    // The parser's own complaint about hex digits would mislead someone who mistyped a file name,
    // so the message names both readings.
    throw InputError(what + ": \"" + value + "\" is neither a file nor hex bytes");
  }
}

uint32_t EventType(const std::string &text) {
  // Names are tried first; whatever is not a known name has to parse as a number, and the text
  // passed to ParseNumber tells the user that both forms exist.
  if (auto named = EventTypeFromName(text)) return *named;
  return static_cast<uint32_t>(ParseNumber(text, "--event-type (a name such as EV_IPL, or a number)", 0xFFFFFFFF));
}

// Declares the options, parses, then dispatches on the subcommand that was given. Text values are
// converted only in the branch that uses them. Bad input leaves as an exception, and the return
// value is the process's exit code.
int Main(int argc, char **argv) {
  CLI::App app{"Boots the simulated board with the legacy TCG SMM driver and its TPM 1.2, measures through the "
               "legacy interface, verifies PCRs against the event log, decodes logs and runs QA scenarios.\n"
               "With no command: the main job, a small boot chain measured through every measuring function and "
               "verified.",
               "tcg-sim"};
  app.set_version_flag("--version", kVersion);
  // At most one subcommand; none at all selects the main job at the end of this function.
  app.require_subcommand(0, 1);
  // An option a subcommand does not know is looked up in the main program, so board flags and
  // --json work after the command name as well as before it.
  app.fallthrough();
  bool json = false;
  BoardFlags flags;
  // Separate from measure.log_out, although both options are spelled --log-out. After the word
  // measure, that subcommand's own option takes precedence.
  std::string boot_log_out = kDefaultBootLog;
  app.add_flag("--json", json, "print JSON instead of text");
  AddBoardFlags(app, flags);
  app.add_option("--log-out", boot_log_out, "where the main job writes the event log")->capture_default_str();
  app.footer("Examples:\n  tcg-sim                        the main job\n  tcg-sim --no-lock --cpus 4\n"
             "  tcg-sim measure --pcr 4 mbr.bin --log-out boot.log\n  tcg-sim log boot.log\n"
             "Run 'tcg-sim COMMAND --help' for each command.\n");

  MeasureOptions measure;
  // The defaults are kept as text and go through the same conversion as typed values. They have to
  // agree with the help strings below.
  std::string pcr = "8", event_type = "EV_IPL";
  CLI::App *measure_cmd = app.add_subcommand(
      "measure", "Measure files with HashLogExtendEvent as a legacy caller, then check every PCR the log touches");
  measure_cmd->add_option("FILE", measure.files, "files to measure")->required();
  measure_cmd->add_option("--pcr", pcr, "PCR to extend (default 8)");
  measure_cmd->add_option("--event-type", event_type, "event type, by name or number (default EV_IPL)");
  measure_cmd->add_option("--log-out", measure.log_out, "write the event log (TCG 1.2 binary, no padding) here");
  measure_cmd->footer("Example:\n  tcg-sim measure --pcr 4 --event-type EV_IPL mbr.bin stage2.bin --log-out boot.log\n");

  CallOptions call;
  // An empty string marks a register or block the user did not give, which is different from
  // giving 0.
  std::string ah, al, ebx, ecx, edx, esi, edi, in, data, out_size;
  CLI::App *call_cmd = app.add_subcommand("call", "Make one legacy call with the registers and blocks given");
  call_cmd->add_option("AH", ah, "function number: 0 StatusCheck, 1 HashLogExtendEvent, 2 PassThroughToTPM, "
                                 "3 ShutdownPreBootInterface, 4 HashLogEvent, 5 HashAll, 7 CompactHashLogExtendEvent, "
                                 "8 MemoryOverwriteRequest")
      ->required();
  call_cmd->add_option("--al", al, "AL (not part of the request)");
  call_cmd->add_option("--ebx", ebx, "EBX");
  call_cmd->add_option("--ecx", ecx, "ECX (AH 7: default the length of --data)");
  call_cmd->add_option("--edx", edx, "EDX (AH 7: the PCR)");
  call_cmd->add_option("--esi", esi, "ESI (default: the output block; AH 7: the informative value, default 0)");
  call_cmd->add_option("--edi", edi, "EDI (default: the input block; AH 7: the data)");
  call_cmd->add_option("--in", in, "input block: a file or hex bytes, placed at the input address");
  call_cmd->add_option("--data", data, "data: a file or hex bytes, placed at the data address");
  call_cmd->add_option("--out-size", out_size, "bytes of output block shown (default 1028)");
  // The example's input block starts with little-endian lengths: 16 00 is 0x16, or 22 bytes, made
  // of 8 bytes of block header and a 14-byte command (tag 2, size 4, ordinal 4, PCR index 4). 22
  // 00 is 34 bytes of output: a 4-byte block header and the 30-byte response with its 20-byte
  // digest. The command itself is big-endian, hence 0000 000e for 14.
  call_cmd->footer("Blocks: input at ARENA, output at ARENA+0x10000, data at ARENA+0x20000, where ARENA is\n"
                   "0x12000000 (reserved memory) after the lock and 0x00100000 with --no-lock.\n"
                   "Example (TPM_PCRRead of PCR 0 through PassThroughToTPM):\n"
                   "  tcg-sim call 2 --in '1600 0000 2200 0000 00c1 0000 000e 0000 0015 0000 0000'\n");

  std::string log_file;
  CLI::App *log_cmd = app.add_subcommand("log", "Decode a TCG 1.2 event log and replay its SHA-1 PCRs");
  log_cmd->add_option("FILE", log_file, "the log: exact, or a whole log area padded with 0xFF")->required();
  log_cmd->footer("Example:\n  tcg-sim log boot.log --json\n");

  std::vector<std::string> scenarios;
  CLI::App *run_cmd = app.add_subcommand("run", "Run QA scenarios: a board, steps and expectations in JSON");
  run_cmd->add_option("SCENARIO", scenarios, "scenario files")->required();
  run_cmd->footer("Example:\n  tcg-sim run examples/*.json --json\nThe format is described in the README.\n");

  bool print_board = false;
  CLI::App *board_cmd = app.add_subcommand("board", "Show the board: --print writes it in the board file's schema");
  board_cmd->add_flag("--print", print_board, "write the board (the default one, or --board FILE with the flags)");
  board_cmd->footer("Example:\n  tcg-sim board --print > my-board.json && tcg-sim --board my-board.json\n");

  // CLI11 reports help and version requests as exceptions too. They derive from ParseError, so
  // their handlers must come first, or asking for help would be treated as bad input. app.exit
  // prints the text and supplies the exit code.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // Rethrown as InputError so that main prints usage mistakes like other input errors and
    // returns the same exit code, not one of CLI11's own.
    throw InputError(std::string(e.what()) + " (see tcg-sim --help)");
  }

  if (measure_cmd->parsed()) {
    // Any 32-bit number passes here, so a PCR that does not exist can be tried against the driver.
    measure.pcr = static_cast<uint32_t>(ParseNumber(pcr, "--pcr", 0xFFFFFFFF));
    measure.event_type = EventType(event_type);
    return RunMeasure(flags.Options(), measure, json);
  }
  if (call_cmd->parsed()) {
    call.ah = static_cast<uint8_t>(ParseNumber(ah, "AH", 0xFF));
    // Turns "not given" into an empty optional, so RunCall can tell --esi 0 from no --esi at all
    // and apply its default only in the second case.
    auto reg = [](const std::string &text, const char *name) -> std::optional<uint32_t> {
      if (text.empty()) return std::nullopt;
      return static_cast<uint32_t>(ParseNumber(text, name, 0xFFFFFFFF));
    };
    if (!al.empty()) call.eax_low = static_cast<uint32_t>(ParseNumber(al, "--al", 0xFF));
    call.ebx = reg(ebx, "--ebx");
    call.ecx = reg(ecx, "--ecx");
    call.edx = reg(edx, "--edx");
    call.esi = reg(esi, "--esi");
    call.edi = reg(edi, "--edi");
    if (!in.empty()) {
      // The limit is the distance between the two blocks, 0x10000 bytes in the layout the help
      // describes, so a long input cannot run into the output block.
      call.input = FileOrHex(in, "--in", kCallOutputOffset - kCallInputOffset);
      // Recorded separately because an empty file is a valid block that was given, and its size
      // alone would look like no block.
      call.has_input = true;
    }
    if (!data.empty()) {
      call.data = FileOrHex(data, "--data", kCallDataMax);
      call.has_data = true;
    }
    if (!out_size.empty()) call.output_size = static_cast<uint32_t>(ParseNumber(out_size, "--out-size", 0xFFFF));
    return RunCall(flags.Options(), call, json);
  }
  if (log_cmd->parsed()) return RunLog(log_file, json);
  if (run_cmd->parsed()) return RunScenarios(scenarios, json, flags.board_file);
  if (board_cmd->parsed()) {
    // A bare "board" has nothing to do, so it is an input error rather than a silent success.
    if (!print_board) throw InputError("board: say what to do with it (--print)");
    // Prints the board after the flags were applied, so a combination of flags can be saved as a
    // board file.
    std::fputs(PrintBoard(flags.Options()).c_str(), stdout);
    return kExitOk;
  }
  return RunBootChain(flags.Options(), boot_log_out, json);
}

}  // namespace

int main(int argc, char **argv) {
  // The last stop for exceptions. Messages go to stderr, which keeps JSON on stdout parseable, and
  // either handler yields kExitBadInput; other exit codes come from the value Main returns.
  try {
    return Main(argc, argv);
  } catch (const InputError &e) {
    std::fprintf(stderr, "tcg-sim: %s\n", e.what());
    return kExitBadInput;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tcg-sim: %s\n", e.what());
    return kExitBadInput;
  }
}
