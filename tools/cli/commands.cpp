/*
 * Carries out the tool's commands: measuring files, running a small built-in boot chain, raising a
 * single call with chosen registers, and decoding a log file. The commands that use a board set it
 * up from options, go through Caller, and gather everything in one JSON report. Text output is
 * printed largely from that same report, so both forms show the same values. Measuring and the
 * boot chain end by replaying the log against the TPM's PCRs, a single call instead compares
 * snapshots from before and after it, and the log command needs no board.
 */
#include "tools/cli/commands.h"

#include <cstdio>
#include <sstream>

#include "tools/calls/decode.h"
#include "tools/common/format.h"
#include "tools/calls/legacy_calls.h"
#include "tools/cli/report.h"
#include "firmware/tcg_service_state.h"
#include "tools/log/event_data.h"

namespace tcgsim {

namespace {

// 16 MiB, the most RunLog reads from a log file.
constexpr uint64_t kLogFileLimit = 16 << 20;

std::vector<uint8_t> TextBytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The small boot chain of the main job: what a legacy boot path measures.
struct BootChain {
  std::vector<uint8_t> boot_sector;
  std::vector<uint8_t> loader;
  std::vector<uint8_t> loader_config;
};

// Builds the same bytes in each run, so the digests of the chain can be compared between runs.
BootChain BuiltInChain() {
  BootChain chain;
  chain.boot_sector.assign(512, 0);
  const std::string banner = "tcg-sim boot sector";
  // The banner starts at offset 3, leaving the first bytes of the sector zero; the last two bytes
  // carry the usual 55 AA boot signature.
  std::copy(banner.begin(), banner.end(), chain.boot_sector.begin() + 3);
  chain.boot_sector[510] = 0x55;
  chain.boot_sector[511] = 0xAA;
  chain.loader.resize(24 * 1024);
  // i * 31 alone repeats every 256 bytes as a byte value; mixing in i >> 8 makes the pages differ.
  // Byte 0 is 0x00, while byte 256 is 0x00 ^ 0x01 = 0x01.
  for (size_t i = 0; i < chain.loader.size(); ++i) chain.loader[i] = static_cast<uint8_t>((i * 31) ^ (i >> 8));
  chain.loader_config = TextBytes("timeout=5\ndefault=legacy\nkernel=/boot/vmlinuz root=/dev/sda1\n");
  return chain;
}

// Writes the log when asked, but never an empty one over a file the user has:
// a boot whose interface is closed has no log to give.
void WriteLog(const std::string &log_out, const std::vector<uint8_t> &bytes, json &report) {
  // Leaves at most one key in the report: log_out after a write, log_not_written when the log was
  // empty, and neither when no file was asked for. PrintLogOut picks its text by these keys.
  if (log_out.empty()) return;
  if (bytes.empty()) {
    report["log_not_written"] = log_out + ": not written, there is no event log to write";
    return;
  }
  WriteFile(log_out, bytes);
  report["log_out"] = log_out;
}

// The log as the caller finds it, decoded; writes it when asked.
DecodedLog CollectLog(Caller &caller, const std::string &log_out, json &report) {
  uint64_t lasa = 0;
  // The log is read by a StatusCheck call of its own, so this must run after the calls whose
  // records it should hold. That extra call is not entered in the report's calls.
  const std::vector<uint8_t> bytes = caller.ReadLog(&lasa);
  DecodedLog log = DecodeLog(bytes);
  report["log"] = LogJson(log, bytes.size(), lasa);
  report["log"]["lasa"] = Address(lasa);
  WriteLog(log_out, bytes, report);
  return log;
}

// Common end of RunMeasure and RunBootChain. The text form has been printed by the time this runs;
// the JSON form waits until here, because the verdict is the last key to be added.
int Finish(Board &board, json &report, bool ok, bool json_output) {
  board.SaveTpmState();
  report["verdict"] = ok ? "pass" : "fail";
  if (json_output) PrintJson(report);
  return ok ? kExitOk : kExitFailed;
}

// A path as a shell word, quoted when it needs to be.
std::string ShellWord(const std::string &text) {
  if (!text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./+=:,@") ==
                           std::string::npos)
    return text;
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it'\''s'. An empty text becomes '' and so
  // remains a word.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Where the written log went, and how to decode it.
void PrintLogOut(const json &report, const OutputOptions &output) {
  if (report.contains("log_not_written")) std::printf("%s\n", report["log_not_written"].get<std::string>().c_str());
  if (!report.contains("log_out")) return;
  const std::string file = report["log_out"].get<std::string>();
  // Needs report["log"]["size"] whenever log_out is set; CollectLog fills it, and RunCall does so
  // itself.
  const unsigned long long size = report["log"]["size"].get<unsigned long long>();
  if (file == "-")
    std::printf("The event log (%llu bytes, TCG 1.2 format) went to standard output\n", size);
  else
    std::printf("The event log (%llu bytes, TCG 1.2 format) is in %s; decode it with: %s log %s\n", size, file.c_str(),
                ShellWord(output.program).c_str(), ShellWord(file).c_str());
}

void PrintVerdict(const json &report, bool ok, const std::string &what, const OutputOptions &output) {
  std::printf("\nVerdict: %s %s %s\n", ok ? "PASS" : "FAIL", output.utf8 ? "\u2014" : "-", what.c_str());
  PrintLogOut(report, output);
}

// Counts the PCRs that agree, not just whether all do, giving for example "2 of 3 PCRs agree with
// the replayed log; 1 calls failed". The part about calls is left out when none failed.
std::string VerdictText(const json &verify, size_t failed_calls) {
  const size_t pcrs = verify["pcrs"].size();
  size_t agreeing = 0;
  for (const json &p : verify["pcrs"]) agreeing += p["agree"].get<bool>() ? 1 : 0;
  std::string text = std::to_string(agreeing) + " of " + std::to_string(pcrs) + " PCRs agree with the replayed log";
  if (failed_calls != 0) text += "; " + std::to_string(failed_calls) + " calls failed";
  return text;
}

}  // namespace

// Measures the files in the order given, one HashLogExtendEvent each, with the file name as event
// data. A failed call does not stop the others, but it makes the verdict fail even when the log
// and the PCRs agree.
int RunMeasure(const BoardOptions &board_options, const MeasureOptions &options, const OutputOptions &output) {
  const bool json_output = output.json;
  if (options.files.empty()) throw InputError("measure: name at least one file to measure");
  Board board(board_options);
  Caller caller(board);
  // Read every file first: a missing or too large one stops before any call.
  std::vector<std::vector<uint8_t>> contents;
  // The limit is the whole free arena for each file by itself. Files that fit singly may still be
  // too much together, since the blocks of earlier calls stay in place; Reserve then throws at the
  // call that no longer fits.
  for (const std::string &file : options.files) contents.push_back(ReadFile(file, caller.room(), std::string("the caller's memory, ") + board.caller_arena().kind));
  json report = Document("measure");
  report["boot"] = BootJson(board);
  report["calls"] = json::array();
  if (!json_output) {
    if (!output.quiet) PrintBoot(report["boot"]);
    std::printf("%sMeasuring into PCR %u as %s, blocks in %s at %s:\n", output.quiet ? "" : "\n", options.pcr,
                EventTypeName(options.event_type).c_str(), board.caller_arena().kind,
                Address(board.caller_arena().base).c_str());
  }
  size_t failed = 0;
  for (size_t i = 0; i < options.files.size(); ++i) {
    CallResult call = caller.HashLogExtendEvent(options.pcr, options.event_type, contents[i], TextBytes(options.files[i]));
    call.what = "HashLogExtendEvent " + options.files[i];
    const json entry = CallJson(call);
    if (!call.ok()) ++failed;
    if (!json_output) {
      PrintCall(entry, false);
      // The digest is looked up only for a call that succeeded, as an error header carries none.
      if (call.ok()) std::printf("  %-44s        SHA-1 %s\n", "", entry["output"]["fields"]["hash_value"].get<std::string>().c_str());
    }
    report["calls"].push_back(entry);
  }
  // Collected before verification, because VerifyJson checks the PCRs against this log.
  const DecodedLog log = CollectLog(caller, options.log_out, report);
  report["verify"] = VerifyJson(caller, log);
  // Both conditions are needed: a refused call may leave log and PCRs in agreement, simply because
  // it changed neither.
  const bool ok = failed == 0 && report["verify"]["agree"].get<bool>();
  if (!json_output) {
    std::printf("\nPCRs the log touches, read back from the TPM:\n");
    PrintVerify(report["verify"]);
    PrintVerdict(report, ok, VerdictText(report["verify"], failed), output);
  }
  return Finish(board, report, ok, json_output);
}

// Measures the built-in chain by three routes: HashLogExtendEvent for the boot sector,
// CompactHashLogExtendEvent for the loader, and separate hash, extend and log calls for the
// configuration. The same check as in RunMeasure then shows whether the log accounts for the PCRs.
int RunBootChain(const BoardOptions &board_options, const std::string &log_out, const OutputOptions &output) {
  const bool json_output = output.json;
  Board board(board_options);
  Caller caller(board);
  const BootChain chain = BuiltInChain();
  json report = Document("main");
  report["boot"] = BootJson(board);
  report["calls"] = json::array();
  if (!json_output) {
    if (!output.quiet) PrintBoot(report["boot"]);
    std::printf("%sA legacy boot path measures its chain, through every measuring function:\n", output.quiet ? "" : "\n");
  }
  size_t failed = 0;
  // Names, counts, prints and stores a call in one step, then returns it, so that a later step can
  // use its output or registers.
  auto record = [&](CallResult call, const std::string &what) {
    call.what = what;
    if (!call.ok()) ++failed;
    const json entry = CallJson(call);
    if (!json_output) PrintCall(entry, false);
    report["calls"].push_back(entry);
    return call;
  };
  record(caller.HashLogExtendEvent(4, 0x0D, chain.boot_sector, TextBytes("boot sector")),
         "HashLogExtendEvent: boot sector -> PCR 4");
  record(caller.CompactHashLogExtendEvent(8, chain.loader, 0x44414F4C),  // "LOAD"
         "CompactHashLogExtendEvent: loader -> PCR 8");
  // HashLogEvent logs without extending: a caller hashes, extends, then logs.
  const CallResult hashed = record(caller.HashAll(chain.loader_config), "HashAll: loader configuration");
  Digest config_digest{};
  // If hashing failed, the digest stays all zeros and the next two calls still run with it. The
  // failed call has been counted by then, so the verdict is a fail either way.
  if (hashed.ok()) std::copy(hashed.output.begin(), hashed.output.begin() + 20, config_digest.begin());
  // The extend and the log entry must use the same digest and PCR: the replay extends PCR 9 with
  // what the record holds, and any difference would show up as a mismatch.
  record(caller.Extend(9, config_digest), "PassThroughToTPM: TPM_Extend PCR 9");
  record(caller.HashLogEvent(9, 0x0D, config_digest, TextBytes("loader configuration")),
         "HashLogEvent: loader configuration -> PCR 9");
  const CallResult status = record(caller.StatusCheck(), "StatusCheck");
  if (!json_output && status.ok()) {
    // Must keep the order of RegisterLabels, since both lists are read with the same index.
    static const char *const kRegisters[] = {"eax", "ebx", "ecx", "edx", "esi", "edi"};
    const std::vector<RegisterLabel> labels = RegisterLabels(0, true, status.after);
    // Starts at 1 to pass over EAX, the return code.
    for (size_t i = 1; i < labels.size(); ++i)
      std::printf("  %-44s        %s %s  %s\n", "", labels[i].name,
                  Hex32(RegisterValue(status.after, kRegisters[i])).c_str(), labels[i].meaning.c_str());
  }
  const DecodedLog log = CollectLog(caller, log_out, report);
  report["verify"] = VerifyJson(caller, log);
  const bool ok = failed == 0 && report["verify"]["agree"].get<bool>();
  if (!json_output) {
    std::printf("\nThe event log now (%llu bytes):\n", static_cast<unsigned long long>(log.bytes_used));
    PrintRecords(report["log"]["events"], {output.full});
    std::printf("\nPCRs the log touches, read back from the TPM:\n");
    PrintVerify(report["verify"]);
    PrintVerdict(report, ok, VerdictText(report["verify"], failed), output);
  }
  return Finish(board, report, ok, json_output);
}

namespace {

// What a call changed beside its registers and output block: the log
// records it appended, the PCRs it changed and the variables it wrote.
struct SideEffects {
  std::vector<uint8_t> log_area;
  std::optional<Digest> pcrs[kPcrCount];
  size_t variable_calls = 0;
};

// Takes a snapshot for RunCall, once before the call and once after. The log area is copied whole,
// because the log may grow within it, while for variables the number of writes so far is enough:
// the board's list keeps the details.
SideEffects Observe(Board &board) {
  SideEffects seen;
  seen.log_area = board.machine().memory.Bytes(board.log_area().base(), board.log_area().size());
  for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr) seen.pcrs[pcr] = board.ReadPcrDirect(pcr);
  seen.variable_calls = board.firmware().smm_variable().set_calls().size();
  return seen;
}

// Compares two snapshots by position. With 3 records before and 5 after, records 3 and 4 are the
// appended ones; variable writes are picked from the list in the same way, from the earlier count
// onwards. If the later log holds no more records than the earlier one, nothing is listed.
json SideEffectsJson(Board &board, const SideEffects &before, const SideEffects &after) {
  const DecodedLog old_log = DecodeLog(before.log_area);
  const json log = LogJson(DecodeLog(after.log_area), after.log_area.size(), board.log_area().base());
  json appended = json::array();
  for (size_t i = old_log.records.size(); i < log["events"].size(); ++i) appended.push_back(log["events"][i]);
  json pcrs = json::array();
  for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr)
    if (before.pcrs[pcr] && after.pcrs[pcr] && *before.pcrs[pcr] != *after.pcrs[pcr])
      pcrs.push_back({{"pcr", pcr}, {"before", Hex(Bytes(*before.pcrs[pcr]))}, {"after", Hex(Bytes(*after.pcrs[pcr]))}});
  json writes = json::array();
  const auto &calls = board.firmware().smm_variable().set_calls();
  for (size_t i = before.variable_calls; i < calls.size(); ++i) {
    const sim::SetVariableCall &call = calls[i];
    writes.push_back({{"name", Utf8(call.name)},
                      {"guid", call.guid ? GuidText(reinterpret_cast<const uint8_t *>(&*call.guid)) : "(null)"},
                      {"attributes", Hex32(call.attributes)},
                      {"data", Hex(call.data)},
                      {"status", Hex32(static_cast<uint32_t>(call.status))}});
  }
  return {{"log_appended", appended}, {"pcrs_changed", pcrs}, {"variable_writes", writes},
          {"pcrs_read", before.pcrs[0].has_value()}};
}

// Gets the bytes and the address back from the report's hex text. The dump is numbered from the
// block's address in the caller's memory, not from 0, so its lines can be matched with the
// register values.
void PrintBlock(const char *what, const json &block) {
  const std::vector<uint8_t> bytes = ParseHex(block["bytes"].get<std::string>(), what);
  std::printf("  %s at %s, %zu bytes:\n", what, block["address"].get<std::string>().c_str(), bytes.size());
  for (const std::string &line : HexDump(bytes, ParseNumber(block["address"].get<std::string>(), "address")))
    std::printf("    %s\n", line.c_str());
}

void PrintSideEffects(const json &effects) {
  std::printf("\nRecords appended to the event log:\n");
  PrintRecords(effects["log_appended"]);
  // This must be asked first: without readable PCRs the list of changes is empty too, and "none"
  // would be wrong.
  if (!effects["pcrs_read"].get<bool>()) {
    std::printf("PCRs changed: not known, the board has no real TPM\n");
  } else if (effects["pcrs_changed"].empty()) {
    std::printf("PCRs changed (read from the TPM itself): none\n");
  } else {
    std::printf("PCRs changed (read from the TPM itself):\n");
    for (const json &p : effects["pcrs_changed"])
      std::printf("  PCR %2u  %s -> %s\n", p["pcr"].get<unsigned>(), p["before"].get<std::string>().c_str(),
                  p["after"].get<std::string>().c_str());
  }
  if (effects["variable_writes"].empty()) {
    std::printf("Variable writes (SetVariable): none\n");
    return;
  }
  std::printf("Variable writes (SetVariable):\n");
  for (const json &w : effects["variable_writes"])
    std::printf("  %s %s attributes %s data %s: status %s\n", w["name"].get<std::string>().c_str(),
                w["guid"].get<std::string>().c_str(), w["attributes"].get<std::string>().c_str(),
                w["data"].get<std::string>().c_str(), w["status"].get<std::string>().c_str());
}

}  // namespace

