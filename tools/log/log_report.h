// What `log` prints of an event log, written record by record as the reader
// decodes them, so that memory stays flat in the log's size: a table for
// people, or one JSON document (the schema is tools/cli/tcg-sim.schema.json)
// in the order of the log's own structures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/log/log_decoder.h"
#include "tools/log/pcr_listing.h"

namespace tcgsim {

// Text gathered and written in large pieces; with no file it is kept in text().
class Output {
 public:
  explicit Output(std::FILE *file = nullptr) : file_(file) {}
  ~Output() { Flush(); }
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  Output &operator<<(std::string_view text) {
    buffer_.append(text);
    if (file_ != nullptr && buffer_.size() >= kFlushAt) Flush();
    return *this;
  }
  void Flush();
  const std::string &text() const { return buffer_; }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  std::FILE *file_;
  std::string buffer_;
};

struct LogReportOptions {
  bool json = false;
  bool full = false;  // text: every record's whole data and decoded fields
  // The document of `log` (schema_version, command, file); without it the
  // log's own fields only, as the other commands embed them.
  std::optional<std::string> file;
  int schema_version = 0;  // in the document of `log`
  // A log read from memory gives each record its address, counted from here.
  std::optional<uint64_t> base;
  // PCR values the replay must give (log --expect-pcrs), and the file they came from.
  const PcrListing *expected_pcrs = nullptr;
  std::string expected_pcrs_file;
};

// How the log ended, and whether the replay gave the expected PCRs (true when none were expected).
struct LogReport : LogSummary {
  bool expected_pcrs_agree = true;
};

// Reads every record and writes the report as it goes; the summary says how
// the log ended. A log with no records and no damage prints nothing: the
// caller says "no events" (NoEventsText) in one way for every such input.
LogReport WriteLogReport(LogReader &reader, Output &out, const LogReportOptions &options);

// Why a log has no records: "the file is empty", "all 65536 bytes are free space (0xFF)".
std::string NoEventsText(const LogSummary &log);

// Records as a JSON array, as the boot report embeds them.
std::string RecordsJsonText(const std::vector<LogRecord> &records, std::optional<uint64_t> base);

}  // namespace tcgsim
