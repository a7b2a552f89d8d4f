#include "tools/cli/report.h"

#include <algorithm>
#include <cstdio>

#include "firmware/tcg_service_state.h"
#include "tools/calls/decode.h"
#include "tools/log/event_data.h"
#include "tools/log/log_report.h"
#include "tools/common/format.h"

namespace tcgsim {

namespace {

constexpr uint8_t kConsoleValid = 0x80;
constexpr uint8_t kConsoleLegacyUart = 0x02;
constexpr uint8_t kConsoleMmioUart = 0x10;

std::string InterfaceState() {
  if (TcgServiceState.TcgAvailable == 0) return "unavailable (no TCG protocol)";
  if ((TcgServiceState.InterfaceShutdown & INTERFACE_SHUTDOWN_BIT) != 0) return "shut down (TPM refused)";
  return "open";
}

std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Shorten(const std::string &text, size_t width) {
  if (text.size() <= width) return text;
  return text.substr(0, width - 3) + "...";
}

std::string DataColumn(const json &record) {
  if (record.contains("decoded")) return EscapeText(Shorten(record["decoded"]["summary"].get<std::string>(), 60));
  if (record.contains("text")) return "\"" + EscapeText(Shorten(record["text"].get<std::string>(), 40)) + "\"";
  return Shorten(record["data"].get<std::string>(), 42);
}

// The SHA-1 digest when the record has one, else its first bank's.
std::string DigestColumn(const json &record) {
  for (const json &d : record["digests"])
    if (d["algorithm"] == "sha1") return d["digest"];
  return record["digests"].empty() ? "" : record["digests"][0]["digest"].get<std::string>();
}

}  // namespace

json Document(const std::string &command) { return {{"schema_version", kSchemaVersion}, {"command", command}}; }

json BootJson(Board &board) {
  const ConsoleSettings console = board.console();
  const DecodedLog events = DecodeLog(board.machine().memory.Bytes(board.log_area().base(), board.log_area().size()));
  const json records = json::parse(RecordsJsonText(events.records, board.log_area().base()));
  const BoardOptions &options = board.options();
  return {
      {"smi_value", Hex8(board.smi_value())},
      {"interface", InterfaceState()},
      {"tpm", board.tpm_description()},
      {"cpus", options.board.cpus},
      {"end_of_dxe", options.end_of_dxe},
      {"ready_to_lock", options.ready_to_lock},
      {"log_area",
       {{"base", Address(board.log_area().base())},
        {"size", board.log_area().size()},
        {"lasa", Address(TcgServiceState.TcpaTable.Lasa)},
        {"bytes_used", TcgServiceState.LogBytesUsed},
        {"last_event", Address(TcgServiceState.LastEventAddress)},
        {"pre_boot_events", records}}},
      {"console",
       {{"flags", Hex8(console.flags)},
        {"valid", (console.flags & kConsoleValid) != 0},
        {"legacy_uart", (console.flags & kConsoleLegacyUart) != 0},
        {"mmio_uart", (console.flags & kConsoleMmioUart) != 0},
        {"baud", console.baud}}},
  };
}

json CallJson(const CallResult &call) {
  json meanings = {{"before", json::object()}, {"after", json::object()}};
  for (const RegisterLabel &label : RegisterLabels(call.ah, false, call.before))
    if (!label.meaning.empty()) meanings["before"][Lower(label.name)] = label.meaning;
  for (const RegisterLabel &label : RegisterLabels(call.ah, true, call.after))
    if (!label.meaning.empty()) meanings["after"][Lower(label.name)] = label.meaning;
  json out = {{"function", FunctionName(call.ah)},
              {"ah", call.ah},
              {"registers", {{"before", RegistersJson(call.before)}, {"after", RegistersJson(call.after)}}},
              {"register_meanings", meanings},
              {"return_code", ReturnCodeJson(call.after.eax)},
              {"ok", call.ok()}};
  if (!call.what.empty()) out["what"] = call.what;
  if (!call.output_unreadable.empty()) {
    out["output"] = {{"address", Address(call.output_address)}, {"unreadable", call.output_unreadable}};
  } else if (!call.output.empty()) {
    size_t shown = call.output.size();
    if (call.output.size() >= 2 && (call.ah == 1 || call.ah == 2 || call.ah == 4))
      shown = std::min<size_t>(shown, std::max<size_t>(4, call.output[0] | size_t{call.output[1]} << 8));
    out["output"] = {
        {"address", Address(call.output_address)},
        {"bytes", Hex(std::vector<uint8_t>(call.output.begin(), call.output.begin() + static_cast<long>(shown)))},
        {"fields", DecodeOutput(call.ah, call.after, call.output)}};
  }
  return out;
}

json LogJson(const std::vector<uint8_t> &bytes, std::optional<uint64_t> base) {
  MemorySource source(bytes);
  LogReader reader(source);
  Output out;
  LogReportOptions options;
  options.json = true;
  options.base = base;
  WriteLogReport(reader, out, options);
  return json::parse(out.text());
}

json VerifyJson(Caller &caller, const DecodedLog &log) {
  json pcrs = json::array();
  bool agree = !log.damage.has_value();
  // Every PCR a record names, extended or not: one that only EV_NO_ACTION
  // records name keeps its start value in the replay, and the TPM shows
  // whether something extended it all the same.
  PcrValues replayed_pcrs;
  if (const std::map<uint16_t, PcrValues> banks = ReplayBanks(log); banks.count(kAlgSha1) != 0)
    replayed_pcrs = banks.at(kAlgSha1);
  if (std::none_of(log.algorithms.begin(), log.algorithms.end(), [](const Algorithm &a) { return a.id == kAlgSha1; }))
    replayed_pcrs.clear();  // a log without a SHA-1 bank says nothing of a TPM 1.2's PCRs
  else
    for (const LogRecord &record : log.records) replayed_pcrs.try_emplace(record.pcr, std::vector<uint8_t>(20, 0));
  for (const auto &[pcr, replayed] : replayed_pcrs) {
    std::string error;
    const std::optional<Digest> tpm = caller.ReadPcr(pcr, &error);
    json entry = {{"pcr", pcr}, {"replayed", Hex(replayed)}};
    if (tpm) {
      entry["tpm"] = Hex(Bytes(*tpm));
      entry["agree"] = Bytes(*tpm) == replayed;
    } else {
      entry["error"] = error;
      entry["agree"] = false;
    }
    agree = agree && entry["agree"].get<bool>();
    pcrs.push_back(entry);
  }
  if (pcrs.empty()) agree = false;
  return {{"pcrs", pcrs}, {"agree", agree}};
}

// The lines a record shows below its row: its other banks, and with --full its whole data.
void PrintRecordDetails(const json &r, const char *indent, const PrintOptions &options) {
  for (const json &d : r["digests"]) {
    if (d["digest"] != DigestColumn(r))
      std::printf("%s%-6s %s\n", indent, d["algorithm"].get<std::string>().c_str(), d["digest"].get<std::string>().c_str());
  }
  if (!options.full) return;
  if (r.contains("decoded")) {
    for (const auto &[field, value] : r["decoded"].items()) {
      if (field == "summary") continue;
      std::printf("%s%s: %s\n", indent, field.c_str(), value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
  }
  const std::vector<uint8_t> data = ParseHex(r["data"].get<std::string>(), "data");
  for (const std::string &line : HexDump(data, 0)) std::printf("%s%s\n", indent, line.c_str() + 6);  // offsets, not addresses
}

void PrintRecords(const json &records, const PrintOptions &options) {
  if (records.empty()) {
    std::printf("    (no events)\n");
    return;
  }
  std::printf("    %-10s %3s  %-32s %-40s %s\n", "address", "PCR", "type", "SHA-1 digest", "data");
  for (const json &r : records) {
    std::printf("    %-10s %3u  %-32s %-40s %s\n", r["address"].get<std::string>().c_str(), r["pcr"].get<unsigned>(),
                r["event_type"].get<std::string>().c_str(), DigestColumn(r).c_str(), DataColumn(r).c_str());
    PrintRecordDetails(r, std::string(46, ' ').c_str(), options);
  }
}

void PrintBoot(const json &boot) {
  const json &area = boot["log_area"];
  const json &console = boot["console"];
  std::printf("Board booted with the legacy TCG SMM driver\n");
  std::printf("  %-22s %s, published through TCG_LEGACY_SW_SMI_PROTOCOL\n", "SMI value",
              boot["smi_value"].get<std::string>().c_str());
  std::printf("  %-22s %s\n", "interface", boot["interface"].get<std::string>().c_str());
  std::printf("  %-22s %s, TIS at 0xFED40000\n", "TPM", boot["tpm"].get<std::string>().c_str());
  std::printf("  %-22s End-of-DXE %s, ReadyToLock %s\n", "lock", boot["end_of_dxe"].get<bool>() ? "yes" : "no",
              boot["ready_to_lock"].get<bool>() ? "yes" : "no");
  std::printf("  %-22s %s, %llu bytes; %llu in use, last event at %s\n", "event log area",
              area["base"].get<std::string>().c_str(), area["size"].get<unsigned long long>(),
              area["bytes_used"].get<unsigned long long>(), area["last_event"].get<std::string>().c_str());
  std::string uarts;
  if (console["legacy_uart"].get<bool>()) uarts += "legacy UART at 0x3F8";
  if (console["mmio_uart"].get<bool>()) uarts += std::string(uarts.empty() ? "" : " and ") + "chipset MMIO UART";
  std::printf("  %-22s flags %s (%s%s), %u baud\n", "console (CMOS 42-46)", console["flags"].get<std::string>().c_str(),
              console["valid"].get<bool>() ? "valid" : "not valid", uarts.empty() ? "" : (", " + uarts).c_str(),
              console["baud"].get<unsigned>());
  std::printf("  pre-boot events in the log:\n");
  PrintRecords(area["pre_boot_events"]);
}

void PrintCall(const json &call, bool registers_in_full) {
  const std::string title = call.contains("what") ? call["what"].get<std::string>() : call["function"].get<std::string>();
  if (!registers_in_full) {
    std::printf("  %-44s AH=%u  EAX %s %s\n", title.c_str(), call["ah"].get<unsigned>(),
                call["return_code"]["value"].get<std::string>().c_str(), call["return_code"]["name"].get<std::string>().c_str());
    if (!call["ok"].get<bool>())
      std::printf("  %-44s        %s\n", "", call["return_code"]["meaning"].get<std::string>().c_str());
    return;
  }
  std::printf("%s (AH=%u)\n", call["function"].get<std::string>().c_str(), call["ah"].get<unsigned>());
  std::printf("  %-4s %-10s %-54s %-10s %s\n", "reg", "before", "", "after", "");
  for (const char *reg : {"eax", "ebx", "ecx", "edx", "esi", "edi"}) {
    std::string upper = reg;
    for (char &c : upper) c = static_cast<char>(std::toupper(c));
    const std::string in = call["register_meanings"]["before"].value(reg, "");
    const std::string out = call["register_meanings"]["after"].value(reg, "");
    std::printf("  %-4s %-10s %-54s %-10s %s\n", upper.c_str(), call["registers"]["before"][reg].get<std::string>().c_str(),
                Shorten(in, 54).c_str(), call["registers"]["after"][reg].get<std::string>().c_str(), out.c_str());
  }
  if (!call.contains("output")) return;
  const json &output = call["output"];
  if (output.contains("unreadable")) {
    std::printf("  output at %s: %s, so the caller cannot read it back\n", output["address"].get<std::string>().c_str(),
                output["unreadable"].get<std::string>().c_str());
    return;
  }
  std::printf("  output at %s:\n", output["address"].get<std::string>().c_str());
  const std::vector<uint8_t> bytes = ParseHex(output["bytes"].get<std::string>(), "output");
  for (const std::string &line : HexDump(bytes, ParseNumber(output["address"].get<std::string>(), "address")))
    std::printf("    %s\n", line.c_str());
  for (const auto &[field, value] : output["fields"].items()) {
    if (value.is_object()) {
      std::printf("    %-14s\n", field.c_str());
      for (const auto &[inner, v] : value.items())
        std::printf("      %-14s %s\n", inner.c_str(), v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str());
    } else {
      std::printf("    %-14s %s\n", field.c_str(), value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
  }
}

void PrintVerify(const json &verify) {
  std::printf("  %-4s %-40s %-40s %s\n", "PCR", "TPM (TPM_PCRRead via PassThroughToTPM)", "replayed from the log", "");
  for (const json &p : verify["pcrs"]) {
    const std::string tpm = p.contains("tpm") ? p["tpm"].get<std::string>() : "(" + p["error"].get<std::string>() + ")";
    std::printf("  %-4u %-40s %-40s %s\n", p["pcr"].get<unsigned>(), tpm.c_str(),
                p["replayed"].get<std::string>().c_str(), p["agree"].get<bool>() ? "agree" : "MISMATCH");
  }
}

void PrintJson(const json &document) { std::printf("%s\n", document.dump(2).c_str()); }

}  // namespace tcgsim
