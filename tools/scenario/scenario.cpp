#include "tools/scenario/scenario.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "firmware/tcg_service_state.h"
#include "sim/smm_core.h"
#include "tools/board/board_file.h"
#include "tools/board/board_setup.h"
#include "tools/calls/decode.h"
#include "tools/calls/driver_fault.h"
#include "tools/log/event_data.h"
#include "tools/common/format.h"
#include "tools/common/json_input.h"
#include "tools/log/log_decoder.h"
#include "tools/cli/report.h"

namespace tcgsim {

namespace {

// The keys of each object of a step, checked for every step before the first runs.
using Keys = std::initializer_list<const char *>;
const Keys kStepKeys = {"name", "write", "registers", "smi", "read", "read_pcr", "log_bookkeeping", "expect"};
const Keys kWriteKeys = {"address", "hex", "text", "fill", "length"};
const Keys kRegisterKeys = {"cpu", "ah", "eax", "ebx", "ecx", "edx", "esi", "edi"};
const Keys kSmiKeys = {"cpu", "ah", "value", "eax", "ebx", "ecx", "edx", "esi", "edi"};
const Keys kReadKeys = {"address", "length"};
const Keys kExpectKeys = {"registers",    "memory",        "unchanged",    "log",        "log_scan",
                          "pcr_extended", "pcr_unchanged", "tpm_commands", "fifo_bytes", "variable_writes",
                          "pcr_value"};
const Keys kExpectRegisterKeys = {"cpu", "eax", "ebx", "ecx", "edx", "esi", "edi"};
const Keys kBytesKeys = {"address", "hex", "text", "fill", "length"};
const Keys kRangeKeys = {"address", "length"};
const Keys kLogKeys = {"bytes_used", "last_event", "appended"};
const Keys kLogScanKeys = {"bytes_used", "last_event"};
const Keys kAppendedKeys = {"offset", "hex", "text", "fill", "length"};
const Keys kPcrExtendedKeys = {"pcr", "digest"};
const Keys kPcrValueKeys = {"pcr", "value"};
const Keys kVariableWriteKeys = {"name", "guid", "attributes", "hex", "text", "fill", "length"};

// Bytes of a long mismatch shown around its first difference.
constexpr size_t kWindowBefore = 8;
constexpr size_t kWindowAfter = 24;

// "bytes at A are X, expected Y", or for a long range the first differing
// offset and a window around it.
std::string Mismatch(const std::string &what, uint64_t address, const std::vector<uint8_t> &got,
                     const std::vector<uint8_t> &want) {
  if (got.size() <= kWindowBefore + kWindowAfter)
    return what + " at " + Address(address) + " are " + Hex(got) + ", expected " + Hex(want);
  size_t at = 0;
  while (at < got.size() && got[at] == want[at]) ++at;
  const size_t from = at < kWindowBefore ? 0 : at - kWindowBefore;
  const size_t to = std::min(got.size(), at + kWindowAfter);
  const std::vector<uint8_t> got_window(got.begin() + static_cast<long>(from), got.begin() + static_cast<long>(to));
  const std::vector<uint8_t> want_window(want.begin() + static_cast<long>(from), want.begin() + static_cast<long>(to));
  return what + " at " + Address(address) + " (" + std::to_string(got.size()) + " bytes) first differ at offset " +
         std::to_string(at) + " (" + Address(address + at) + "); from offset " + std::to_string(from) + ": " +
         Hex(got_window) + ", expected " + Hex(want_window);
}

// A return code with what it means: "0x00000000 (TCG_PC_OK: ...)".
std::string ReturnCodeText(uint32_t eax) {
  const ReturnCode code = DecodeReturnCode(eax);
  return Hex32(eax) + " (" + code.name + ": " + code.meaning + ")";
}

// A GUID as a scenario may give it, in either case.
std::string LowerCase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A CPU number the board has, or the error every step's "cpu" gets.
void CheckCpu(uint64_t cpu, size_t cpus, const Where &where, const std::string &key) {
  if (cpus == 0) where.Fail(key, "the board has no CPUs");
  if (cpu >= cpus)
    where.Fail(key, std::to_string(cpu) + " is " + RangeText(0, cpus - 1) + ": the board has " + std::to_string(cpus) +
                        " CPUs");
}

// The scenario reads and writes memory as the board's pre-OS code would: what
// that code cannot reach is the scenario's mistake, refused before anything runs.
void CheckReach(const sim::BoardDescription &board, uint64_t address, uint64_t length, const Where &where,
                const std::string &key) {
  const sim::CallerReach reach = sim::CallerReachOf(board, address, length);
  if (reach != sim::CallerReach::Reachable)
    where.Fail(key, Address(address) + " (" + std::to_string(length) + " bytes) is " + sim::CallerReachText(reach) +
                        ": the scenario reads and writes as pre-OS code, which cannot reach it");
}

struct Registers {
  std::optional<uint32_t> value[6];
};
constexpr const char *kRegisterNames[] = {"eax", "ebx", "ecx", "edx", "esi", "edi"};

uint64_t &RegisterOf(sim::CpuRegisters &regs, size_t i) {
  uint64_t *all[] = {&regs.rax, &regs.rbx, &regs.rcx, &regs.rdx, &regs.rsi, &regs.rdi};
  return *all[i];
}

class ScenarioRun {
 public:
  ScenarioRun(const std::string &file, const json &scenario, const json &base_board, bool json_output)
      : file_(file), scenario_(scenario), base_board_(base_board), json_(json_output) {}

