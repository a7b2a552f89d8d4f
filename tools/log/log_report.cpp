/*
 * Turns the records of a log reader into a table for people or into JSON, one record at a time.
 * Write drives either report class through the same calls: Begin once, Record for each record,
 * then End with the replayed banks and the checks against expected PCRs. On the way each record
 * also goes to a Replayer, so the PCR values can be asked for as soon as the reader is done. Both
 * reports put their text into an Output, which gathers it into large pieces. RecordsJsonText uses
 * the JSON half alone, for records already in memory.
 */
#include "tools/log/log_report.h"

#include <algorithm>
#include <cstring>

#include "tools/common/format.h"
#include "tools/log/event_data.h"

namespace tcgsim {

namespace {

// Appends to what `out` already holds, which lets JsonWriter put the digits right after an opening
// quote. The string grows once and is then filled in place: byte 0xB1 gives 'b' from its high half
// and '1' from its low half.
void HexInto(std::string &out, const uint8_t *bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 2 * size);
  for (size_t i = 0; i < size; ++i) {
    out[at + 2 * i] = kDigits[bytes[i] >> 4];
    out[at + 2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

std::string HexOf(const std::vector<uint8_t> &bytes) {
  std::string out;
  HexInto(out, bytes.data(), bytes.size());
  return out;
}

// An empty list agrees, so a run with no expected PCRs counts as a success.
bool Agree(const std::vector<PcrCheck> &checks) {
  for (const PcrCheck &c : checks)
    if (!c.agree) return false;
  return true;
}

// JSON pretty-printed with two spaces, as the other documents are, written as it goes.
class JsonWriter {
 public:
  explicit JsonWriter(Output &out, size_t depth = 0) : out_(out), depth_(depth) {}
  // Separate has to come first: it counts the new container as an item of its parent, while
  // counts_ still ends with that parent.
  void Open(char bracket) {
    Separate();
    scratch_ = bracket;
    out_ << scratch_;
    counts_.push_back(0);
  }
  // The count is popped before Indent, so the closing bracket is indented like the line that
  // opened the container. An empty container gets no line break and comes out as [] or {}.
  void Close(char bracket) {
    const size_t count = counts_.back();
    counts_.pop_back();
    scratch_.clear();
    if (count != 0) Indent();
    scratch_ += bracket;
    out_ << scratch_;
  }
  // The key goes out unescaped, so it must hold no quote, backslash or control character. Setting
  // after_key_ keeps the value that follows on the same line.
  void Key(std::string_view key) {
    Separate();
    scratch_ = "\"";
    scratch_ += key;
    scratch_ += "\": ";
    out_ << scratch_;
    after_key_ = true;
  }
  // Separate uses scratch_ too, so it must run before the opening quote is stored there; the same
  // holds for Hex.
  void String(std::string_view text) {
    Separate();
    scratch_ = "\"";
    Escape(text);
    scratch_ += '"';
    out_ << scratch_;
  }
  void Hex(const std::vector<uint8_t> &bytes) {
    Separate();
    scratch_ = "\"";
    HexInto(scratch_, bytes.data(), bytes.size());
    scratch_ += '"';
    out_ << scratch_;
  }
  void Number(uint64_t value) {
    Separate();
    out_ << std::to_string(value);
  }
  void Bool(bool value) {
    Separate();
    out_ << (value ? "true" : "false");
  }
  // bool is tested first because it is an integral type as well, and would otherwise print as 1 or
  // 0. Other integers are converted to uint64_t, so they must not be negative.
  template <typename T>
  void Field(std::string_view key, const T &value) {
    Key(key);
    if constexpr (std::is_same_v<T, bool>) Bool(value);
    else if constexpr (std::is_integral_v<T>) Number(value);
    else String(value);
  }

 private:
  // Only prepares the line break in scratch_; the caller adds to it and writes it. With depth_ 0
  // and two containers open it holds a newline and four spaces.
  void Indent() {
    scratch_ = "\n";
    scratch_.append(2 * (depth_ + counts_.size()), ' ');
  }
  // Runs before every key and value. A value after its key needs nothing, as the key was already
  // counted; the outermost value has no container to be counted in; anything else starts a new
  // line as the next item.
  void Separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (counts_.empty()) return;
    Indent();
    // The count is read before it goes up, so the first item sees 0 and gets no comma. The comma
    // goes in front of the newline, at the end of the previous item's line.
    if (counts_.back()++ != 0) scratch_.insert(0, ",");
    out_ << scratch_;
  }
  // JSON's escapes; bytes that are no UTF-8 as U+FFFD.
  void Escape(std::string_view text) {
    // Read as unsigned, so that bytes from 0x80 up do not compare as negative and fall into the
    // control character case.
    const auto *b = reinterpret_cast<const uint8_t *>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
      const uint8_t c = b[i];
      if (c == '"' || c == '\\') {
        scratch_ += '\\';
        scratch_ += static_cast<char>(c);
      } else if (c == '\n') {
        scratch_ += "\\n";
      } else if (c == '\t') {
        scratch_ += "\\t";
      } else if (c == '\r') {
        scratch_ += "\\r";
      } else if (c < 0x20) {
        char escape[8];
        std::snprintf(escape, sizeof(escape), "\\u%04x", c);
        scratch_ += escape;
      } else if (c < 0x80) {
        scratch_ += static_cast<char>(c);
      } else {
        uint32_t code_point = 0;
        const size_t length = Utf8Sequence(b + i, text.size() - i, code_point);
        // Only one byte is replaced and the scan goes on with the next, so two stray bytes in a
        // row give two U+FFFD and a valid character after them is kept.
        if (length == 0) {
          scratch_ += "\xEF\xBF\xBD";  // U+FFFD
        } else {
          scratch_.append(text.substr(i, length));
          // The loop adds the last step itself: a three-byte character at index 5 moves i to 7,
          // and the next round starts at 8.
          i += length - 1;
        }
      }
    }
  }

  Output &out_;
  // Levels of indentation added to each new line, on top of one for each open container.
  size_t depth_;
  std::vector<size_t> counts_;  // the items written in each open container
  // Set between a key and its value; the next Separate clears it.
  bool after_key_ = false;
  // Shared by all the writing methods, so its content lasts only until the next call; keeping it
  // as a member reuses its memory.
  std::string scratch_;
};

// Writes into the object the caller has open, without brackets of its own. A list becomes an array
// with one object for each item, filled by a recursive call, so lists may nest to any depth.
void WriteFields(JsonWriter &json, const std::vector<DataField> &fields) {
  for (const DataField &f : fields) {
    json.Key(f.name);
    if (f.kind == DataField::Kind::Number) {
      json.Number(f.number);
    } else if (f.kind == DataField::Kind::Text) {
      json.String(f.text);
    } else {
      json.Open('[');
      for (const std::vector<DataField> &item : f.items) {
        json.Open('{');
        WriteFields(json, item);
        json.Close('}');
      }
      json.Close(']');
    }
  }
}

std::string AlgorithmList(const std::vector<uint16_t> &ids) {
  std::string text;
  for (uint16_t id : ids) text += (text.empty() ? "" : ", ") + AlgorithmName(id);
  return text;
}

// These strings are part of the JSON output, so changing one changes the document for its readers.
const char *RuleKey(DigestRule rule) {
  switch (rule) {
    case DigestRule::EventData: return "event_data";
    case DigestRule::VariableOrEventData: return "variable_or_event_data";
    case DigestRule::Zeros: return "zeros";
    case DigestRule::None: break;
  }
  return "none";
}

// One record, its fields in the order of the record's structure, then what this program makes of them.
void WriteRecordJson(JsonWriter &json, const LogRecord &record, std::optional<uint64_t> base) {
  json.Open('{');
  json.Field("offset", record.offset);
  // The address is the base plus the record's offset: base 0x1000 and offset 0x20 give 0x1020.
  // Without a base the key is left out.
  if (base) json.Field("address", Address(*base + record.offset));
  json.Field("pcr", record.pcr);
  json.Field("event_type", EventTypeName(record.event_type));
  json.Field("event_type_value", Hex32(record.event_type));
  json.Key("digests");
  json.Open('[');
  for (const BankDigest &d : record.digests) {
    json.Open('{');
    json.Field("algorithm", AlgorithmName(d.algorithm));
    json.Key("digest");
    json.Hex(d.bytes);
    json.Close('}');
  }
  json.Close(']');
  json.Field("data_size", record.data.size());
  json.Key("data");
  json.Hex(record.data);
  // Text and decoded fields are tried independently, so a record may carry both, either or
  // neither.
  if (const std::optional<std::string> text = DataText(record.data)) json.Field("text", *text);
  if (const std::optional<EventData> decoded = DecodeEventData(record.event_type, record.data)) {
    json.Key("decoded");
    json.Open('{');
    json.Field("summary", decoded->summary);
    WriteFields(json, decoded->fields);
    json.Close('}');
  }
  // A type without a digest rule gets no digest_check at all, which keeps "nothing to check" apart
  // from "checked and matching".
  if (const DigestRule rule = DigestRuleOf(record.event_type); rule != DigestRule::None) {
    json.Key("digest_check");
    json.Open('{');
    json.Field("rule", RuleKey(rule));
    json.Field("matches", record.mismatched_banks.empty());
    if (!record.mismatched_banks.empty()) {
      json.Key("mismatched_banks");
      json.Open('[');
      for (uint16_t id : record.mismatched_banks) json.String(AlgorithmName(id));
      json.Close(']');
    }
    json.Close('}');
  }
  if (!record.missing_banks.empty()) {
    json.Key("missing_banks");
    json.Open('[');
    for (uint16_t id : record.missing_banks) json.String(AlgorithmName(id));
    json.Close(']');
  }
  json.Close('}');
}

const char *EndKey(LogEnd end) {
  switch (end) {
    case LogEnd::FreeSpace: return "free_space";
    case LogEnd::ZeroPadding: return "zero_padding";
    case LogEnd::Bytes: break;
  }
  return "bytes";
}

std::string NotReplayedText(uint16_t id) {
  return "not replayed: " + AlgorithmName(id) + " is a hash this program does not know";
}

// One JSON document spread over three calls: Begin leaves the outer object and its events array
// open, Record adds elements to that array, and End closes both. Calling them in another order
// would give unbalanced brackets.
class JsonReport {
 public:
  JsonReport(Output &out, const LogReportOptions &options) : out_(out), json_(out), options_(options) {}

