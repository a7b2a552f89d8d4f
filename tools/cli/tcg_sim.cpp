// tcg-sim: boots the simulated board with the legacy TCG SMM driver, measures
// through its software-SMI interface, verifies the PCRs against the event log,
// decodes logs and runs QA scenarios.
#include <CLI/CLI.hpp>

#include <langinfo.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "build_commit.h"

#include "tools/board/board_file.h"
#include "tools/board/board_setup.h"
#include "tools/cli/commands.h"
#include "tools/common/format.h"
#include "tools/cli/manual.h"
#include "tools/log/log_decoder.h"
#include "tools/cli/report.h"
#include "tools/scenario/scenario.h"

// After the project's headers: it defines TRUE and FALSE as macros.
#include <libtpms/tpm_library.h>

namespace {

using namespace tcgsim;

constexpr const char *kVersion = "tcg-sim 1.1";
// A relative path, so the main job leaves this file in the folder it is run from. Main() falls
// back to it for the main job alone; measure and call write a log only when --log-out is given.
constexpr const char *kDefaultBootLog = "tcg-sim-boot.log";

// The commands, as bits: each option names the commands that take it.
enum Command : unsigned { kMain = 1, kMeasure = 2, kCall = 4, kLog = 8, kRun = 16, kBoardCommand = 32 };
// Commands are single bits so that one mask can name several and a single AND tells whether an
// option applies: kBooting is 1 | 2 | 4 = 7.
constexpr unsigned kBooting = kMain | kMeasure | kCall;  // the commands that boot a board of their own
constexpr unsigned kDescribing = kBooting | kBoardCommand;  // and those the board flags describe a board for
// A new command needs its bit here too, or Main() would refuse --json for it.
constexpr unsigned kEvery = kBooting | kLog | kRun | kBoardCommand;

// One object receives the options of the program and of every command, so an option lands in the
// same field on either side of the command. Numbers stay text until the chosen command needs them;
// an empty string then means "not given", which leaves room for a board file's value or a later
// default.
struct Values {
  bool json = false, quiet = false, full = false, print = false, no_log_out = false;
  bool no_tcg_protocol = false, tpm_disabled = false, tpm_deactivated = false, tpm_silent = false, no_lock = false;
  std::string board, cpus, smi_value, tpm_state, log_out, expect_pcrs;
  std::string pcr = "8", event_type = "EV_IPL";
  std::string al, ebx, ecx, edx, esi, edi, in, data, out_size;
};

// One option: its name, its value's name (none for a flag), what it does and who takes it.
struct Option {
  // The long name with its dashes. Main() counts uses by it and kShortNames is matched against it,
  // so the spelling must agree in all these places.
  const char *name;
  const char *value;
  const char *help;
  // A mask of Command bits. Where the command's bit is missing, AddOptions() hides the option and
  // Main() refuses it.
  unsigned commands;
  // The heading in the help text; an empty one becomes "Options" where the option applies.
  const char *group;
  // Each row sets exactly one of text and flag. AddOptions() tests flag first and otherwise
  // dereferences text, so a row with neither would go through a null member pointer.
  std::string Values::*text = nullptr;
  bool Values::*flag = nullptr;
};

constexpr const char *kOutput = "Output";
constexpr const char *kBoard = "Board options";

// The single source for registering, grouping and refusing options: a new row needs a field in
// Values and its command bits, while Main() needs a change only to use the value. Rows for text
// options stop after the text member; flags pass nullptr for it first.
const Option kOptions[] = {
    {"--json", nullptr, "print JSON (tools/cli/tcg-sim.schema.json) instead of text; errors too", kEvery, kOutput, nullptr,
     &Values::json},
    {"--quiet", nullptr, "leave out the board banner", kBooting, kOutput, nullptr, &Values::quiet},
    {"--full", nullptr, "show every record's whole event data", kMain | kMeasure | kLog, kOutput, nullptr, &Values::full},
    {"--log-out", "FILE", "write the event log here (TCG 1.2 binary, the records without the area's padding); - for "
     "standard output, the report then going to standard error; the main job's default is tcg-sim-boot.log",
     kMain | kMeasure | kCall, kOutput, &Values::log_out},
    {"--no-log-out", nullptr, "write no event log file", kMain, kOutput, nullptr, &Values::no_log_out},
    {"--board", "FILE", "the board described in a JSON file (tcg-sim board --print writes the default one); the other "
     "board options, and a scenario's own board keys, apply on top of it", kDescribing | kRun, kBoard, &Values::board},
    {"--no-tcg-protocol", nullptr, "boot without EFI_TCG_PROTOCOL (interface unavailable)", kDescribing, kBoard, nullptr,
     &Values::no_tcg_protocol},
    {"--tpm-disabled", nullptr, "the TPM's permanent flags say disabled (TPM refused)", kDescribing, kBoard, nullptr,
     &Values::tpm_disabled},
    {"--tpm-deactivated", nullptr, "the TCG protocol reports the TPM deactivated", kDescribing, kBoard, nullptr,
     &Values::tpm_deactivated},
    {"--tpm-silent", nullptr, "the TPM takes commands and never answers", kDescribing, kBoard, nullptr, &Values::tpm_silent},
    {"--cpus", "N", "number of processors, 1 to 64 (default 2)", kDescribing, kBoard, &Values::cpus},
    {"--no-lock", nullptr, "no End-of-DXE and no ReadyToLock", kDescribing, kBoard, nullptr, &Values::no_lock},
    {"--smi-value", "N", "the software-SMI value the dispatcher assigns, 0 to 255", kDescribing, kBoard, &Values::smi_value},
    {"--tpm-state", "DIR", "keep the TPM's permanent state in this folder across runs", kBooting, kBoard,
     &Values::tpm_state},
    {"--print", nullptr, "write the board in the board file's schema: the default one, or --board FILE with the flags",
     kBoardCommand, "", nullptr, &Values::print},
    {"--pcr", "N", "PCR to extend, 0 to 23 (default 8)", kMeasure, "", &Values::pcr},
    {"--event-type", "TYPE", "event type: a name such as EV_IPL (any case) or a number (default EV_IPL)", kMeasure, "",
     &Values::event_type},
    {"--al", "N", "AL (not part of the request)", kCall, "", &Values::al},
    {"--ebx", "HEX", "EBX", kCall, "", &Values::ebx},
    {"--ecx", "HEX", "ECX (AH 7: default the length of --data)", kCall, "", &Values::ecx},
    {"--edx", "HEX", "EDX (AH 7: the PCR)", kCall, "", &Values::edx},
    {"--esi", "HEX", "ESI (default: the output block; AH 7: the informative value, default 0)", kCall, "", &Values::esi},
    {"--edi", "HEX", "EDI (default: the input block; AH 7: the data)", kCall, "", &Values::edi},
    {"--in", "FILE|HEX", "input block: a file or hex bytes, placed at the input address", kCall, "", &Values::in},
    {"--data", "FILE|HEX", "data: a file or hex bytes, placed at the data address", kCall, "", &Values::data},
    {"--out-size", "N", "bytes of output block shown (default 1028)", kCall, "", &Values::out_size},
    {"--expect-pcrs", "FILE", "PCR values the replay must give, in tpm2_pcrread's layout (a bank line such as "
     "'sha1:', then lines '0 : 0x...'); exit 1 on a mismatch", kLog, "", &Values::expect_pcrs},
};

// The short names of the options most used.
const struct {
  // Fail() looks for "-j" in the raw arguments by itself, so a different short name for --json has
  // to be changed there as well.
  const char *name, *short_name;
} kShortNames[] = {{"--json", "-j"}, {"--quiet", "-q"}, {"--full", "-f"}, {"--log-out", "-o"},
                   {"--board", "-b"}, {"--pcr", "-p"},   {"--event-type", "-t"}};

// Builds the comma-separated form that CLI11 splits into names, for example "-j,--json"; an option
// without a short name is returned as it is.
std::string NamesOf(const Option &o) {
  for (const auto &s : kShortNames)
    if (std::strcmp(s.name, o.name) == 0) return std::string(s.short_name) + "," + o.name;
  return o.name;
}

// What the program was built from, and the libraries it runs with.
std::string VersionText() {
  // libtpms packs its version as major, minor and micro, one byte each from bit 16 down: 0x000906
  // prints as 0.9.6.
  const uint32_t libtpms = TPMLIB_GetVersion();
  // TCG_SIM_COMMIT is joined to its neighbours by the compiler, so it must be a string literal.
  // Program and commit have to stay on the first line, since Main() cuts the text at the first
  // newline for the manual page.
  return std::string(kVersion) + " (commit " TCG_SIM_COMMIT ")\nlibtpms " + std::to_string(libtpms >> 16 & 0xFF) + "." +
         std::to_string(libtpms >> 8 & 0xFF) + "." + std::to_string(libtpms & 0xFF) + "\n" +
         OpenSSL_version(OPENSSL_VERSION);
}

// Whether the console takes UTF-8, from the locale (LC_ALL, LC_CTYPE, LANG).
bool Utf8Console() {
  // The empty name loads the locale from the environment, which nl_langinfo needs to report its
  // character set. A null result means that locale cannot be set, and the answer is then no.
  const char *set = std::setlocale(LC_CTYPE, "");
  const bool utf8 = set != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  // Going back to "C" keeps the user's locale from affecting character handling in the rest of the
  // run.
  std::setlocale(LC_CTYPE, "C");
  return utf8;
}

// How the JSON error document of a failure names its command.
struct FailureContext {
  // Kept outside Main() because Fail() reads it after the exception has unwound Main()'s locals.
  // The initial "main" holds until Main() knows better.
  std::string command = "main";
  // No value means parsing did not finish, and Fail() then searches the arguments itself.
  std::optional<bool> json;  // known once the options are parsed
} failure;

// The main job has no command word, so it falls to the program's name. Callers that fill the JSON
// "command" key test for kMain first and write "main" instead.
const char *CommandName(unsigned command) {
  switch (command) {
    case kMeasure: return "measure";
    case kCall: return "call";
    case kLog: return "log";
    case kRun: return "run";
    case kBoardCommand: return "board";
    default: return "tcg-sim";
  }
}

// Every option goes on the program and on every command, hidden where it
// does not apply, so that it may stand before the command or after it and
// Main() can refuse by name one given to a command that does not take it.
void AddOptions(CLI::App &app, unsigned command, Values &values) {
  for (const Option &o : kOptions) {
    // CLI11 stores into these fields by reference, so values must outlive the parse. TakeLast
    // stops CLI11 from rejecting a repeated value itself; Main() counts the repeats and refuses
    // them with its own message.
    CLI::Option *added = o.flag != nullptr ? app.add_flag(NamesOf(o), values.*o.flag, o.help)
                                           : app.add_option(NamesOf(o), values.*o.text, o.help)
                                                 ->type_name(o.value)
                                                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // CLI11 leaves an option with an empty group out of the help but still parses it. So --pcr
    // shows under "Options" for measure and is hidden for call, where Main() can still name it in
    // its refusal.
    added->group((o.commands & command) == 0 ? "" : o.group[0] != '\0' ? o.group : "Options");
  }
}

// The board file first, the flags on top of it.
BoardOptions BoardFrom(const Values &v) {
  // Without --board the start is a default-built BoardOptions, the same base that `board --print`
  // writes out.
  BoardOptions options = v.board.empty() ? BoardOptions{} : ReadBoardFile(v.board);
  if (v.no_tcg_protocol) options.interface = InterfaceAtLoad::NoTcgProtocol;
  options.tpm_disabled = v.tpm_disabled;
  options.capability.TPMDeactivatedFlag = v.tpm_deactivated ? 1 : 0;
  if (v.tpm_silent) options.tpm = TpmKind::NeverAnswers;
  // End-of-DXE and ReadyToLock are switched off together; without the flag both keep the values
  // they already have.
  if (v.no_lock) options.end_of_dxe = options.ready_to_lock = false;
  // The last two arguments are the highest and lowest values accepted, 64 and 1. An empty text
  // skips the line, so a processor count from the board file stands.
  if (!v.cpus.empty()) options.board.cpus = static_cast<unsigned>(ParseNumber(v.cpus, "--cpus", 64, 1));
  if (!v.smi_value.empty()) options.smi_value = static_cast<uint32_t>(ParseNumber(v.smi_value, "--smi-value", 0xFF));
  options.tpm_state_dir = v.tpm_state;
  return options;
}

// A file if one of that name exists ("-": standard input), else hex bytes.
std::vector<uint8_t> FileOrHex(const std::string &value, const std::string &what, uint64_t limit) {
  struct stat info {};
  // The file test comes first, so a value such as "1600" is read as a file when one of that name
  // is in the current folder and as two hex bytes otherwise.
  if (value == "-" || stat(value.c_str(), &info) == 0) return ReadFile(value, limit, "the block");
  try {
    return ParseHex(value, what);
  } catch (const InputError &) {
    // Replaces the hex parser's message, because the user may just as well have mistyped a file
    // name.
    throw InputError(what + ": \"" + value + "\" is neither a file nor hex bytes");
  }
}

// Names are tried before numbers, and only text starting with a digit goes to the number parser.
// Anything else gets the list of names, which helps more with a misspelt name than a complaint
// about a bad number.
uint32_t EventType(const std::string &text) {
  if (auto named = EventTypeFromName(text)) return *named;
  // The cast is needed because isdigit is undefined for negative values, which a plain char above
  // 127 may have.
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])))
    return static_cast<uint32_t>(ParseNumber(text, "--event-type", 0xFFFFFFFF));
  throw InputError("--event-type: \"" + text + "\" is not an event type; give a number or one of " + EventTypeNames());
}