  // Parses the whole file first, so a malformed step stops before anything runs.
  void Check();
  struct Outcome {
    bool passed = true;
    size_t steps = 0, steps_failed = 0;
  };
  Outcome Run();

 private:
  struct StepState {
    std::vector<uint8_t> log_before;
    // What each `unchanged` range held before the step.
    std::vector<std::vector<uint8_t>> unchanged_before;
    uint64_t fifo_bytes_before = 0;
    std::map<uint32_t, Digest> pcrs_before;
    uint64_t tpm_commands_before = 0;
    size_t variable_calls_before = 0;
    size_t script_mismatches_before = 0;
  };

  Where StepWhere(size_t i) const;
  bool RunStep(size_t i, Outcome &outcome);
  // One line (or JSON object) for the step.
  void Report(size_t i, bool passed, const std::vector<std::string> &failures, const json &observed) const;
  void CheckStep(size_t i, const json &step, const sim::BoardDescription &board) const;
  // The step's action; observations go into `observed`.
  void Act(const json &step, const Where &where, json &observed);
  void Expect(const json &expect, const Where &where, const StepState &before, std::vector<std::string> &failures,
              json &observed);
  unsigned Cpu(const json &object, const Where &where, const std::string &key) const;

  // The board file's keys changed by the scenario's own.
  json BoardJson() const;