// Raises one call with registers the user may set one by one, including values no wrapper in
// Caller would produce. Input, output and data lie at fixed offsets in the arena instead of being
// reserved, so their addresses are the same for a given arena and can be used in the options. The
// exit code follows EAX alone.
int RunCall(const BoardOptions &board_options, const CallOptions &options, const OutputOptions &output) {
  Board board(board_options);
  const CallerArena arena = board.caller_arena();
  const uint64_t input_at = arena.base + kCallInputOffset;
  const uint64_t output_at = arena.base + kCallOutputOffset;
  const uint64_t data_at = arena.base + kCallDataOffset;
  // The input block lies below the output block, so a longer input would run into it.
  if (options.input.size() > kCallOutputOffset - kCallInputOffset)
    throw InputError("--in: " + std::to_string(options.input.size()) + " bytes is more than the " +
                     std::to_string(kCallOutputOffset - kCallInputOffset) + " bytes an input block may take");
  if (options.data.size() > kCallDataMax)
    throw InputError("--data: " + std::to_string(options.data.size()) + " bytes is more than the " +
                     std::to_string(kCallDataMax) + " bytes of room for data");
  if (options.has_input) board.caller().WriteBlock(input_at, options.input);
  if (options.has_data) board.caller().WriteBlock(data_at, options.data);
  // Cleared so that bytes the call leaves alone read back as zero. This must come before the call.
  board.machine().memory.Fill(output_at, options.output_size, 0);

  sim::LegacyRegisters in;
  // Only AL is taken from the option; Caller::Call puts in AH.
  in.eax = options.eax_low.value_or(0) & 0xFF;
  in.ebx = options.ebx.value_or(0);
  // Registers without an option get what the function expects. AH 7 takes its parameters in
  // registers, so EDI points at the data, ECX holds its length and ESI, an informative value
  // there, is 0. The other functions get the input block in EDI and the output block in ESI.
  in.edi = options.edi.value_or(options.ah == 7 && options.has_data ? data_at : input_at);
  in.esi = options.esi.value_or(options.ah == 7 ? 0 : output_at);
  in.ecx = options.ecx.value_or(options.ah == 7 ? static_cast<uint32_t>(options.data.size()) : 0);
  in.edx = options.edx.value_or(0);
  Caller caller(board);
  const bool has_output = options.ah == 1 || options.ah == 2 || options.ah == 4 || options.ah == 5;
  // HashAll returns a bare 20-byte digest, whatever output size was asked for.
  const uint64_t output_size = options.ah == 5 ? 20 : options.output_size;
  // ESI may have been set to any address, so it is checked before the tool reads there. If it is
  // not mapped, the call is still raised, but no output is read back.
  const bool output_readable = has_output && board.machine().memory.IsMapped(in.esi, output_size);
  json report = Document("call");
  report["boot"] = BootJson(board);
  report["blocks"] = {{"input", Address(input_at)}, {"output", Address(output_at)}, {"data", Address(data_at)}};
  if (options.has_input) report["input"] = {{"address", Address(input_at)}, {"bytes", Hex(options.input)}};
  if (options.has_data) report["data"] = {{"address", Address(data_at)}, {"bytes", Hex(options.data)}};
  // The snapshots must enclose the call closely: whatever changes between them is reported as its
  // effect.
  const SideEffects before = Observe(board);
  CallResult call = caller.Call(options.ah, in, in.esi, output_readable ? output_size : 0);
  report["call"] = CallJson(call);
  const SideEffects after = Observe(board);
  report["side_effects"] = SideEffectsJson(board, before, after);
  // The log as a reader of the area finds it after the call: the records, without the padding.
  const std::vector<uint8_t> log_bytes(after.log_area.begin(),
                                       after.log_area.begin() + static_cast<long>(DecodeLog(after.log_area).bytes_used));
  // Added for PrintLogOut, which needs the size of the log it names.
  if (!options.log_out.empty()) report["log"] = {{"size", log_bytes.size()}};
  WriteLog(options.log_out, log_bytes, report);
  if (output.json) {
    PrintJson(report);
  } else {
    if (!output.quiet) PrintBoot(report["boot"]);
    std::printf("%sBlocks in %s: input at %s, output at %s, data at %s\n", output.quiet ? "" : "\n", arena.kind,
                Address(input_at).c_str(), Address(output_at).c_str(), Address(data_at).c_str());
    if (report.contains("input")) PrintBlock("input block", report["input"]);
    if (report.contains("data")) PrintBlock("data", report["data"]);
    std::printf("\n");
    PrintCall(report["call"], true);
    PrintSideEffects(report["side_effects"]);
    PrintLogOut(report, output);
  }
  board.SaveTpmState();
  return call.ok() ? kExitOk : kExitFailed;
}

