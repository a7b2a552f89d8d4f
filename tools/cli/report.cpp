/*
 * Turns board state, calls and decoded logs into JSON, and prints the text output from that same
 * JSON. The Print functions never see the structs: PrintBoot reads what BootJson built, PrintCall
 * what CallJson built, and so on, so a key renamed in a builder must be renamed in its printer.
 * Keys that may be absent are tested with contains() first, because operator[] on a const json
 * needs the key to exist. RecordJson gives events one form for both the boot and the log output.
 * BootJson also reads the driver's global TcgServiceState, so it describes the moment it is
 * called.
 */
#include "tools/cli/report.h"

#include <cstdio>

#include "firmware/tcg_service_state.h"
#include "tools/calls/decode.h"
#include "tools/log/event_data.h"
#include "tools/common/format.h"

namespace tcgsim {

namespace {

// Bits of the console flags byte, each tested on its own: 0x82 reads as valid with a legacy UART,
// 0x92 as valid with both UARTs.
constexpr uint8_t kConsoleValid = 0x80;
constexpr uint8_t kConsoleLegacyUart = 0x02;
constexpr uint8_t kConsoleMmioUart = 0x10;

// The "address" key exists only when a base is given. PrintRecords reads it for every record, so
// its records must be built with one; PrintLog uses the offset instead.
json RecordJson(const LogRecord &record, std::optional<uint64_t> base) {
  json digests = json::array();
  for (const BankDigest &d : record.digests) digests.push_back({{"algorithm", AlgorithmName(d.algorithm)}, {"digest", Hex(d.bytes)}});
  json out = {{"offset", record.offset}};
  if (base) out["address"] = Address(*base + record.offset);
  out.update({{"pcr", record.pcr},
              {"event_type", EventTypeName(record.event_type)},
              {"event_type_value", Hex32(record.event_type)},
              {"digests", digests},
              {"data_size", record.data.size()},
              {"data", Hex(record.data)}});
  // At most one reading as text is stored, with plain text tried before UTF-16. The raw bytes stay
  // in "data" either way.
  if (IsText(record.data))
    out["text"] = Text(record.data);
  else if (IsUtf16Text(record.data))
    out["text"] = Utf16Text(record.data);
  // A null result leaves the key out, and the printers take its absence to mean that there is
  // nothing decoded to show.
  if (json decoded = DecodeEventData(record.event_type, record.data); !decoded.is_null()) out["decoded"] = decoded;
  return out;
}

// A missing protocol is tested first, so it is reported even when the shutdown bit is set as well.
std::string InterfaceState() {
  if (TcgServiceState.TcgAvailable == 0) return "unavailable (no TCG protocol)";
  if ((TcgServiceState.InterfaceShutdown & INTERFACE_SHUTDOWN_BIT) != 0) return "shut down (TPM refused)";
  return "open";
}

// The cast to unsigned char matters, because std::tolower is undefined for a negative char.
// CallJson uses the result as a key, which PrintCall looks up in lower case.
std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The dots count towards the width: a text of 50 at width 42 keeps its first 39 and gains three
// dots. The width must be at least 3, or the unsigned subtraction wraps.
std::string Shorten(const std::string &text, size_t width) {
  if (text.size() <= width) return text;
  return text.substr(0, width - 3) + "...";
}

// Takes the most readable form on hand: the decoded summary, then the text, then the hex. The
// quotes come on top of the 40, so quoted text fills at most 42, the same as hex.
std::string DataColumn(const json &record) {
  if (record.contains("decoded")) return Shorten(record["decoded"]["summary"].get<std::string>(), 60);
  if (record.contains("text")) return "\"" + Shorten(record["text"].get<std::string>(), 40) + "\"";
  return Shorten(record["data"].get<std::string>(), 42);
}

// The SHA-1 digest when the record has one, else its first bank's.
std::string DigestColumn(const json &record) {
  for (const json &d : record["digests"])
    if (d["algorithm"] == "sha1") return d["digest"];
  // A record without digests gives an empty column rather than an access to a missing element.
  return record["digests"].empty() ? "" : record["digests"][0]["digest"].get<std::string>();
}

}  // namespace

json Document(const std::string &command) { return {{"schema_version", kSchemaVersion}, {"command", command}}; }

json BootJson(Board &board) {
  const ConsoleSettings console = board.console();
  // The whole area is handed over, unused tail included, so finding the end of the records is left
  // to DecodeLog. The "bytes_used" below is the driver's own count and not the decoder's.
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
  // Both sides start as empty objects, not null, because PrintCall calls value() on them and that
  // throws on anything but an object.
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
  if (!call.output.empty()) {
    // For these three functions the first two output bytes are taken as a little-endian length,
    // and only that much is shown: 0C 01 gives 0x010C, or 268 bytes. A length below 4 still shows
    // 4, and one beyond the buffer is cut to its size. DecodeOutput gets the whole buffer
    // regardless.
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

json LogJson(const DecodedLog &log, uint64_t size, std::optional<uint64_t> base) {
  json records = json::array();
  for (const LogRecord &record : log.records) records.push_back(RecordJson(record, base));
  json algorithms = json::array();
  // The id is written as two bytes, high byte first, so id 4 becomes 0x0004.
  for (const Algorithm &a : log.algorithms)
    algorithms.push_back({{"algorithm", AlgorithmName(a.id)},
                          {"algorithm_id", "0x" + Hex({static_cast<uint8_t>(a.id >> 8), static_cast<uint8_t>(a.id)})},
                          {"digest_size", a.digest_size}});
  json banks = json::array();
  // The PCR values are computed from the log's own digests, one set for each algorithm; no TPM is
  // read here.
  for (const auto &[algorithm, pcrs] : ReplayBanks(log)) {
    json values = json::array();
    for (const auto &[pcr, value] : pcrs) values.push_back({{"pcr", pcr}, {"value", Hex(value)}});
    banks.push_back({{"algorithm", AlgorithmName(algorithm)}, {"pcrs", values}});
  }
  json out = {{"format", log.format == LogFormat::CryptoAgile ? "crypto_agile" : "tcg_1.2"},
              {"size", size},
              {"bytes_used", log.bytes_used},
              {"padded", log.end_marker},
              {"algorithms", algorithms}};
  // "header" and "damage" are present only when the log has them, so a reader must test for the
  // key.
  if (log.header) {
    const AgileLogHeader &id = *log.header;
    out["header"] = {{"platform_class", id.platform_class},
                      {"spec_version", std::to_string(id.version_major) + "." + std::to_string(id.version_minor)},
                      {"errata", id.errata},
                      {"uintn_size", id.uintn_size},
                      {"vendor_info", Hex(id.vendor_info)}};
  }
  out["events"] = records;
  out["banks"] = banks;
  if (log.damage) out["damage"] = {{"offset", log.damage->offset}, {"reason", log.damage->reason}};
  return out;
}

// Sets the SHA-1 replay of the log against the values the TPM returns, for the PCRs in that replay
// only. The overall result starts as false for a damaged log, whatever the PCRs say.
json VerifyJson(Caller &caller, const DecodedLog &log) {
  json pcrs = json::array();
  bool agree = !log.damage.has_value();
  const std::map<uint16_t, PcrValues> banks = ReplayBanks(log);
  const auto sha1 = banks.find(kAlgSha1);
  if (sha1 != banks.end()) {
    for (const auto &[pcr, replayed] : sha1->second) {
      std::string error;
      // A failed read does not stop the loop: the entry carries the error instead of a "tpm" value
      // and counts as a disagreement.
      const std::optional<Digest> tpm = caller.ReadPcr(pcr, &error);
      json entry = {{"pcr", pcr}, {"replayed", Hex(replayed)}};
      if (tpm) {
        entry["tpm"] = Hex(Bytes(*tpm));
        entry["agree"] = Bytes(*tpm) == replayed;
      } else {
        entry["error"] = error;
        entry["agree"] = false;
      }
      // One mismatch makes the overall result false for good, but the remaining PCRs are still
      // read and listed.
      agree = agree && entry["agree"].get<bool>();
      pcrs.push_back(entry);
    }
  }
  // With nothing compared, the loop could not have found a mismatch, so a log without SHA-1 values
  // would otherwise pass.
  if (pcrs.empty()) agree = false;
  return {{"pcrs", pcrs}, {"agree", agree}};
}

// The lines a record shows below its row: its other banks, and with --full its whole data.
void PrintRecordDetails(const json &r, const char *indent, const PrintOptions &options) {
  for (const json &d : r["digests"]) {
    // Compared by value, since DigestColumn returns just the digest. The one already in the
    // record's row is not printed again.
    if (d["digest"] != DigestColumn(r))
      std::printf("%s%-6s %s\n", indent, d["algorithm"].get<std::string>().c_str(), d["digest"].get<std::string>().c_str());
  }
  if (!options.full) return;
  if (r.contains("decoded")) {
    for (const auto &[field, value] : r["decoded"].items()) {
      // The summary is already in the row's data column, though perhaps shortened.
      if (field == "summary") continue;
      std::printf("%s%s: %s\n", indent, field.c_str(), value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
  }
  // The bytes are recovered from the JSON hex, as the record itself is not at hand. Skipping six
  // characters drops the front of the address column, so each dump line must have at least that
  // many.
  const std::vector<uint8_t> data = ParseHex(r["data"].get<std::string>(), "data");
  for (const std::string &line : HexDump(data, 0)) std::printf("%s%s\n", indent, line.c_str() + 6);  // offsets, not addresses
}

// Expects records that carry an "address", as those from BootJson do.
void PrintRecords(const json &records, const PrintOptions &options) {
  if (records.empty()) {
    std::printf("    (no events)\n");
    return;
  }
  std::printf("    %-10s %3s  %-32s %-40s %s\n", "address", "PCR", "type", "SHA-1 digest", "data");
  for (const json &r : records) {
    std::printf("    %-10s %3u  %-32s %-40s %s\n", r["address"].get<std::string>().c_str(), r["pcr"].get<unsigned>(),
                r["event_type"].get<std::string>().c_str(), DigestColumn(r).c_str(), DataColumn(r).c_str());
    // The indent lines the other digests up with the digest column: the row puts 4+10+1+3+2+32+1 =
    // 53 characters before it, and 46 plus a six-wide algorithm name and a space is also 53.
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
  // Joins the names so that both UARTs read "legacy UART at 0x3F8 and chipset MMIO UART". The
  // comma before them is added only when there is at least one, so flags of 0x80 print just
  // "valid".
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
  // The short form is one line, titled with "what" when the call has it, plus a second line with
  // the meaning of the return code when the call failed.
  if (!registers_in_full) {
    std::printf("  %-44s AH=%u  EAX %s %s\n", title.c_str(), call["ah"].get<unsigned>(),
                call["return_code"]["value"].get<std::string>().c_str(), call["return_code"]["name"].get<std::string>().c_str());
    if (!call["ok"].get<bool>())
      std::printf("  %-44s        %s\n", "", call["return_code"]["meaning"].get<std::string>().c_str());
    return;
  }
  std::printf("%s (AH=%u)\n", call["function"].get<std::string>().c_str(), call["ah"].get<unsigned>());
  std::printf("  %-4s %-10s %-54s %-10s %s\n", "reg", "before", "", "after", "");
  // A fixed list keeps the registers in this order, where walking a sorted JSON object would put
  // EDI before EDX.
  for (const char *reg : {"eax", "ebx", "ecx", "edx", "esi", "edi"}) {
    std::string upper = reg;
    for (char &c : upper) c = static_cast<char>(std::toupper(c));
    // A register without a meaning has no key, so value() supplies an empty string. Only this text
    // is shortened, because another column follows it; the "after" meaning ends the line and may
    // run on.
    const std::string in = call["register_meanings"]["before"].value(reg, "");
    const std::string out = call["register_meanings"]["after"].value(reg, "");
    std::printf("  %-4s %-10s %-54s %-10s %s\n", upper.c_str(), call["registers"]["before"][reg].get<std::string>().c_str(),
                Shorten(in, 54).c_str(), call["registers"]["after"][reg].get<std::string>().c_str(), out.c_str());
  }
  // CallJson leaves "output" out when the call returned no bytes.
  if (!call.contains("output")) return;
  const json &output = call["output"];
  std::printf("  output at %s:\n", output["address"].get<std::string>().c_str());
  const std::vector<uint8_t> bytes = ParseHex(output["bytes"].get<std::string>(), "output");
  // The address goes back from text to a number so that the dump shows where the bytes lie in
  // memory.
  for (const std::string &line : HexDump(bytes, ParseNumber(output["address"].get<std::string>(), "address")))
    std::printf("    %s\n", line.c_str());
  // Objects are opened one level deep, and anything nested further is printed as JSON. Strings are
  // taken with get() because dump() would put quotes around them.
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

void PrintLog(const json &log, const PrintOptions &options) {
  std::string banks;
  for (const json &a : log["algorithms"]) banks += (banks.empty() ? "" : ", ") + a["algorithm"].get<std::string>();
  const bool agile = log["format"] == "crypto_agile";
  std::printf("%s event log (%s): %llu bytes%s, %llu bytes of records, %zu events\n",
              agile ? "Crypto-agile (TPM 2.0)" : "TCG 1.2", banks.c_str(), log["size"].get<unsigned long long>(),
              log["padded"].get<bool>() ? ", a log area padded with 0xFF" : "",
              log["bytes_used"].get<unsigned long long>(), log["events"].size());
  std::printf("  %-8s %3s  %-32s %-40s %s\n", "offset", "PCR", "type",
              agile ? "digest (SHA-1, or the first bank)" : "SHA-1 digest", "data");
  for (const json &r : log["events"]) {
    // The number is made into text first so that it can be left-aligned under its heading.
    // snprintf cuts it at 15 digits rather than overrun the buffer.
    char offset[16];
    std::snprintf(offset, sizeof(offset), "%llu", r["offset"].get<unsigned long long>());
    std::printf("  %-8s %3u  %-32s %-40s %s\n", offset, r["pcr"].get<unsigned>(), r["event_type"].get<std::string>().c_str(),
                DigestColumn(r).c_str(), DataColumn(r).c_str());
    // Here 2+8+1+3+2+32+1 = 49 characters come before the digest column, which 42 plus the name
    // field and its space match.
    PrintRecordDetails(r, std::string(42, ' ').c_str(), options);
  }
  // In tpm2_pcrread's layout, which --expect-pcrs reads back.
  if (!log["banks"].empty()) std::printf("replayed PCRs:\n");
  for (const json &bank : log["banks"]) {
    std::printf("  %s:\n", bank["algorithm"].get<std::string>().c_str());
    for (const json &p : bank["pcrs"]) {
      // Only the digits are put in upper case; the 0x comes from the format string and stays
      // lower.
      std::string value = p["value"].get<std::string>();
      for (char &c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // The PCR number is padded to two places before the colon, giving "0 : 0x..." and "10:
      // 0x...".
      std::printf("    %-2u: 0x%s\n", p["pcr"].get<unsigned>(), value.c_str());
    }
  }
  if (log.contains("damage"))
    std::printf("damaged at offset %llu: %s\n", log["damage"]["offset"].get<unsigned long long>(),
                log["damage"]["reason"].get<std::string>().c_str());
}

void PrintVerify(const json &verify) {
  std::printf("  %-4s %-40s %-40s %s\n", "PCR", "TPM (TPM_PCRRead via PassThroughToTPM)", "replayed from the log", "");
  for (const json &p : verify["pcrs"]) {
    // A PCR that could not be read shows its error in parentheses, and its row ends in MISMATCH
    // because VerifyJson set "agree" to false.
    const std::string tpm = p.contains("tpm") ? p["tpm"].get<std::string>() : "(" + p["error"].get<std::string>() + ")";
    std::printf("  %-4u %-40s %-40s %s\n", p["pcr"].get<unsigned>(), tpm.c_str(),
                p["replayed"].get<std::string>().c_str(), p["agree"].get<bool>() ? "agree" : "MISMATCH");
  }
}

// dump() throws on a string that is not valid UTF-8, so text stored in a document must be UTF-8
// already.
void PrintJson(const json &document) { std::printf("%s\n", document.dump(2).c_str()); }

}  // namespace tcgsim