  std::string file_;
  const json &scenario_;
  const json &base_board_;
  bool json_;
  std::unique_ptr<Board> board_;
};

json ScenarioRun::BoardJson() const {
  json board = base_board_;
  if (scenario_.contains("board")) board.update(Object(scenario_["board"], Where{file_, ""}, "board"));
  return board;
}

Where ScenarioRun::StepWhere(size_t i) const {
  const json &step = scenario_["steps"][i];
  std::string name = "step " + std::to_string(i + 1);
  if (step.is_object() && step.contains("name") && step["name"].is_string())
    name += " (" + step["name"].get<std::string>() + ")";
  return {file_, name};
}

const char *const kActions[] = {"write", "registers", "smi", "read", "read_pcr", "log_bookkeeping"};

// Every key of the step, its action and its expectations, and every CPU
// number, before anything runs.
void ScenarioRun::CheckStep(size_t i, const json &step, const sim::BoardDescription &board) const {
  const Where where = StepWhere(i);
  const size_t cpus = board.cpus;
  Object(step, where, "step");
  OnlyKeys(step, where, "", kStepKeys);
  int actions = 0;
  for (const char *action : kActions) actions += step.contains(action) ? 1 : 0;
  if (actions != 1)
    where.Fail("step", "needs exactly one of write, registers, smi, read, read_pcr, log_bookkeeping");
  auto cpu = [&](const json &object, const std::string &key) {
    if (object.contains("cpu")) CheckCpu(Number(object["cpu"], where, key + ".cpu"), cpus, where, key + ".cpu");
  };
  auto list_of = [&](const json &parent, const std::string &key, Keys keys) {
    const json &list = Array(parent, where, key);
    for (size_t k = 0; k < list.size(); ++k) {
      const std::string at = key + "[" + std::to_string(k) + "]";
      OnlyKeys(Object(list[k], where, at), where, at, keys);
    }
  };
  // Values too, each as the step will read it: numbers within their range, bytes, digests.
  auto numbers = [&](const json &object, const std::string &key, Keys names, uint64_t max) {
    for (const char *name : names)
      if (object.contains(name)) (void)Number(object[name], where, key + "." + name, max);
  };
  auto bytes = [&](const json &object, const std::string &key) {
    if (object.contains("hex") || object.contains("text") || object.contains("fill")) (void)BytesOf(object, where, key);
  };
  if (step.contains("write")) {
    OnlyKeys(Object(step["write"], where, "write"), where, "write", kWriteKeys);
    const uint64_t address = Number(step["write"].value("address", json()), where, "write.address");
    CheckReach(board, address, BytesOf(step["write"], where, "write").size(), where, "write.address");
  }
  if (step.contains("read")) {
    OnlyKeys(Object(step["read"], where, "read"), where, "read", kReadKeys);
    const uint64_t address = Number(step["read"].value("address", json()), where, "read.address");
    CheckReach(board, address, Number(step["read"].value("length", json()), where, "read.length", kMaxBlock), where,
               "read.address");
  }
  if (step.contains("read_pcr")) (void)Number(step["read_pcr"], where, "read_pcr", kPcrCount - 1);
  if (step.contains("log_bookkeeping") && !Flag(step["log_bookkeeping"], where, "log_bookkeeping"))
    where.Fail("log_bookkeeping", "false asks for nothing: the action is \"log_bookkeeping\": true");
  for (const char *key : {"registers", "smi"}) {
    if (!step.contains(key)) continue;
    OnlyKeys(Object(step[key], where, key), where, key, std::string(key) == "smi" ? kSmiKeys : kRegisterKeys);
    cpu(step[key], key);
    numbers(step[key], key, {"eax", "ebx", "ecx", "edx", "esi", "edi"}, 0xFFFFFFFF);
    numbers(step[key], key, {"ah", "value"}, 0xFF);
  }
  if (!step.contains("expect")) return;
  const json &expect = Object(step["expect"], where, "expect");
  OnlyKeys(expect, where, "expect", kExpectKeys);
  if (expect.contains("registers")) {
    OnlyKeys(Object(expect["registers"], where, "expect.registers"), where, "expect.registers", kExpectRegisterKeys);
    cpu(expect["registers"], "expect.registers");
    numbers(expect["registers"], "expect.registers", {"eax", "ebx", "ecx", "edx", "esi", "edi"}, 0xFFFFFFFF);
  }
  if (expect.contains("memory")) {
    list_of(expect["memory"], "expect.memory", kBytesKeys);
    for (size_t k = 0; k < expect["memory"].size(); ++k) {
      const std::string at = "expect.memory[" + std::to_string(k) + "]";
      const uint64_t address = Number(expect["memory"][k].value("address", json()), where, at + ".address");
      CheckReach(board, address, BytesOf(expect["memory"][k], where, at).size(), where, at + ".address");
    }
  }
  if (expect.contains("unchanged")) {
    list_of(expect["unchanged"], "expect.unchanged", kRangeKeys);
    for (size_t k = 0; k < expect["unchanged"].size(); ++k) {
      const std::string at = "expect.unchanged[" + std::to_string(k) + "]";
      for (const char *needed : {"address", "length"})
        if (!expect["unchanged"][k].contains(needed)) where.Fail(at + "." + needed, "is missing");
      CheckReach(board, Number(expect["unchanged"][k]["address"], where, at + ".address"),
                 Number(expect["unchanged"][k]["length"], where, at + ".length", kMaxBlock), where, at + ".address");
    }
  }
  if (expect.contains("variable_writes")) {
    list_of(expect["variable_writes"], "expect.variable_writes", kVariableWriteKeys);
    for (size_t k = 0; k < expect["variable_writes"].size(); ++k) {
      const json &w = expect["variable_writes"][k];
      const std::string at = "expect.variable_writes[" + std::to_string(k) + "]";
      for (const char *text : {"name", "guid"})
        if (w.contains(text)) (void)String(w[text], where, at + "." + text);
      numbers(w, at, {"attributes"}, UINT64_MAX);
      bytes(w, at);
    }
  }
  if (expect.contains("log")) {
    const json &log = Object(expect["log"], where, "expect.log");
    OnlyKeys(log, where, "expect.log", kLogKeys);
    numbers(log, "expect.log", {"bytes_used", "last_event"}, UINT64_MAX);
    if (log.contains("appended") && !(log["appended"].is_string() && log["appended"].get<std::string>() == "none")) {
      OnlyKeys(Object(log["appended"], where, "expect.log.appended"), where, "expect.log.appended", kAppendedKeys);
      const uint64_t offset = Number(log["appended"].value("offset", json()), where, "expect.log.appended.offset");
      const uint64_t length = BytesOf(log["appended"], where, "expect.log.appended").size();
      if (offset > board.log_area_size || length > board.log_area_size - offset)
        where.Fail("expect.log.appended", "runs past the log area (" + std::to_string(board.log_area_size) + " bytes)");
    }
  }
  if (expect.contains("log_scan")) {
    OnlyKeys(Object(expect["log_scan"], where, "expect.log_scan"), where, "expect.log_scan", kLogScanKeys);
    numbers(expect["log_scan"], "expect.log_scan", {"bytes_used", "last_event"}, UINT64_MAX);
  }
  if (expect.contains("pcr_extended")) {
    const json &e = Object(expect["pcr_extended"], where, "expect.pcr_extended");
    OnlyKeys(e, where, "expect.pcr_extended", kPcrExtendedKeys);
    (void)Number(e.value("pcr", json()), where, "expect.pcr_extended.pcr", kPcrCount - 1);
    (void)DigestOf(e.value("digest", json()), where, "expect.pcr_extended.digest");
  }
  if (expect.contains("pcr_unchanged")) (void)Number(expect["pcr_unchanged"], where, "expect.pcr_unchanged", kPcrCount - 1);
  if (expect.contains("pcr_value")) {
    const json &e = Object(expect["pcr_value"], where, "expect.pcr_value");
    OnlyKeys(e, where, "expect.pcr_value", kPcrValueKeys);
    (void)Number(e.value("pcr", json()), where, "expect.pcr_value.pcr", kPcrCount - 1);
    (void)DigestOf(e.value("value", json()), where, "expect.pcr_value.value");
  }
  numbers(expect, "expect", {"tpm_commands", "fifo_bytes"}, UINT64_MAX);
}

void ScenarioRun::Check() {
  const Where where{file_, ""};
  Object(scenario_, where, "scenario");
  OnlyKeys(scenario_, where, "", {"name", "description", "board", "steps"});
  if (!scenario_.contains("steps")) where.Fail("steps", "is missing: a scenario needs at least one step");
  const BoardOptions board = ParseBoard(BoardJson(), where);
  const json &steps = Array(scenario_["steps"], where, "steps");
  if (steps.empty()) where.Fail("steps", "is empty: a scenario needs at least one step");
  for (size_t i = 0; i < steps.size(); ++i) CheckStep(i, steps[i], board.board);
}

unsigned ScenarioRun::Cpu(const json &object, const Where &where, const std::string &key) const {
  if (!object.contains("cpu")) return 0;
  const uint64_t cpu = Number(object["cpu"], where, key + ".cpu");
  CheckCpu(cpu, board_->machine().cpus.size(), where, key + ".cpu");
  return static_cast<unsigned>(cpu);
}

void ScenarioRun::Act(const json &step, const Where &where, json &observed) {
  sim::Machine &machine = board_->machine();
  if (step.contains("write")) {
    const json &write = Object(step["write"], where, "write");
    const uint64_t address = Number(write.value("address", json()), where, "write.address");
    const std::vector<uint8_t> bytes = BytesOf(write, where, "write");
    board_->caller().WriteBlock(address, bytes);
    observed["address"] = Address(address);
    observed["length"] = bytes.size();
  } else if (step.contains("registers") || step.contains("smi")) {
    const bool smi = step.contains("smi");
    const std::string key = smi ? "smi" : "registers";
    const json &regs = Object(step[key], where, key);
    const unsigned cpu = Cpu(regs, where, key);
    sim::CpuRegisters &state = machine.cpus[cpu].registers;
    for (size_t i = 0; i < 6; ++i) {
      if (!regs.contains(kRegisterNames[i])) continue;
      const uint64_t value = Number(regs[kRegisterNames[i]], where, key + "." + kRegisterNames[i], 0xFFFFFFFF);
      RegisterOf(state, i) = (RegisterOf(state, i) & 0xFFFFFFFF00000000ull) | value;
    }
    if (regs.contains("ah")) {
      const uint64_t ah = Number(regs["ah"], where, key + ".ah", 0xFF);
      state.rax = (state.rax & ~uint64_t{0xFF00}) | ah << 8;
    }
    if (!smi) return;
    json before = json::object();
    for (size_t i = 0; i < 6; ++i) before[kRegisterNames[i]] = Hex32(static_cast<uint32_t>(RegisterOf(state, i)));
    const uint8_t value =
        static_cast<uint8_t>(regs.contains("value") ? Number(regs["value"], where, "smi.value", 0xFF) : board_->smi_value());
    const unsigned previous = machine.current_cpu;
    machine.current_cpu = cpu;
    machine.bus.Write(sim::Space::Port, sim::kSmiCommandPort, 1, value);
    machine.current_cpu = previous;
    json after = json::object();
    for (size_t i = 0; i < 6; ++i) after[kRegisterNames[i]] = Hex32(static_cast<uint32_t>(RegisterOf(state, i)));
    observed["registers"] = {{"before", before}, {"after", after}};
    observed["return_code"] = ReturnCodeJson(static_cast<uint32_t>(state.rax));
  } else if (step.contains("read")) {
    const json &read = Object(step["read"], where, "read");
    const uint64_t address = Number(read.value("address", json()), where, "read.address");
    const uint64_t length = Number(read.value("length", json()), where, "read.length", kMaxBlock);
    observed["address"] = Address(address);
    observed["bytes"] = Hex(board_->caller().ReadBlock(address, length));
  } else if (step.contains("read_pcr")) {
    const uint32_t pcr = static_cast<uint32_t>(Number(step["read_pcr"], where, "read_pcr", kPcrCount - 1));
    const std::optional<Digest> value = board_->ReadPcrDirect(pcr);
    observed["pcr"] = pcr;
    if (value)
      observed["value"] = Hex(Bytes(*value));
    else
      observed["error"] = "no real TPM on this board";
  } else if (step.contains("log_bookkeeping")) {
    observed["lasa"] = Address(TcgServiceState.TcpaTable.Lasa);
    observed["laml"] = TcgServiceState.TcpaTable.Laml;
    observed["bytes_used"] = TcgServiceState.LogBytesUsed;
    observed["last_event"] = Address(TcgServiceState.LastEventAddress);
    const std::vector<sim::LogEvent> events = board_->log_area().Events();
    observed["scan_bytes_used"] = board_->log_area().BytesUsed();
    observed["scan_last_event"] = Address(events.empty() ? 0 : events.back().address);
  }
}

void ScenarioRun::Expect(const json &expect, const Where &where, const StepState &before,
                         std::vector<std::string> &failures, json &) {
  sim::Machine &machine = board_->machine();
  auto fail = [&](const std::string &what) { failures.push_back(what); };
  if (expect.contains("registers")) {
    const json &regs = Object(expect["registers"], where, "expect.registers");
    const unsigned cpu = Cpu(regs, where, "expect.registers");
    for (size_t i = 0; i < 6; ++i) {
      if (!regs.contains(kRegisterNames[i])) continue;
      const uint32_t want =
          static_cast<uint32_t>(Number(regs[kRegisterNames[i]], where, std::string("expect.registers.") + kRegisterNames[i], 0xFFFFFFFF));
      const uint32_t got = static_cast<uint32_t>(RegisterOf(machine.cpus[cpu].registers, i));
      if (got == want) continue;
      const std::string name = "CPU " + std::to_string(cpu) + " " + kRegisterNames[i];
      if (i == 0)
        fail(name + " is " + ReturnCodeText(got) + ", expected " + ReturnCodeText(want));
      else
        fail(name + " is " + Hex32(got) + ", expected " + Hex32(want));
    }
  }
  if (expect.contains("memory")) {
    const json &list = Array(expect["memory"], where, "expect.memory");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "expect.memory[" + std::to_string(i) + "]";
      const json &m = Object(list[i], where, key);
      const uint64_t address = Number(m.value("address", json()), where, key + ".address");
      const std::vector<uint8_t> want = BytesOf(m, where, key);
      const std::vector<uint8_t> got = board_->caller().ReadBlock(address, want.size());
      if (got != want) fail(Mismatch("bytes", address, got, want));
    }
  }
  if (expect.contains("unchanged")) {
    const json &list = expect["unchanged"];
    for (size_t i = 0; i < list.size(); ++i) {
      const uint64_t address = Number(list[i]["address"], where, "expect.unchanged.address");
      const std::vector<uint8_t> got = board_->caller().ReadBlock(address, before.unchanged_before[i].size());
      if (got != before.unchanged_before[i]) fail(Mismatch("the unchanged bytes", address, got, before.unchanged_before[i]));
    }
  }
  if (expect.contains("log")) {
    const json &log = Object(expect["log"], where, "expect.log");
    if (log.contains("bytes_used")) {
      const uint64_t want = Number(log["bytes_used"], where, "expect.log.bytes_used");
      if (TcgServiceState.LogBytesUsed != want)
        fail("LogBytesUsed is " + std::to_string(TcgServiceState.LogBytesUsed) + ", expected " + std::to_string(want));
    }
    if (log.contains("last_event")) {
      const uint64_t want = Number(log["last_event"], where, "expect.log.last_event");
      if (TcgServiceState.LastEventAddress != want)
        fail("LastEventAddress is " + Address(TcgServiceState.LastEventAddress) + ", expected " + Address(want));
    }
    if (log.contains("appended")) {
      std::vector<uint8_t> want = before.log_before;
      const json &appended = log["appended"];
      if (!(appended.is_string() && appended.get<std::string>() == "none")) {
        const json &a = Object(appended, where, "expect.log.appended");
        const uint64_t offset = Number(a.value("offset", json()), where, "expect.log.appended.offset");
        const std::vector<uint8_t> bytes = BytesOf(a, where, "expect.log.appended");
        if (offset > want.size() || bytes.size() > want.size() - offset)
          where.Fail("expect.log.appended", "runs past the log area");
        std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(offset));
      }
      const std::vector<uint8_t> got = machine.memory.Bytes(board_->log_area().base(), board_->log_area().size());
      if (got != want) fail(Mismatch("the log area's bytes", board_->log_area().base(), got, want));
    }
  }
  if (expect.contains("log_scan")) {
    // The log as a fresh reader of the area finds it, beside the driver's bookkeeping.
    const json &scan = expect["log_scan"];
    const std::vector<sim::LogEvent> events = board_->log_area().Events();
    if (scan.contains("bytes_used")) {
      const uint64_t want = Number(scan["bytes_used"], where, "expect.log_scan.bytes_used");
      const uint64_t got = board_->log_area().BytesUsed();
      if (got != want)
        fail("a scan of the log area finds " + std::to_string(got) + " bytes used, expected " + std::to_string(want));
    }
    if (scan.contains("last_event")) {
      const uint64_t want = Number(scan["last_event"], where, "expect.log_scan.last_event");
      const uint64_t got = events.empty() ? 0 : events.back().address;
      if (got != want) fail("a scan of the log area finds the last event at " + Address(got) + ", expected " + Address(want));
    }
  }
  if (expect.contains("pcr_extended") || expect.contains("pcr_unchanged")) {
    const bool extended = expect.contains("pcr_extended");
    uint32_t pcr = 0;
    std::optional<Digest> digest;
    if (extended) {
      const json &e = Object(expect["pcr_extended"], where, "expect.pcr_extended");
      pcr = static_cast<uint32_t>(Number(e.value("pcr", json()), where, "expect.pcr_extended.pcr", kPcrCount - 1));
      digest = DigestOf(e.value("digest", json()), where, "expect.pcr_extended.digest");
    } else {
      pcr = static_cast<uint32_t>(Number(expect["pcr_unchanged"], where, "expect.pcr_unchanged", kPcrCount - 1));
    }
    const auto old = before.pcrs_before.find(pcr);
    const std::optional<Digest> now = board_->ReadPcrDirect(pcr);
    if (old == before.pcrs_before.end() || !now) {
      fail("PCR " + std::to_string(pcr) + " cannot be read: the board has no real TPM");
    } else {
      const Digest want = extended ? Extend(old->second, *digest) : old->second;
      if (*now != want)
        fail("PCR " + std::to_string(pcr) + " is " + Hex(Bytes(*now)) + ", expected " + Hex(Bytes(want)) +
             (extended ? " (the old value extended with the digest)" : " (unchanged)"));
    }
  }
  if (expect.contains("pcr_value")) {  // the PCR's whole value, not a change
    const json &e = expect["pcr_value"];
    const auto pcr = static_cast<uint32_t>(Number(e["pcr"], where, "expect.pcr_value.pcr", kPcrCount - 1));
    const Digest want = DigestOf(e["value"], where, "expect.pcr_value.value");
    const std::optional<Digest> now = board_->ReadPcrDirect(pcr);
    if (!now)
      fail("PCR " + std::to_string(pcr) + " cannot be read: the board has no real TPM");
    else if (*now != want)
      fail("PCR " + std::to_string(pcr) + " is " + Hex(Bytes(*now)) + ", expected " + Hex(Bytes(want)));
  }
  if (expect.contains("variable_writes")) {
    const json &list = Array(expect["variable_writes"], where, "expect.variable_writes");
    const auto &calls = board_->firmware().smm_variable().set_calls();
    const size_t made = calls.size() - before.variable_calls_before;
    if (made != list.size())
      fail(std::to_string(made) + " SetVariable calls were made, expected " + std::to_string(list.size()));
    for (size_t i = 0; i < std::min(made, list.size()); ++i) {
      const std::string key = "expect.variable_writes[" + std::to_string(i) + "]";
      const json &w = Object(list[i], where, key);
      const sim::SetVariableCall &call = calls[before.variable_calls_before + i];
      const std::string got_guid = call.guid ? GuidText(reinterpret_cast<const uint8_t *>(&*call.guid)) : "(null)";
      if (w.contains("name") && Utf8(call.name) != String(w["name"], where, key + ".name"))
        fail("SetVariable " + std::to_string(i + 1) + " named " + Utf8(call.name));
      if (w.contains("guid") && got_guid != LowerCase(String(w["guid"], where, key + ".guid")))
        fail("SetVariable " + std::to_string(i + 1) + " had GUID " + got_guid);
      if (w.contains("attributes") && call.attributes != Number(w["attributes"], where, key + ".attributes"))
        fail("SetVariable " + std::to_string(i + 1) + " had attributes " + Hex32(call.attributes));
      if (w.contains("hex") || w.contains("text") || w.contains("fill")) {
        if (call.data != BytesOf(w, where, key))
          fail("SetVariable " + std::to_string(i + 1) + " wrote " + Hex(call.data));
      }
    }
  }
  if (expect.contains("tpm_commands")) {
    const uint64_t want = Number(expect["tpm_commands"], where, "expect.tpm_commands");
    const uint64_t got = board_->tpm_commands() - before.tpm_commands_before;
    if (got != want) fail("the TPM executed " + std::to_string(got) + " commands, expected " + std::to_string(want));
  }
  if (expect.contains("fifo_bytes")) {
    const uint64_t want = Number(expect["fifo_bytes"], where, "expect.fifo_bytes");
    const uint64_t got = board_->fifo_bytes() - before.fifo_bytes_before;
    if (got != want)
      fail(std::to_string(got) + " bytes were written to the TPM's data FIFO, expected " + std::to_string(want));
  }
}