// Reads lines such as "sha1:" and then "0 : 0x...", giving the values by bank and PCR index. Blank
// lines are skipped but counted, so the line numbers in messages match the file. A bank may be
// named again later and goes on where it stopped, but the same PCR twice in one bank is an error,
// as one value would silently replace the other.
std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> ParsePcrListing(const std::string &text,
                                                                                 const std::string &file) {
  std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> banks;
  std::istringstream lines(text);
  std::string bank;
  size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string where = file + ": line " + std::to_string(number);
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r");
    const std::string content = line.substr(start, end - start + 1);
    const size_t colon = content.find(':');
    if (colon == std::string::npos) throw InputError(where + ": \"" + content + "\" is neither \"BANK:\" nor \"PCR : 0xVALUE\"");
    std::string left = content.substr(0, colon), right = content.substr(colon + 1);
    while (!left.empty() && left.back() == ' ') left.pop_back();
    // With nothing after the colon, find_first_not_of gives npos and right stays empty, which
    // marks a bank line. For "0 : 0xA1" left is "0" and right is "0xA1".
    right.erase(0, right.find_first_not_of(' '));
    if (right.empty()) {  // "sha1:"
      bank = left;
      continue;
    }
    if (bank.empty()) throw InputError(where + ": a PCR value before its bank's line (such as \"sha1:\")");
    // The limit is the highest PCR index, so a larger number is refused here and not reported
    // later as a mismatch.
    const uint32_t pcr = static_cast<uint32_t>(ParseNumber(left, where + ": the PCR", kPcrCount - 1));
    if (banks[bank].count(pcr) != 0) throw InputError(where + ": " + bank + " PCR " + left + " is given twice");
    banks[bank][pcr] = ParseHex(right, where + ": the value");
  }
  // A bank enters the map only with its first PCR line, so a file that holds just "sha1:" ends up
  // here too.
  if (banks.empty()) throw InputError(file + ": no PCR values (tpm2_pcrread's layout: \"sha1:\", then \"0 : 0x...\")");
  return banks;
}