  void Begin(const LogSummary &log) {
    json_.Open('{');
    if (options_.file) {
      json_.Field("schema_version", options_.schema_version);
      json_.Field("command", "log");
      json_.Field("file", *options_.file);
    }
    json_.Field("format", log.format == LogFormat::CryptoAgile ? "crypto_agile" : "tcg_1.2");
    if (log.header) {
      const AgileLogHeader &id = *log.header;
      json_.Key("header");
      json_.Open('{');
      json_.Field("platform_class", id.platform_class);
      json_.Field("spec_version", std::to_string(id.version_major) + "." + std::to_string(id.version_minor));
      json_.Field("errata", id.errata);
      json_.Field("uintn_size", id.uintn_size);
      json_.Key("vendor_info");
      json_.Hex(id.vendor_info);
      json_.Close('}');
    }
    json_.Key("algorithms");
    json_.Open('[');
    for (const Algorithm &a : log.algorithms) {
      json_.Open('{');
      json_.Field("algorithm", AlgorithmName(a.id));
      // A 16-bit id prints as six characters, such as 0x0004, which fit here with the terminator.
      char id[8];
      std::snprintf(id, sizeof(id), "0x%04x", a.id);
      json_.Field("algorithm_id", id);
      json_.Field("digest_size", a.digest_size);
      json_.Close('}');
    }
    json_.Close(']');
    json_.Key("events");
    json_.Open('[');
  }