// The command to name in hints: "tcg-sim" when that is on the PATH, else the program as it was started.
std::string ProgramCommand(const char *argv0) {
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // Each turn takes one entry of PATH. For "/usr/bin:/bin" (13 characters) start is 0, then 9,
  // then 14, which ends the loop; the last entry has no colon, so its end is the string's length.
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = dirs.substr(start, end - start);
    // Empty entries are skipped, since joining one with the name would test "/tcg-sim" in the root
    // folder.
    if (!dir.empty() && access((dir + "/tcg-sim").c_str(), X_OK) == 0) return "tcg-sim";
    start = end + 1;
  }
  return argv0;
}

// Edits (insertions, deletions, substitutions) that turn one word into the other.
size_t Distance(const std::string &a, const std::string &b) {
  // A single row of the edit-distance table, overwritten once for each letter of a. After round i,
  // row[j] is the distance between the first i letters of a and the first j of b; at the start it
  // is j, the letters to insert into an empty word.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's row[j - 1], which the loop has already overwritten by the time it
    // is needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of dropping a letter of a, inserting one of b, or pairing the two, which is
      // free when they are equal. "mesure" to "measure" comes to 1, the inserted "a".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "unknown command "mesure"; did you mean "measure"?", or the list of commands.
std::string UnknownCommand(const std::string &word, const CLI::App &app) {
  std::string commands, nearest;
  size_t best = 3;  // two edits at most, or the start of a command's name
  // The filter that accepts everything is needed: without one, CLI11 returns just the subcommands
  // that were parsed.
  for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
    // A word that begins a command's name scores 0, so "me" suggests measure although it is five
    // edits away.
    const size_t d = sub->get_name().rfind(word, 0) == 0 ? 0 : Distance(word, sub->get_name());
    // The strict comparison keeps the first registered command on a tie and leaves nearest empty
    // when none is within two edits.
    if (d < best) {
      best = d;
      nearest = sub->get_name();
    }
  }
  if (!nearest.empty()) return "unknown command \"" + word + "\"; did you mean \"" + nearest + "\"? (see tcg-sim --help)";
  return "unknown command \"" + word + "\" (the commands: " + commands + "; see tcg-sim --help)";
}