namespace {

// The replay against the values a file expects; a PCR the log does not touch
// keeps the value a TPM resets it to: all ones for the dynamic-launch PCRs 17
// to 22, all zeros for the others (PCR 0 of a log without StartupLocality too).
json ExpectedPcrsJson(const DecodedLog &log, const std::string &file) {
  const std::string name = file == "-" ? "standard input" : file;
  const std::vector<uint8_t> bytes = ReadFile(file, 1 << 20);
  const auto expected = ParsePcrListing(std::string(bytes.begin(), bytes.end()), name);
  std::map<std::string, PcrValues> replayed;
  std::map<std::string, size_t> sizes;
  // Sizes are kept for the log's algorithms whether or not a bank was replayed, which lets the
  // error below tell a bank that cannot be replayed from one the log does not have.
  for (const Algorithm &a : log.algorithms) sizes[AlgorithmName(a.id)] = a.digest_size;
  for (const auto &[algorithm, pcrs] : ReplayBanks(log)) replayed[AlgorithmName(algorithm)] = pcrs;
  json pcrs = json::array();
  bool agree = true;
  for (const auto &[bank, values] : expected) {
    for (const auto &[pcr, value] : values) {
      json entry = {{"algorithm", bank}, {"pcr", pcr}, {"expected", Hex(value)}};
      const auto found = replayed.find(bank);
      if (found == replayed.end()) {
        entry["error"] = sizes.count(bank) != 0 ? "the log's " + bank + " bank cannot be replayed" : "the log has no " + bank + " bank";
        entry["agree"] = false;
      } else {
        const auto at = found->second.find(pcr);
        const uint8_t reset = pcr >= 17 && pcr <= 22 ? 0xFF : 0x00;
        // PCR 17 missing from a replayed bank of 20-byte digests is taken as 20 bytes of 0xFF, PCR
        // 16 as 20 zeros.
        const std::vector<uint8_t> got = at != found->second.end() ? at->second : std::vector<uint8_t>(sizes[bank], reset);
        entry["replayed"] = Hex(got);
        // Vectors compare by length as well, so a value cut short in the file is a mismatch.
        entry["agree"] = got == value;
      }
      agree = agree && entry["agree"].get<bool>();
      pcrs.push_back(entry);
    }
  }
  return {{"file", file}, {"agree", agree}, {"pcrs", pcrs}};
}

// Gives the count first, then just the PCRs that disagree, so a full match prints a single line.
void PrintExpectedPcrs(const json &expected) {
  size_t agreeing = 0;
  for (const json &p : expected["pcrs"]) agreeing += p["agree"].get<bool>() ? 1 : 0;
  std::printf("%zu of %zu PCRs in %s agree with the replay\n", agreeing, expected["pcrs"].size(),
              expected["file"].get<std::string>().c_str());
  for (const json &p : expected["pcrs"]) {
    if (p["agree"].get<bool>()) continue;
    const std::string got = p.contains("replayed") ? "the log replays to " + p["replayed"].get<std::string>()
                                                   : p["error"].get<std::string>();
    std::printf("  MISMATCH %s PCR %u: expected %s, %s\n", p["algorithm"].get<std::string>().c_str(),
                p["pcr"].get<unsigned>(), p["expected"].get<std::string>().c_str(), got.c_str());
  }
}

}  // namespace