void ScenarioRun::Report(size_t i, bool passed, const std::vector<std::string> &failures, const json &observed) const {
  const json &step = scenario_["steps"][i];
  std::string action;
  for (const char *a : kActions)
    if (step.is_object() && step.contains(a)) action = a;
  if (json_) {
    json line = Document("run");
    line.update({{"record", "step"},  {"file", file_},       {"scenario", scenario_.value("name", file_)}, {"step", i + 1},
                 {"action", action}, {"result", passed ? "pass" : "fail"}, {"failures", failures},
                 {"observed", observed}});
    if (step.contains("name")) line["name"] = step["name"];
    std::printf("%s\n", line.dump().c_str());
    return;
  }
  std::printf("  %s  %s: %s", passed ? "pass" : "FAIL", StepWhere(i).step.c_str(), action.c_str());
  if (observed.contains("return_code"))
    std::printf(", EAX %s %s: %s", observed["return_code"]["value"].get<std::string>().c_str(),
                observed["return_code"]["name"].get<std::string>().c_str(),
                observed["return_code"]["meaning"].get<std::string>().c_str());
  if (observed.contains("bytes")) std::printf(", %s", observed["bytes"].get<std::string>().c_str());
  if (observed.contains("pcr"))
    std::printf(", PCR %u = %s", observed["pcr"].get<unsigned>(),
                observed.value("value", "(" + observed.value("error", std::string()) + ")").c_str());
  if (observed.contains("bytes_used"))
    std::printf(", LASA %s, %llu bytes used, last event %s (a scan: %llu bytes, last event %s)",
                observed["lasa"].get<std::string>().c_str(), observed["bytes_used"].get<unsigned long long>(),
                observed["last_event"].get<std::string>().c_str(), observed["scan_bytes_used"].get<unsigned long long>(),
                observed["scan_last_event"].get<std::string>().c_str());
  std::printf("\n");
  for (const std::string &failure : failures) std::printf("        %s\n", failure.c_str());
}