// Builds the command line, parses it, answers the requests that need no command, checks the
// options against the chosen command, then hands over to one Run function and returns its exit
// status. Bad input leaves as an exception that Run() turns into a message and a status.
int Main(int argc, char **argv) {
  CLI::App app{"Boots the simulated board with the legacy TCG SMM driver and its TPM 1.2, measures through the "
               "legacy interface, verifies PCRs against the event log, decodes logs and runs QA scenarios.\n"
               "With no command: the main job, a small boot chain measured through every measuring function and "
               "verified. Options may stand before or after the command.",
               "tcg-sim"};
  app.set_version_flag("-v,--version", VersionText());
  // None or one: no command at all selects the main job.
  app.require_subcommand(0, 1);
  Values values;
  values.log_out = kDefaultBootLog;
  AddOptions(app, kMain, values);
  app.footer("Examples:\n  tcg-sim                        the main job\n  tcg-sim --no-lock --cpus 4\n"
             "  tcg-sim measure --pcr 4 mbr.bin --log-out boot.log\n  tcg-sim log boot.log\n"
             "Run 'tcg-sim help COMMAND' (or 'tcg-sim COMMAND --help') for each command.\n");
  // For the build: the manual page and the bash completion, from this same command line.
  bool manual_page = false, bash_completion = false;
  // The empty group keeps these two flags out of the help. They are answered right after parsing,
  // before any board is described.
  app.add_flag("--manual-page", manual_page)->group("");
  app.add_flag("--bash-completion", bash_completion)->group("");

  MeasureOptions measure;
  CLI::App *measure_cmd = app.add_subcommand(
      "measure", "Measure files with HashLogExtendEvent as a legacy caller, then check every PCR the log touches");
  measure_cmd->add_option("FILE", measure.files, "files to measure")->required()->type_name("FILE");
  AddOptions(*measure_cmd, kMeasure, values);
  measure_cmd->footer("Example:\n  tcg-sim measure --pcr 4 --event-type EV_IPL mbr.bin stage2.bin --log-out boot.log\n");

  std::string ah;
  CLI::App *call_cmd = app.add_subcommand("call", "Make one legacy call with the registers and blocks given");
  call_cmd->add_option("AH", ah, "function number, 0 to 255: 0 StatusCheck, 1 HashLogExtendEvent, 2 PassThroughToTPM, "
                                 "3 ShutdownPreBootInterface, 4 HashLogEvent, 5 HashAll, 7 CompactHashLogExtendEvent, "
                                 "8 MemoryOverwriteRequest")
      ->required()
      ->type_name("N");
  AddOptions(*call_cmd, kCall, values);
  call_cmd->footer("Blocks: input at ARENA, output at ARENA+0x10000, data at ARENA+0x20000, where ARENA is\n"
                   "0x12000000 (reserved memory) after the lock and 0x00100000 with --no-lock.\n"
                   "Example (TPM_PCRRead of PCR 0 through PassThroughToTPM):\n"
                   "  tcg-sim call 2 --in '1600 0000 2200 0000 00c1 0000 000e 0000 0015 0000 0000'\n");

  std::string log_file;
  CLI::App *log_cmd = app.add_subcommand(
      "log", "Decode an event log (TCG 1.2, or crypto-agile from TPM 2.0 firmware) and replay every bank's PCRs");
  log_cmd->add_option("FILE", log_file, "the log: exact, or a whole log area padded with 0xFF; - for standard input")
      ->required()
      ->type_name("FILE");
  AddOptions(*log_cmd, kLog, values);
  log_cmd->footer("Example:\n  tcg-sim log boot.log --json\n  cat boot.log | tcg-sim log -\n"
                  "  tcg-sim log boot.log --expect-pcrs pcrs.txt    (pcrs.txt as tpm2_pcrread prints it)\n");

  std::vector<std::string> scenarios;
  CLI::App *run_cmd = app.add_subcommand("run", "Run QA scenarios: a board, steps and expectations in JSON");
  run_cmd->add_option("SCENARIO", scenarios, "scenario files")->required()->type_name("FILE");
  AddOptions(*run_cmd, kRun, values);
  run_cmd->footer("Every scenario is checked before the first one runs.\n"
                  "Example:\n  tcg-sim run examples/*.json --json\nThe format is described in the README.\n");

  CLI::App *board_cmd = app.add_subcommand("board", "Show the board: --print writes it in the board file's schema");
  AddOptions(*board_cmd, kBoardCommand, values);
  board_cmd->footer("Example:\n  tcg-sim board --print > my-board.json && tcg-sim --board my-board.json\n");

  std::string help_about;
  // This command gets no AddOptions(). It has to return before the option checks below, because
  // they look up every option on the parsed command and CLI11 throws for a name it does not know.
  CLI::App *help_cmd = app.add_subcommand("help", "Show the help of the program or of one command");
  help_cmd->add_option("COMMAND", help_about, "the command")->type_name("COMMAND");
  help_cmd->footer("Example:\n  tcg-sim help measure\n");

  // Meaningful only once parsing has begun. It also serves the error handler, where the command
  // met before the error already counts as parsed. "help" comes out as kMain, so it is handled
  // before the result is used.
  const auto command_of = [&]() -> unsigned {
    return measure_cmd->parsed() ? kMeasure
           : call_cmd->parsed()  ? kCall
           : log_cmd->parsed()   ? kLog
           : run_cmd->parsed()   ? kRun
           : board_cmd->parsed() ? kBoardCommand
                                 : kMain;
  };
  try {
    // CLI11 reports --help and --version by throwing, and those types derive from ParseError.
    // Their handlers must therefore stand before the general one, or a request for help would end
    // as an input error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    failure.command = command_of() == kMain ? "main" : CommandName(command_of());
    const std::vector<std::string> extras = app.remaining();
    // With no command recognised, a leftover first word without a dash is taken for a mistyped
    // command: `tcg-sim mesure` gets the suggestion "measure". Other mistakes keep CLI11's own
    // message.
    if (command_of() == kMain && !extras.empty() && extras[0].rfind('-', 0) != 0)
      throw InputError(UnknownCommand(extras[0], app));
    throw InputError(std::string(e.what()) + " (see tcg-sim --help)");
  }
  if (manual_page) {
    const std::string version = VersionText();
    std::fputs(ManualPage(app, version.substr(0, version.find('\n'))).c_str(), stdout);
    return kExitOk;
  }
  if (bash_completion) {
    std::fputs(BashCompletion(app).c_str(), stdout);
    return kExitOk;
  }
  if (help_cmd->parsed()) {
    if (help_about.empty()) {
      // The formatter is called directly because app.help() passes on to the parsed subcommand,
      // which here would show the help of "help" itself.
      std::fputs(app.get_formatter()->make_help(&app, "tcg-sim", CLI::AppFormatMode::Normal).c_str(), stdout);
      return kExitOk;
    }
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
      if (sub->get_name() == help_about && sub != help_cmd) {
        std::fputs(sub->help("tcg-sim").c_str(), stdout);
        return kExitOk;
      }
    throw InputError(UnknownCommand(help_about, app));
  }

  const unsigned command = command_of();
  failure.command = command == kMain ? "main" : CommandName(command);
  // Set before the checks that follow, so that their errors already name the right command and
  // come as JSON when asked for.
  failure.json = values.json;
  // Adds the uses before the command to those after it: `--pcr 4 measure --pcr 8 x` counts 2 and
  // is refused, although each side holds just one.
  const auto count = [&](const char *name) {
    size_t given = app.count(name);
    for (const CLI::App *sub : app.get_subcommands()) given += sub->count(name);
    return given;
  };
  for (const Option &o : kOptions) {
    const size_t given = count(o.name);
    // One rule wherever an option stands: a value is given once; a flag given again changes nothing.
    if (o.flag == nullptr && given > 1)
      throw InputError(std::string(o.name) + " is given " + std::to_string(given) + " times; give it once");
    // For example --pcr has mask 2 and log is 8; 2 & 8 is 0, so giving --pcr to log stops here by
    // name instead of being silently ignored.
    if ((o.commands & command) == 0 && given != 0) {
      const std::string name = command == kMain ? "tcg-sim" : std::string("tcg-sim ") + CommandName(command);
      throw InputError(std::string(o.name) + " is not an option of " + name + " (see " + name + " --help)");
    }
  }
  // The table check has already limited --no-log-out to the main job, so this conflict can arise
  // only there.
  if (values.no_log_out && count("--log-out") != 0) throw InputError("--no-log-out and --log-out: give one of them");
  // Standard input can be read once.
  std::vector<std::string> inputs = {values.in, values.data, values.board, values.expect_pcrs, log_file};
  // Every place that may name an input goes into one list, including files not given, whose empty
  // names do no harm. A new option that reads a file belongs here too; --log-out does not, as its
  // "-" means standard output.
  inputs.insert(inputs.end(), measure.files.begin(), measure.files.end());
  inputs.insert(inputs.end(), scenarios.begin(), scenarios.end());
  if (std::count(inputs.begin(), inputs.end(), "-") > 1)
    throw InputError("-: standard input can be read once, and it is named more than once");
  // The log goes where it was asked to: the main job's default file, or none.
  const std::string log_out = count("--log-out") != 0                  ? values.log_out
                              : command == kMain && !values.no_log_out ? kDefaultBootLog
                                                                       : "";
  // Must come before any command prints, or report text would mix with the binary log on standard
  // output.
  if (log_out == "-") SendReportToStandardError();
  OutputOptions output{values.json, values.quiet, values.full, ProgramCommand(argv[0]), Utf8Console()};

  // Only the chosen command's values are turned into numbers, and its own are checked before
  // BoardFrom() is called.
  switch (command) {
    case kMeasure:
      measure.pcr = static_cast<uint32_t>(ParseNumber(values.pcr, "--pcr", kPcrCount - 1));
      measure.event_type = EventType(values.event_type);
      measure.log_out = log_out;
      return RunMeasure(BoardFrom(values), measure, output);
    case kCall: {
      CallOptions call;
      call.ah = static_cast<uint8_t>(ParseNumber(ah, "AH", 0xFF));
      // Keeps "not given" apart from zero: `--esi 0` passes 0, while leaving it out passes no
      // value, so the default named in the help can apply.
      auto reg = [](const std::string &text, const char *name) -> std::optional<uint32_t> {
        if (text.empty()) return std::nullopt;
        return static_cast<uint32_t>(ParseNumber(text, name, 0xFFFFFFFF));
      };
      if (!values.al.empty()) call.eax_low = static_cast<uint32_t>(ParseNumber(values.al, "--al", 0xFF));
      call.ebx = reg(values.ebx, "--ebx");
      call.ecx = reg(values.ecx, "--ecx");
      call.edx = reg(values.edx, "--edx");
      call.esi = reg(values.esi, "--esi");
      call.edi = reg(values.edi, "--edi");
      if (!values.in.empty()) {
        // The limit for a file is the gap between the input and output blocks, 0x10000 bytes in
        // the layout the help describes; a longer block would run into the output.
        call.input = FileOrHex(values.in, "--in", kCallOutputOffset - kCallInputOffset);
        // Tells a block that was given from one left out, which the bytes alone cannot do when the
        // file is empty.
        call.has_input = true;
      }
      if (!values.data.empty()) {
        call.data = FileOrHex(values.data, "--data", kCallDataMax);
        call.has_data = true;
      }
      // The highest size is the distance from the output block to the data block, so the bytes
      // shown stop before the data.
      if (!values.out_size.empty())
        call.output_size =
            static_cast<uint32_t>(ParseNumber(values.out_size, "--out-size", kCallDataOffset - kCallOutputOffset));
      call.log_out = log_out;
      return RunCall(BoardFrom(values), call, output);
    }
    case kLog:
      return RunLog(log_file, values.expect_pcrs, output);
    case kRun:
      // The board goes on as a path and not as finished options, because each scenario's own board
      // keys apply on top of the file.
      return RunScenarios(scenarios, values.json, values.board);
    case kBoardCommand:
      if (!values.print) throw InputError("board: say what to do with it (--print)");
      std::fputs(PrintBoard(BoardFrom(values)).c_str(), stdout);
      return kExitOk;
    default:
      // The main job. log_out is empty here after --no-log-out, and otherwise the default name or
      // the one given.
      return RunBootChain(BoardFrom(values), log_out, output);
  }
}

