// What the commands show: the boot, the calls, the PCR check and the log,
// each built once as JSON (the schema is tools/cli/tcg-sim.schema.json) and
// printed for people from that same record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/board/board_setup.h"
#include "tools/calls/legacy_calls.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

using nlohmann::json;

// The version of the JSON every command prints; it changes when a key changes meaning or goes away.
inline constexpr int kSchemaVersion = 1;

// The start of every document: {"schema_version", "command"}.
json Document(const std::string &command);

json BootJson(Board &board);
json CallJson(const CallResult &call);
// A log read from memory gives each record its address, counted from `base`; a file has offsets only.
json LogJson(const DecodedLog &log, uint64_t size, std::optional<uint64_t> base = std::nullopt);
// Reads back every PCR the log touches through PassThroughToTPM and compares
// it with the replayed SHA-1 bank; "agree" says whether all of them did.
json VerifyJson(Caller &caller, const DecodedLog &log);

struct PrintOptions {
  bool full = false;  // every record's whole event data
};

void PrintBoot(const json &boot);
// Event records as a table (the records of BootJson or LogJson).
void PrintRecords(const json &records, const PrintOptions &options = {});
void PrintCall(const json &call, bool registers_in_full);
void PrintLog(const json &log, const PrintOptions &options);
void PrintVerify(const json &verify);

// One JSON document on stdout.
void PrintJson(const json &document);

}  // namespace tcgsim
