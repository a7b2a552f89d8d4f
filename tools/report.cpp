#include "tools/report.h"

#include <cstdio>

#include "firmware/tcg_service_state.h"
#include "tools/decode.h"
#include "tools/format.h"

namespace tcgsim {

namespace {

constexpr uint8_t kConsoleValid = 0x80;
constexpr uint8_t kConsoleLegacyUart = 0x02;
constexpr uint8_t kConsoleMmioUart = 0x10;

json RecordJson(const LogRecord &record, uint64_t base) {
  json out = {{"offset", record.offset},
              {"address", Address(base + record.offset)},
              {"pcr", record.pcr},
              {"type", EventTypeName(record.event_type)},
              {"type_value", Hex32(record.event_type)},
              {"digest", Hex(Bytes(record.digest))},
              {"size", record.data.size()}};
  if (IsText(record.data))
    out["text"] = Text(record.data);
  else if (IsUtf16Text(record.data))
    out["text"] = Utf16Text(record.data);
  else
    out["hex"] = Hex(record.data);
  return out;
}

std::string InterfaceState() {
  if (TcgServiceState.TcgAvailable == 0) return "unavailable (no TCG protocol)";
  if ((TcgServiceState.InterfaceShutdown & INTERFACE_SHUTDOWN_BIT) != 0) return "shut down (TPM refused)";
  return "open";
}

// Cuts to exactly the width with the dots counted in: 61 bytes at width 60 become 57 and "...".
// The width must be at least 3, or the subtraction wraps.
std::string Shorten(const std::string &text, size_t width) {
  if (text.size() <= width) return text;
  return text.substr(0, width - 3) + "...";
}

std::string DataColumn(const json &record) {
  if (record.contains("text")) return "\"" + Shorten(record["text"].get<std::string>(), 40) + "\"";
  return Shorten(record["hex"].get<std::string>(), 42);
}

}  // namespace

// Must be called before further calls to the driver if "pre_boot_events" is to hold just the
// boot's records, because the area is decoded as it is now. The records come from the log's bytes,
// while bytes_used and last_event come from the driver's own bookkeeping, so the two can be
// compared.
json BootJson(Board &board) {
  const ConsoleSettings console = board.console();
  // The whole area is read, free part included; decoding ends at the 0xFFFFFFFF PCR index where
  // the free space starts.
  const DecodedLog events = DecodeLog(board.machine().memory.Bytes(board.log_area().base(), board.log_area().size()));
  json records = json::array();
  for (const LogRecord &record : events.records) records.push_back(RecordJson(record, board.log_area().base()));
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
  json out = {{"function", FunctionName(call.ah)},
              {"ah", call.ah},
              {"before", RegistersJson(call.before)},
              {"after", RegistersJson(call.after)},
              {"return_code", DecodeReturnCode(call.after.eax).name},
              {"meaning", DecodeReturnCode(call.after.eax).meaning},
              {"ok", call.ok()}};
  if (!call.what.empty()) out["what"] = call.what;
  json labels_before = json::object(), labels_after = json::object();
  for (const RegisterLabel &label : RegisterLabels(call.ah, false, call.before))
    if (!label.meaning.empty()) labels_before[label.name] = label.meaning;
  for (const RegisterLabel &label : RegisterLabels(call.ah, true, call.after))
    if (!label.meaning.empty()) labels_after[label.name] = label.meaning;
  out["before_meaning"] = labels_before;
  out["after_meaning"] = labels_after;
  if (!call.output.empty()) {
    out["output_address"] = Address(call.output_address);
    out["output"] = DecodeOutput(call.ah, call.after, call.output);
    size_t shown = call.output.size();
    if (call.output.size() >= 2 && (call.ah == 1 || call.ah == 2 || call.ah == 4))
      shown = std::min<size_t>(shown, std::max<size_t>(4, call.output[0] | size_t{call.output[1]} << 8));
    out["output_bytes"] = Hex(std::vector<uint8_t>(call.output.begin(), call.output.begin() + static_cast<long>(shown)));
  }
  return out;
}

json LogJson(const DecodedLog &log, uint64_t size, uint64_t base) {
  json records = json::array();
  for (const LogRecord &record : log.records) records.push_back(RecordJson(record, base));
  json pcrs = json::object();
  for (const auto &[pcr, value] : ReplayPcrs(log.records)) pcrs[std::to_string(pcr)] = Hex(Bytes(value));
  json out = {{"size", size},
              {"bytes_used", log.bytes_used},
              {"format", log.end_marker ? "log area padded with 0xFF" : "exact"},
              {"events", records},
              {"replayed_pcrs", pcrs}};
  if (log.damage) out["damage"] = {{"offset", log.damage->offset}, {"reason", log.damage->reason}};
  return out;
}

json VerifyJson(Caller &caller, const DecodedLog &log) {
  json pcrs = json::array();
  bool agree = !log.damage.has_value();
  for (const auto &[pcr, replayed] : ReplayPcrs(log.records)) {
    std::string error;
    const std::optional<Digest> tpm = caller.ReadPcr(pcr, &error);
    json entry = {{"pcr", pcr}, {"replayed", Hex(Bytes(replayed))}};
    if (tpm) {
      entry["tpm"] = Hex(Bytes(*tpm));
      entry["agree"] = *tpm == replayed;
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

void PrintRecords(const json &records) {
  if (records.empty()) {
    std::printf("    (no events)\n");
    return;
  }
  std::printf("    %-10s %3s  %-26s %-40s %s\n", "address", "PCR", "type", "SHA-1 digest", "data");
  for (const json &r : records) {
    std::printf("    %-10s %3u  %-26s %-40s %s\n", r["address"].get<std::string>().c_str(), r["pcr"].get<unsigned>(),
                r["type"].get<std::string>().c_str(), r["digest"].get<std::string>().c_str(), DataColumn(r).c_str());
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
  // Flags 0x92 set both UART bits, and the two names are joined with " and "; with neither bit the
  // list stays empty and its comma is dropped below.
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
                call["after"]["eax"].get<std::string>().c_str(), call["return_code"].get<std::string>().c_str());
    if (!call["ok"].get<bool>()) std::printf("  %-44s        %s\n", "", call["meaning"].get<std::string>().c_str());
    return;
  }
  std::printf("%s (AH=%u)\n", call["function"].get<std::string>().c_str(), call["ah"].get<unsigned>());
  std::printf("  %-4s %-10s %-54s %-10s %s\n", "reg", "before", "", "after", "");
  for (const char *reg : {"eax", "ebx", "ecx", "edx", "esi", "edi"}) {
    std::string upper = reg;
    for (char &c : upper) c = static_cast<char>(std::toupper(c));
    const std::string in = call["before_meaning"].value(upper, "");
    const std::string out = call["after_meaning"].value(upper, "");
    std::printf("  %-4s %-10s %-54s %-10s %s\n", upper.c_str(), call["before"][reg].get<std::string>().c_str(),
                Shorten(in, 54).c_str(), call["after"][reg].get<std::string>().c_str(), out.c_str());
  }
  if (!call.contains("output")) return;
  std::printf("  output at %s:\n", call["output_address"].get<std::string>().c_str());
  const std::vector<uint8_t> bytes = ParseHex(call["output_bytes"].get<std::string>(), "output");
  for (const std::string &line : HexDump(bytes, ParseNumber(call["output_address"].get<std::string>(), "address")))
    std::printf("    %s\n", line.c_str());
  for (const auto &[field, value] : call["output"].items()) {
    if (value.is_object()) {
      std::printf("    %-14s\n", field.c_str());
      for (const auto &[inner, v] : value.items())
        std::printf("      %-14s %s\n", inner.c_str(), v.is_string() ? v.get<std::string>().c_str() : v.dump().c_str());
    } else {
      std::printf("    %-14s %s\n", field.c_str(), value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
  }
}

void PrintLog(const json &log) {
  std::printf("TCG 1.2 event log: %llu bytes, %s, %llu bytes of records, %zu events\n",
              log["size"].get<unsigned long long>(), log["format"].get<std::string>().c_str(),
              log["bytes_used"].get<unsigned long long>(), log["events"].size());
  std::printf("  %-8s %3s  %-26s %-40s %s\n", "offset", "PCR", "type", "SHA-1 digest", "data");
  for (const json &r : log["events"]) {
    char offset[16];
    std::snprintf(offset, sizeof(offset), "%llu", r["offset"].get<unsigned long long>());
    std::printf("  %-8s %3u  %-26s %-40s %s\n", offset, r["pcr"].get<unsigned>(), r["type"].get<std::string>().c_str(),
                r["digest"].get<std::string>().c_str(), DataColumn(r).c_str());
  }
  std::printf("replayed SHA-1 PCRs:\n");
  for (const auto &[pcr, value] : log["replayed_pcrs"].items())
    std::printf("  PCR %2s  %s\n", pcr.c_str(), value.get<std::string>().c_str());
  if (log.contains("damage"))
    std::printf("damaged at offset %llu: %s\n", log["damage"]["offset"].get<unsigned long long>(),
                log["damage"]["reason"].get<std::string>().c_str());
}

void PrintVerify(const json &verify) {
  std::printf("  %-4s %-40s %-40s %s\n", "PCR", "TPM (TPM_PCRRead via PassThroughToTPM)", "replayed from the log", "");
  for (const json &p : verify["pcrs"]) {
    // VerifyJson gives each entry either "tpm" or "error", so one of the two is there to print.
    const std::string tpm = p.contains("tpm") ? p["tpm"].get<std::string>() : "(" + p["error"].get<std::string>() + ")";
    std::printf("  %-4u %-40s %-40s %s\n", p["pcr"].get<unsigned>(), tpm.c_str(),
                p["replayed"].get<std::string>().c_str(), p["agree"].get<bool>() ? "agree" : "MISMATCH");
  }
}

void PrintJson(const json &document) { std::printf("%s\n", document.dump(2).c_str()); }

}  // namespace tcgsim