  void Record(const LogRecord &record) { WriteRecordJson(json_, record, options_.base); }

  void End(const LogSummary &log, const std::vector<ReplayedBank> &banks, const std::vector<PcrCheck> &checks) {
    // Closes the events array from Begin. The totals and the end of the log are known only after
    // the last record, so they follow the events.
    json_.Close(']');
    json_.Field("size", log.size);
    json_.Field("bytes_used", log.bytes_used);
    json_.Field("end", EndKey(log.end));
    json_.Field("padded", log.end == LogEnd::FreeSpace);
    json_.Field("digest_mismatches", log.digest_mismatches);
    json_.Field("records_missing_banks", log.records_missing_banks);
    json_.Key("banks");
    json_.Open('[');
    for (const ReplayedBank &bank : banks) {
      json_.Open('{');
      json_.Field("algorithm", AlgorithmName(bank.algorithm));
      json_.Field("replayed", bank.replayed);
      if (!bank.replayed) json_.Field("reason", NotReplayedText(bank.algorithm));
      json_.Key("pcrs");
      json_.Open('[');
      for (const auto &[pcr, value] : bank.pcrs) {
        json_.Open('{');
        json_.Field("pcr", pcr);
        json_.Key("value");
        json_.Hex(value);
        // incomplete_pcrs holds one bit for each PCR, and the shift binds tighter than the mask:
        // with 0x5, PCRs 0 and 2 are marked. The key appears only when it is true.
        if ((bank.incomplete_pcrs >> pcr & 1) != 0) json_.Field("incomplete", true);
        json_.Close('}');
      }
      json_.Close(']');
      json_.Close('}');
    }
    json_.Close(']');
    // Left out when nothing was to be compared, so that a reader does not take a missing
    // comparison for an agreement.
    if (options_.expected_pcrs != nullptr) {
      json_.Key("expected_pcrs");
      json_.Open('{');
      json_.Field("file", options_.expected_pcrs_file);
      json_.Field("agree", Agree(checks));
      json_.Key("pcrs");
      json_.Open('[');
      for (const PcrCheck &c : checks) {
        json_.Open('{');
        json_.Field("algorithm", c.bank);
        json_.Field("pcr", c.pcr);
        json_.Key("expected");
        json_.Hex(c.expected);
        // CheckPcrListing sets either the replayed value or the error, so each entry has exactly
        // one of the two keys.
        if (c.replayed) {
          json_.Key("replayed");
          json_.Hex(*c.replayed);
        } else {
          json_.Field("error", c.error);
        }
        json_.Field("agree", c.agree);
        json_.Close('}');
      }
      json_.Close(']');
      json_.Close('}');
    }
    if (log.damage) {
      json_.Key("damage");
      json_.Open('{');
      json_.Field("offset", log.damage->offset);
      json_.Field("reason", log.damage->reason);
      json_.Close('}');
    }
    json_.Close('}');
    // The writer ends at the closing bracket; the final newline goes to the Output directly.
    out_ << "\n";
  }