// Runs one step; false when the scenario cannot go on after it.
bool ScenarioRun::RunStep(size_t i, Outcome &outcome) {
  const json &steps = scenario_["steps"];
  const json &step = steps[i];
  const Where where = StepWhere(i);
  const json expect = step.value("expect", json::object());
  json observed = json::object();
  std::vector<std::string> failures;
  bool goes_on = true;
  try {
    StepState before;
    if (expect.contains("unchanged")) {
      for (const json &range : expect["unchanged"])
        before.unchanged_before.push_back(board_->caller().ReadBlock(Number(range["address"], where, "address"),
                                                                     Number(range["length"], where, "length")));
    }
    before.log_before = board_->machine().memory.Bytes(board_->log_area().base(), board_->log_area().size());
    for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr) {
      if (auto value = board_->ReadPcrDirect(pcr)) before.pcrs_before[pcr] = *value;
    }
    before.tpm_commands_before = board_->tpm_commands();
    before.fifo_bytes_before = board_->fifo_bytes();
    before.variable_calls_before = board_->firmware().smm_variable().set_calls().size();
    // The first step also answers for what the boot sent.
    if (i != 0 && board_->script() != nullptr) before.script_mismatches_before = board_->script()->mismatches.size();

    if (const auto fault = DriverFaultDuring(board_->machine(), [&] { Act(step, where, observed); })) {
      failures.push_back(*fault);
      failures.push_back("the scenario stops here: the driver's state is unknown after a fault");
      goes_on = false;
    } else {
      Expect(expect, where, before, failures, observed);
    }
    if (const ScriptEngine *script = board_->script()) {
      for (size_t k = before.script_mismatches_before; k < script->mismatches.size(); ++k)
        failures.push_back(script->mismatches[k]);
      // The last step also answers for the entries no command reached.
      if (i + 1 == steps.size())
        for (const std::string &unused : script->Unused()) failures.push_back(unused);
    }
  } catch (const InputError &e) {
    // What the checks before the run could not know: this scenario stops, the next one runs.
    failures.push_back(e.what());
    failures.push_back("the scenario stops here");
    goes_on = false;
  }
  const bool passed = failures.empty();
  ++outcome.steps;
  if (!passed) ++outcome.steps_failed;
  outcome.passed = outcome.passed && passed;
  Report(i, passed, failures, observed);
  return goes_on;
}

