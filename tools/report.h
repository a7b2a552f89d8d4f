// What the commands show: the boot, the calls, the PCR check and the log,
// each built once as JSON and printed for people from that same record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/board_setup.h"
#include "tools/legacy_calls.h"
#include "tools/log_decoder.h"

namespace tcgsim {

using nlohmann::json;

json BootJson(Board &board);
json CallJson(const CallResult &call);
// Record addresses count from `base` (0 for a file).
json LogJson(const DecodedLog &log, uint64_t size, uint64_t base = 0);
// Reads back every PCR the log touches through PassThroughToTPM and compares
// it with the replayed log; "agree" says whether all of them did.
json VerifyJson(Caller &caller, const DecodedLog &log);

void PrintBoot(const json &boot);
// Event records as a table (RecordJson entries of BootJson or LogJson).
void PrintRecords(const json &records);
void PrintCall(const json &call, bool registers_in_full);
void PrintLog(const json &log);
void PrintVerify(const json &verify);

// One JSON document on stdout.
void PrintJson(const json &document);

}  // namespace tcgsim