// With --json an error is a JSON document on stdout too, with the same exit
// status, naming the command that failed.
int Fail(int argc, char **argv, const std::string &message, int status) {
  // The plain message goes to standard error with --json too, so standard output carries nothing
  // but the document.
  std::fprintf(stderr, "tcg-sim: %s\n", message.c_str());
  bool json_output = false;
  if (failure.json) {
    json_output = *failure.json;
  } else {  // the options could not be parsed: --json as the user typed it
    for (int i = 1; i < argc; ++i)
      json_output = json_output || std::strcmp(argv[i], "--json") == 0 || std::strcmp(argv[i], "-j") == 0;
  }
  if (json_output) {
    json document = Document(failure.command);
    // The nested braces of pairs become an object: {"error": {"message": ..., "exit_code": ...}},
    // beside the keys Document() has set.
    document["error"] = {{"message", message}, {"exit_code", status}};
    // Pushes out what stdio still holds, so that it stays ahead of the document whichever stream
    // that is written through.
    std::fflush(stdout);
    PrintJson(document);
  }
  return status;
}

// Handlers are tried in order, so CheckError stands first to keep its own status, kExitFailed, for
// a check that did not hold. Other standard exceptions, wrong input among them, end with
// kExitBadInput.
int Run(int argc, char **argv) {
  try {
    return Main(argc, argv);
  } catch (const CheckError &e) {
    return Fail(argc, argv, e.what(), kExitFailed);
  } catch (const std::exception &e) {
    return Fail(argc, argv, e.what(), kExitBadInput);
  }
}

// What went to standard output must have reached it: a full disk or a closed
// pipe is an error, as a file that cannot be written is.
int CloseStandardOutput(int status) {
  // The C++ stream is emptied first, so that a failure to write its last bytes still shows up in
  // the checks on stdout below.
  std::cout.flush();
  // Read before fclose(), after which the stream may not be touched. It catches an earlier failed
  // write even when the close itself succeeds.
  const bool failed = std::ferror(stdout) != 0;
  // Cleared so that the message gives a reason only if closing sets one; after an earlier failure
  // with a clean close it prints none.
  errno = 0;
  if (std::fclose(stdout) != 0 || failed) {
    std::fprintf(stderr, "tcg-sim: standard output: cannot be written%s%s\n", errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    // Replaces the command's own status, so a run that passed still fails when its report did not
    // arrive.
    return kExitBadInput;
  }
  return status;
}

}  // namespace

// Closing comes last, once Run() has printed any error document, since nothing can be written to
// standard output afterwards.
int main(int argc, char **argv) { return CloseStandardOutput(Run(argc, argv)); }