ScenarioRun::Outcome ScenarioRun::Run() {
  if (!json_) std::printf("%s: %s\n", file_.c_str(), scenario_.value("name", file_).c_str());
  Outcome outcome;
  try {
    board_ = std::make_unique<Board>(ParseBoard(BoardJson(), Where{file_, ""}));
  } catch (const InputError &e) {
    // The boot is the first step's ground: that step fails with the reason.
    outcome = {false, 1, 1};
    Report(0, false, {std::string("the board could not be booted: ") + e.what()}, json::object());
    return outcome;
  }
  for (size_t i = 0; i < scenario_["steps"].size(); ++i)
    if (!RunStep(i, outcome)) break;
  // After a fault the machine is left inside an SMI; it is torn down all the same, so that the next scenario
  // boots a machine of its own at the same addresses.
  board_.reset();
  return outcome;
}

// The files as run takes them, every one read and checked before the first boots.
struct CheckedScenarios {
  std::vector<std::pair<std::string, json>> scenarios;
  json base_board = json::object();
};

CheckedScenarios ReadScenarios(const std::vector<std::string> &files, const std::string &board_file) {
  CheckedScenarios checked;
  for (const std::string &file : files) checked.scenarios.emplace_back(file, ReadJsonFile(file));
  if (!board_file.empty()) {
    checked.base_board = ReadJsonFile(board_file);
    (void)ParseBoard(checked.base_board, Where{board_file, ""});
  }
  for (const auto &[file, scenario] : checked.scenarios) ScenarioRun(file, scenario, checked.base_board, false).Check();
  return checked;
}

}  // namespace

void CheckScenarios(const std::vector<std::string> &files, const std::string &board_file) {
  (void)ReadScenarios(files, board_file);
}

int RunScenarios(const std::vector<std::string> &files, bool json_output, const std::string &board_file) {
  const CheckedScenarios checked = ReadScenarios(files, board_file);
  const auto &scenarios = checked.scenarios;
  const json &base_board = checked.base_board;
  size_t failed = 0, steps = 0, steps_failed = 0;
  for (const auto &[file, scenario] : scenarios) {
    const ScenarioRun::Outcome outcome = ScenarioRun(file, scenario, base_board, json_output).Run();
    if (!outcome.passed) ++failed;
    steps += outcome.steps;
    steps_failed += outcome.steps_failed;
  }
  if (json_output) {
    json summary = Document("run");
    summary.update({{"record", "summary"},
                    {"scenarios", scenarios.size()},
                    {"scenarios_passed", scenarios.size() - failed},
                    {"steps", steps},
                    {"steps_failed", steps_failed},
                    {"result", failed == 0 ? "pass" : "fail"}});
    std::printf("%s\n", summary.dump().c_str());
  } else {
    std::printf("%zu of %zu scenarios passed\n", scenarios.size() - failed, scenarios.size());
  }
  return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace tcgsim