 private:
  Output &out_;
  JsonWriter json_;
  // Held by reference, so the options must outlive the report.
  const LogReportOptions &options_;
};

// `text` cut to `width` bytes at a character's start, "..." marking the cut.
std::string Shorten(const std::string &text, size_t width) {
  if (text.size() <= width) return text;
  // Leaves room for the dots: a text of 61 bytes cut to 60 keeps at most 57. `width` must be at
  // least 3, or the subtraction wraps. The loop then steps back over UTF-8 continuation bytes
  // (10xxxxxx), so that no character is split.
  size_t cut = width - 3;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Begin must come before Record, because it sets agile_, which picks the column title. Each
// record's main row is put together in row_ and written in one piece; further digests, warnings
// and the full data follow on indented lines.
class TextReport {
 public:
  TextReport(Output &out, const LogReportOptions &options) : out_(out), options_(options) {}

  void Begin(const LogSummary &log) {
    agile_ = log.format == LogFormat::CryptoAgile;
    std::string banks;
    for (const Algorithm &a : log.algorithms) banks += (banks.empty() ? "" : ", ") + AlgorithmName(a.id);
    // The banks are named only when there is a header to declare them; a crypto-agile log without
    // one gets a heading that says so instead.
    if (agile_ && !log.header)
      out_ << "Crypto-agile (TPM 2.0) event log, its header event damaged\n";
    else
      out_ << (agile_ ? "Crypto-agile (TPM 2.0) event log (" : "TCG 1.2 event log (") << banks << ")\n";
  }

  void Record(const LogRecord &r) {
    // The titles wait for the first record, so a log damaged before any record shows no empty
    // table.
    if (!columns_)
      Line("  %-8s %3s  %-32s %-40s %s\n", "offset", "PCR", "type",
           agile_ ? "digest (SHA-1, or the first bank)" : "SHA-1 digest", "data");
    columns_ = true;
    // The digest for the main row: the first SHA-1 one, else the record's first digest. It stays
    // null for a record with no digests, whose column is then blank.
    const BankDigest *shown = nullptr;
    for (const BankDigest &d : r.digests)
      if (d.algorithm == kAlgSha1 && shown == nullptr) shown = &d;
    if (shown == nullptr && !r.digests.empty()) shown = &r.digests[0];
    row_.clear();
    row_ += "  ";
    Pad(std::to_string(r.offset), 8);
    row_ += ' ';
    const std::string pcr = std::to_string(r.pcr);
    // Aligns the PCR to the right in three columns, so PCR 7 gets two spaces. The minimum keeps
    // the subtraction from wrapping when a number has more than three digits.
    row_.append(3 - std::min<size_t>(3, pcr.size()), ' ');
    row_ += pcr;
    row_ += "  ";
    Pad(EventTypeName(r.event_type), 32);
    row_ += ' ';
    std::string digest;
    // A SHA-1 digest of 20 bytes fills the 40 columns exactly; a longer one is shown whole and
    // pushes the data to the right.
    if (shown != nullptr) HexInto(digest, shown->bytes.data(), shown->bytes.size());
    Pad(digest, 40);
    row_ += ' ';
    const std::optional<EventData> decoded = DecodeEventData(r.event_type, r.data);
    // Plain text is tried only when the data could not be decoded; when that fails too, the row
    // shows the start of the data in hex.
    const std::optional<std::string> text = decoded ? std::nullopt : DataText(r.data);
    // Shortened before it is escaped, so an escape sequence is not cut in half, though the escaped
    // text may be longer than 60 bytes.
    if (decoded) row_ += EscapeText(Shorten(decoded->summary, 60));
    else if (text) row_ += "\"" + EscapeText(Shorten(*text, 40)) + "\"";
    else row_ += Shorten(HexOf(r.data), 42);
    row_ += '\n';
    out_ << row_;
    // The digest column starts at 49 (2 + 8 + 1 + 3 + 2 + 32 + 1). These 42 spaces and a bank name
    // padded to 7 put the other digests right below the first.
    const std::string indent(42, ' ');
    for (const BankDigest &d : r.digests) {
      // Compares addresses, not algorithms, so exactly the digest already in the row is skipped.
      if (&d == shown) continue;
      char name[16];
      std::snprintf(name, sizeof(name), "%-6s ", AlgorithmName(d.algorithm).c_str());
      out_ << indent << name << HexOf(d.bytes) << "\n";
    }
    if (!r.mismatched_banks.empty())
      out_ << indent << "! the " << AlgorithmList(r.mismatched_banks) << " digest is not "
           << DigestRuleText(DigestRuleOf(r.event_type)) << "\n";
    if (!r.missing_banks.empty())
      out_ << indent << "! no digest of " << AlgorithmList(r.missing_banks)
           << ", which the header event declares: PCR " << std::to_string(r.pcr) << " of "
           << (r.missing_banks.size() == 1 ? "that bank" : "those banks") << " cannot be replayed\n";
    if (!options_.full) return;
    if (decoded) PrintFields(decoded->fields, indent);
    // The first six characters of each dump line are dropped, so HexDump has to return lines at
    // least that long.
    for (const std::string &line : HexDump(r.data, 0)) out_ << indent << (line.c_str() + 6) << "\n";
  }

  void End(const LogSummary &log, const std::vector<ReplayedBank> &banks, const std::vector<PcrCheck> &checks) {
    out_ << std::to_string(log.size) << " bytes: " << std::to_string(log.record_count)
         << (log.record_count == 1 ? " event in " : " events in ") << std::to_string(log.bytes_used)
         << " bytes of records";
    // With damage, how the log ended is left to the damage line further down.
    if (log.end == LogEnd::FreeSpace && !log.damage) out_ << ", then free space (0xFF) to the end";
    if (log.end == LogEnd::ZeroPadding && !log.damage)
      out_ << ", then zero padding to the end (from a record of event type 0 and no data on, where the Linux kernel's "
              "reader stops)";
    out_ << "\n";
    // In tpm2_pcrread's layout, which --expect-pcrs reads back.
    if (!banks.empty()) out_ << "replayed PCRs:\n";
    for (const ReplayedBank &bank : banks) {
      // A bank that cannot be replayed is still listed, with the reason in place of its values.
      if (!bank.replayed) {
        out_ << "  " << AlgorithmName(bank.algorithm) << ": " << NotReplayedText(bank.algorithm) << "\n";
        continue;
      }
      out_ << "  " << AlgorithmName(bank.algorithm) << ":\n";
      for (const auto &[pcr, value] : bank.pcrs) {
        out_ << PcrListingLine(pcr, value);
        if ((bank.incomplete_pcrs >> pcr & 1) != 0) out_ << "  incomplete: a record of it has no digest of this bank";
        out_ << "\n";
      }
    }
    if (log.digest_mismatches != 0)
      out_ << std::to_string(log.digest_mismatches)
           << (log.digest_mismatches == 1 ? " record's digest is" : " records' digests are")
           << " not what the TCG PC Client rules make them (marked !)\n";
    if (log.records_missing_banks != 0)
      out_ << std::to_string(log.records_missing_banks)
           << (log.records_missing_banks == 1 ? " record lacks" : " records lack")
           << " a digest of a bank the header event declares (marked !)\n";
    if (log.damage)
      out_ << "damaged at offset " << std::to_string(log.damage->offset) << ": " << log.damage->reason << "\n";
    if (options_.expected_pcrs == nullptr) return;
    size_t agreeing = 0;
    for (const PcrCheck &c : checks) agreeing += c.agree ? 1 : 0;
    out_ << std::to_string(agreeing) << " of " << std::to_string(checks.size()) << " PCRs in "
         << options_.expected_pcrs_file << " agree with the replay\n";
    // Only disagreements are listed. One with a replayed value shows both values; one without
    // shows why there is none.
    for (const PcrCheck &c : checks) {
      if (c.agree) continue;
      out_ << "  MISMATCH " << c.bank << " PCR " << std::to_string(c.pcr) << ": expected " << HexOf(c.expected) << ", "
           << (c.replayed ? "the log replays to " + HexOf(*c.replayed) : c.error) << "\n";
    }
  }

 private:
  // Pads but never cuts: a longer text is kept whole and moves the columns after it.
  void Pad(const std::string &text, size_t width) {
    row_ += text;
    if (text.size() < width) row_.append(width - text.size(), ' ');
  }
  template <typename... A>
  void Line(const char *format, A... args) {
    char line[256];
    std::snprintf(line, sizeof(line), format, args...);
    out_ << line;
  }
  // Items of a list are numbered from 0, and their fields are printed by a recursive call four
  // spaces further in.
  void PrintFields(const std::vector<DataField> &fields, const std::string &indent) {
    for (const DataField &f : fields) {
      if (f.kind == DataField::Kind::List) {
        out_ << indent << f.name << ":\n";
        for (size_t i = 0; i < f.items.size(); ++i) {
          out_ << indent << "  [" << std::to_string(i) << "]\n";
          PrintFields(f.items[i], indent + "    ");
        }
        continue;
      }
      out_ << indent << f.name << ": "
           << (f.kind == DataField::Kind::Number ? std::to_string(f.number) : EscapeText(f.text)) << "\n";
    }
  }

  Output &out_;
  const LogReportOptions &options_;
  bool agile_ = false;
  bool columns_ = false;  // the column titles, above the first record
  std::string row_;
};

// Works with any class that has Begin, Record and End, so both formats share the order of calls
// and the rules for empty and damaged logs.
template <typename Report>
LogReport Write(LogReader &reader, Report &report, const LogReportOptions &options) {
  Replayer replayer;
  bool begun = false;
  while (const LogRecord *record = reader.Next()) {
    // Begin waits for the first record, because a log without any may have to print nothing at
    // all.
    if (!begun) report.Begin(reader.summary());
    begun = true;
    replayer.Add(reader.summary(), *record);
    report.Record(*record);
  }
  LogReport result;
  // Copies only the summary part of the result; expected_pcrs_agree keeps its default of true.
  static_cast<LogSummary &>(result) = reader.summary();
  // This early return also skips the PCR comparison. Without options.file the report goes on, so
  // that Begin and End still give a complete document with an empty list of events.
  if (!begun && !result.damage && options.file) return result;  // no events: the caller's to say
  // Reached without a record when the log is damaged from the start or has no file name; End
  // relies on what Begin opened.
  if (!begun) report.Begin(result);
  const std::vector<ReplayedBank> banks = replayer.Banks(result);
  std::vector<PcrCheck> checks;
  if (options.expected_pcrs != nullptr) checks = CheckPcrListing(*options.expected_pcrs, result, banks);
  result.expected_pcrs_agree = Agree(checks);
  report.End(result, banks, checks);
  return result;
}

}  // namespace

// Without a file the text stays in the buffer, where text() returns it. The destructor calls this
// as well, so the last piece below the flush size is written too.
void Output::Flush() {
  if (file_ == nullptr || buffer_.empty()) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  buffer_.clear();
}

LogReport WriteLogReport(LogReader &reader, Output &out, const LogReportOptions &options) {
  if (options.json) {
    JsonReport report(out, options);
    return Write(reader, report, options);
  }
  TextReport report(out, options);
  return Write(reader, report, options);
}

// Meant for a log with neither records nor damage. Any end other than free space is told as zero
// padding, so an empty file has to be handled first.
std::string NoEventsText(const LogSummary &log) {
  if (log.size == 0) return "no events: the file is empty";
  const std::string all = "no events: all " + std::to_string(log.size) + " bytes are ";
  return all + (log.end == LogEnd::FreeSpace ? "free space (0xFF)" : "zero padding");
}

// An Output without a file collects the text, which is copied out before `out` is destroyed. No
// records give [], and no newline follows the array.
std::string RecordsJsonText(const std::vector<LogRecord> &records, std::optional<uint64_t> base) {
  Output out;
  JsonWriter json(out);
  json.Open('[');
  for (const LogRecord &record : records) WriteRecordJson(json, record, base);
  json.Close(']');
  return out.text();
}

}  // namespace tcgsim