int RunLog(const std::string &path, const std::string &expect_pcrs, const OutputOptions &output) {
  const std::vector<uint8_t> bytes = ReadFile(path, kLogFileLimit);
  const std::string name = path == "-" ? "standard input" : path;
  // Stopped here with an error of its own, since a log without bytes has no events to report on.
  if (bytes.empty()) throw CheckError(name + ": the log is empty (no bytes, so no events to decode)");
  const DecodedLog log = DecodeLog(bytes);
  json report = Document("log");
  report["file"] = path;
  // Merges the log's keys into the top level of the report, where PrintLog expects them; the other
  // commands keep them under "log".
  report.update(LogJson(log, bytes.size()));
  if (!expect_pcrs.empty()) report["expected_pcrs"] = ExpectedPcrsJson(log, expect_pcrs);
  if (output.json) {
    PrintJson(report);
  } else {
    PrintLog(report, {output.full});
    if (report.contains("expected_pcrs")) PrintExpectedPcrs(report["expected_pcrs"]);
  }
  // Without a file of expected values there is nothing to disagree with, so damage alone decides
  // the exit code. The report is printed before this, so a damaged log still shows what could be
  // decoded.
  const bool expected = !report.contains("expected_pcrs") || report["expected_pcrs"]["agree"].get<bool>();
  return log.damage || !expected ? kExitFailed : kExitOk;
}

}  // namespace tcgsim
