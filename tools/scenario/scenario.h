// QA scenarios: a JSON file that sets up a board, runs steps on it and checks
// what each step should leave. The format is described in the README.
#pragma once

#include <string>
#include <vector>

namespace tcgsim {

// Runs each scenario file; one result line (or JSON object) per step.
// kExitFailed when an expectation fails, InputError for a malformed file.
// A board file, when given, is the board each scenario's own `board` keys
// change.
int RunScenarios(const std::vector<std::string> &files, bool json, const std::string &board_file = "");

// What run does before the first scenario boots: reads and checks every file
// (and the board file); InputError for the first fault.
void CheckScenarios(const std::vector<std::string> &files, const std::string &board_file = "");

}  // namespace tcgsim
