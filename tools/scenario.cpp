#include "tools/scenario.h"

#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/smm_core.h"
#include "tools/board_setup.h"
#include "tools/decode.h"
#include "tools/format.h"
#include "tools/log_decoder.h"
#include "tools/report.h"

namespace tcgsim {

namespace {

using nlohmann::json;

constexpr uint8_t kSentinel = 0xA5;
constexpr uint64_t kMaxBlock = 16 << 20;

// Where in the file a value sits, for errors: "board.memory[2].base".
struct Where {
  std::string file;
  std::string step;  // "" for the board
  [[noreturn]] void Fail(const std::string &key, const std::string &why) const {
    throw InputError(file + ": " + (step.empty() ? "" : step + ": ") + "\"" + key + "\": " + why);
  }
};

uint64_t Number(const json &value, const Where &where, const std::string &key, uint64_t max = UINT64_MAX) {
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > max) where.Fail(key, std::to_string(value.get<uint64_t>()) + " is " + RangeText(0, max));
    return value.get<uint64_t>();
  }
  if (value.is_string()) {
    try {
      return ParseNumber(value.get<std::string>(), "", max);
    } catch (const InputError &e) {
      where.Fail(key, e.what());
    }
  }
  where.Fail(key, "must be a number (or a string such as \"0x12000000\")");
}

bool Flag(const json &value, const Where &where, const std::string &key) {
  if (!value.is_boolean()) where.Fail(key, "must be true or false");
  return value.get<bool>();
}

std::string String(const json &value, const Where &where, const std::string &key) {
  if (!value.is_string()) where.Fail(key, "must be a string");
  return value.get<std::string>();
}

const json &Object(const json &value, const Where &where, const std::string &key) {
  if (!value.is_object()) where.Fail(key, "must be an object");
  return value;
}

const json &Array(const json &value, const Where &where, const std::string &key) {
  if (!value.is_array()) where.Fail(key, "must be a list");
  return value;
}

// Keys an object may hold; anything else is a typing mistake worth a clear error.
void OnlyKeys(const json &object, const Where &where, const std::string &key, std::initializer_list<const char *> keys) {
  for (const auto &[name, _] : object.items()) {
    bool known = false;
    for (const char *k : keys) known = known || name == k;
    if (!known) where.Fail(key.empty() ? name : key + "." + name, "is not a key of this format");
  }
}

// Bytes given as {"hex": ...}, {"text": ...} or {"fill": N, "length": N} inside an object.
std::vector<uint8_t> BytesOf(const json &object, const Where &where, const std::string &key) {
  if (object.contains("hex")) {
    try {
      return ParseHex(String(object["hex"], where, key + ".hex"), "hex");
    } catch (const InputError &e) {
      where.Fail(key + ".hex", e.what());
    }
  }
  if (object.contains("text")) {
    const std::string text = String(object["text"], where, key + ".text");
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  if (object.contains("fill")) {
    if (!object.contains("length")) where.Fail(key + ".length", "is needed with \"fill\"");
    const uint64_t length = Number(object["length"], where, key + ".length", kMaxBlock);
    return std::vector<uint8_t>(length, static_cast<uint8_t>(Number(object["fill"], where, key + ".fill", 0xFF)));
  }
  where.Fail(key, "needs \"hex\", \"text\" or \"fill\" with \"length\"");
}

Digest DigestOf(const json &value, const Where &where, const std::string &key) {
  std::vector<uint8_t> bytes;
  try {
    bytes = ParseHex(String(value, where, key), "digest");
  } catch (const InputError &e) {
    where.Fail(key, e.what());
  }
  if (bytes.size() != 20) where.Fail(key, "a SHA-1 digest is 20 bytes");
  Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

uint32_t MemoryType(const json &value, const Where &where, const std::string &key) {
  static const std::pair<const char *, uint32_t> kTypes[] = {
      {"reserved", 0},      {"loader-code", 1},  {"loader-data", 2},  {"boot-code", 3},
      {"boot-data", 4},     {"runtime-code", 5}, {"runtime-data", 6}, {"conventional", 7},
      {"unusable", 8},      {"acpi-reclaim", 9}, {"acpi-nvs", 10},    {"mmio", 11},
      {"mmio-port", 12},    {"pal-code", 13},    {"persistent", 14},
  };
  if (value.is_string()) {
    for (const auto &[name, type] : kTypes)
      if (value.get<std::string>() == name) return type;
  }
  return static_cast<uint32_t>(Number(value, where, key, 0xFFFFFFFF));
}

uint32_t EventType(const json &value, const Where &where, const std::string &key) {
  if (value.is_string()) {
    if (auto named = EventTypeFromName(value.get<std::string>())) return *named;
  }
  return static_cast<uint32_t>(Number(value, where, key, 0xFFFFFFFF));
}

EFI_SMM_SAVE_STATE_REGISTER SaveStateRegister(const json &value, const Where &where, const std::string &key) {
  static const std::pair<const char *, EFI_SMM_SAVE_STATE_REGISTER> kRegisters[] = {
      {"rax", EFI_SMM_SAVE_STATE_REGISTER_RAX}, {"rbx", EFI_SMM_SAVE_STATE_REGISTER_RBX},
      {"rcx", EFI_SMM_SAVE_STATE_REGISTER_RCX}, {"rdx", EFI_SMM_SAVE_STATE_REGISTER_RDX},
      {"rsi", EFI_SMM_SAVE_STATE_REGISTER_RSI}, {"rdi", EFI_SMM_SAVE_STATE_REGISTER_RDI},
  };
  const std::string name = String(value, where, key);
  for (const auto &[n, reg] : kRegisters)
    if (name == n) return reg;
  where.Fail(key, "must be one of rax, rbx, rcx, rdx, rsi, rdi");
}

// An EFI status by name ("EFI_WRITE_PROTECTED") or number.
EFI_STATUS Status(const json &value, const Where &where, const std::string &key) {
  static const char *const kNames[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",       "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES", "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",    "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",       "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",  "EFI_ABORTED",          "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
  };
  constexpr EFI_STATUS kErrorBit = EFI_STATUS{1} << 63;
  if (value.is_string()) {
    for (size_t i = 0; i < std::size(kNames); ++i)
      if (value.get<std::string>() == kNames[i]) return i == 0 ? 0 : kErrorBit | i;
  }
  return static_cast<EFI_STATUS>(Number(value, where, key));
}

std::string Utf8(const std::u16string &text) {
  std::string out;
  // Each UTF-16 unit from 0x80 up becomes one '?', which is enough for comparing and printing
  // ASCII variable names.
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

std::string GuidText(const EFI_GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

BoardOptions ParseBoard(const json &board, const Where &where) {
  BoardOptions options;
  Object(board, where, "board");
  OnlyKeys(board, where, "board",
           {"memory", "log_area", "interface", "capability", "reported_log", "events", "physical_address_bits", "cpus",
            "memory_map_extra", "gcd", "memory_attributes", "end_of_dxe", "ready_to_lock", "smi_value", "tpm",
            "tpm_disabled", "unreadable_registers", "smram_pool_exhausted", "variable_service"});
  if (board.contains("memory")) {
    std::vector<RamRegion> regions;
    const json &list = Array(board["memory"], where, "board.memory");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "board.memory[" + std::to_string(i) + "]";
      const json &r = Object(list[i], where, key);
      OnlyKeys(r, where, key, {"name", "base", "size", "type"});
      for (const char *needed : {"base", "size", "type"})
        if (!r.contains(needed)) where.Fail(key + "." + needed, "is missing");
      regions.push_back({r.value("name", "region " + std::to_string(i)), Number(r["base"], where, key + ".base"),
                         Number(r["size"], where, key + ".size"), MemoryType(r["type"], where, key + ".type")});
    }
    options.memory = regions;
  }
  if (board.contains("log_area")) {
    const json &area = Object(board["log_area"], where, "board.log_area");
    OnlyKeys(area, where, "board.log_area", {"base"});  // the area is 64 KiB, as the driver takes it to be
    if (area.contains("base")) options.log_base = Number(area["base"], where, "board.log_area.base");
  }
  if (board.contains("interface")) {
    const std::string state = String(board["interface"], where, "board.interface");
    if (state == "open")
      options.interface = InterfaceAtLoad::Open;
    else if (state == "no-tcg-protocol")
      options.interface = InterfaceAtLoad::NoTcgProtocol;
    else if (state == "tpm-refused")
      options.interface = InterfaceAtLoad::TpmRefused;
    else
      where.Fail("board.interface", "must be \"open\", \"no-tcg-protocol\" or \"tpm-refused\"");
  }
  if (board.contains("capability")) {
    const json &cap = Object(board["capability"], where, "board.capability");
    OnlyKeys(cap, where, "board.capability", {"spec_version", "deactivated"});
    if (cap.contains("spec_version")) {
      const std::string version = String(cap["spec_version"], where, "board.capability.spec_version");
      unsigned major = 0, minor = 0;
      if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255)
        where.Fail("board.capability.spec_version", "must read MAJOR.MINOR, such as \"1.2\"");
      options.capability.ProtocolSpecVersion.Major = static_cast<uint8_t>(major);
      options.capability.ProtocolSpecVersion.Minor = static_cast<uint8_t>(minor);
    }
    if (cap.contains("deactivated"))
      options.capability.TPMDeactivatedFlag = Flag(cap["deactivated"], where, "board.capability.deactivated");
  }
  if (board.contains("reported_log")) {
    const json &reported = Object(board["reported_log"], where, "board.reported_log");
    OnlyKeys(reported, where, "board.reported_log", {"last_entry"});
    if (reported.contains("last_entry"))
      options.reported_last_entry = Number(reported["last_entry"], where, "board.reported_log.last_entry");
  }
  if (board.contains("events")) {
    std::vector<PreBootEvent> events;
    const json &list = Array(board["events"], where, "board.events");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "board.events[" + std::to_string(i) + "]";
      const json &e = Object(list[i], where, key);
      // The boot-time TCG driver measures each event's data: its digest is the data's SHA-1.
      OnlyKeys(e, where, key, {"pcr", "type", "hex", "text", "fill", "length"});
      PreBootEvent event;
      event.pcr = static_cast<uint32_t>(Number(e.value("pcr", json(0)), where, key + ".pcr", 0xFFFFFFFF));
      event.event_type = EventType(e.value("type", json(0)), where, key + ".type");
      if (e.contains("hex") || e.contains("text") || e.contains("fill")) event.data = BytesOf(e, where, key);
      events.push_back(event);
    }
    options.events = events;
  }
  if (board.contains("physical_address_bits"))
    options.physical_address_bits =
        static_cast<unsigned>(Number(board["physical_address_bits"], where, "board.physical_address_bits", 64));
  if (board.contains("cpus")) options.cpus = static_cast<unsigned>(Number(board["cpus"], where, "board.cpus", 64));
  if (board.contains("memory_map_extra")) {
    const json &list = Array(board["memory_map_extra"], where, "board.memory_map_extra");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "board.memory_map_extra[" + std::to_string(i) + "]";
      const json &d = Object(list[i], where, key);
      OnlyKeys(d, where, key, {"type", "start", "pages"});
      EFI_MEMORY_DESCRIPTOR descriptor{};
      descriptor.Type = MemoryType(d.value("type", json(0)), where, key + ".type");
      descriptor.PhysicalStart = Number(d.value("start", json(0)), where, key + ".start");
      descriptor.NumberOfPages = Number(d.value("pages", json(0)), where, key + ".pages");
      descriptor.Attribute = 0xF;
      options.extra_memory_map.push_back(descriptor);
    }
  }
  if (board.contains("gcd")) {
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd;
    const json &list = Array(board["gcd"], where, "board.gcd");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "board.gcd[" + std::to_string(i) + "]";
      const json &d = Object(list[i], where, key);
      OnlyKeys(d, where, key, {"type", "base", "length", "capabilities"});
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
      descriptor.GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(Number(d.value("type", json(0)), where, key + ".type", 7));
      descriptor.BaseAddress = Number(d.value("base", json(0)), where, key + ".base");
      descriptor.Length = Number(d.value("length", json(0)), where, key + ".length");
      descriptor.Capabilities = Number(d.value("capabilities", json(0)), where, key + ".capabilities");
      gcd.push_back(descriptor);
    }
    options.gcd_map = gcd;
  }
  if (board.contains("memory_attributes")) {
    std::vector<EFI_MEMORY_DESCRIPTOR> attributes;
    const json &list = Array(board["memory_attributes"], where, "board.memory_attributes");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "board.memory_attributes[" + std::to_string(i) + "]";
      const json &d = Object(list[i], where, key);
      OnlyKeys(d, where, key, {"type", "start", "pages", "attribute"});
      EFI_MEMORY_DESCRIPTOR descriptor{};
      descriptor.Type = MemoryType(d.value("type", json(0)), where, key + ".type");
      descriptor.PhysicalStart = Number(d.value("start", json(0)), where, key + ".start");
      descriptor.NumberOfPages = Number(d.value("pages", json(0)), where, key + ".pages");
      descriptor.Attribute = Number(d.value("attribute", json(0)), where, key + ".attribute");
      attributes.push_back(descriptor);
    }
    options.memory_attributes = attributes;
  }
  if (board.contains("end_of_dxe")) options.end_of_dxe = Flag(board["end_of_dxe"], where, "board.end_of_dxe");
  if (board.contains("ready_to_lock"))
    options.ready_to_lock = Flag(board["ready_to_lock"], where, "board.ready_to_lock");
  if (board.contains("smi_value"))
    options.smi_value = static_cast<uint32_t>(Number(board["smi_value"], where, "board.smi_value", 0xFFFFFFFF));
  if (board.contains("tpm")) {
    const json &tpm = board["tpm"];
    if (tpm.is_object()) {
      OnlyKeys(tpm, where, "board.tpm", {"script"});
      const json list = Array(tpm.value("script", json()), where, "board.tpm.script");
      options.tpm = TpmKind::Scripted;
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string key = "board.tpm.script[" + std::to_string(i) + "]";
        const json &x = Object(list[i], where, key);
        OnlyKeys(x, where, key, {"command", "response"});
        ScriptedExchange exchange;
        try {
          exchange.command = ParseHex(String(x.value("command", json()), where, key + ".command"), "command");
          exchange.response = ParseHex(String(x.value("response", json()), where, key + ".response"), "response");
        } catch (const InputError &e) {
          where.Fail(key, e.what());
        }
        options.tpm_script.push_back(exchange);
      }
    } else {
      const std::string kind = String(tpm, where, "board.tpm");
      if (kind == "libtpms")
        options.tpm = TpmKind::Libtpms;
      else if (kind == "refuses-extend")
        options.tpm = TpmKind::RefusesExtend;
      else if (kind == "absent")
        options.tpm = TpmKind::Absent;
      else if (kind == "never-answers")
        options.tpm = TpmKind::NeverAnswers;
      else
        where.Fail("board.tpm",
                   "must be \"libtpms\", \"refuses-extend\", \"absent\", \"never-answers\" or {\"script\": [...]}");
    }
  }
  if (board.contains("tpm_disabled")) options.tpm_disabled = Flag(board["tpm_disabled"], where, "board.tpm_disabled");
  if (board.contains("unreadable_registers")) {
    const json &list = Array(board["unreadable_registers"], where, "board.unreadable_registers");
    for (size_t i = 0; i < list.size(); ++i)
      options.unreadable_registers.push_back(
          SaveStateRegister(list[i], where, "board.unreadable_registers[" + std::to_string(i) + "]"));
  }
  if (board.contains("smram_pool_exhausted"))
    options.smram_pool_exhausted = Flag(board["smram_pool_exhausted"], where, "board.smram_pool_exhausted");
  if (board.contains("variable_service")) {
    const json &service = board["variable_service"];
    if (service.is_string() && service.get<std::string>() == "absent") {
      options.variable_service_absent = true;
    } else {
      const json &v = Object(service, where, "board.variable_service");
      OnlyKeys(v, where, "board.variable_service", {"status", "statuses"});
      if (v.contains("status")) options.variable_status = Status(v["status"], where, "board.variable_service.status");
      if (v.contains("statuses")) {
        const json &list = Array(v["statuses"], where, "board.variable_service.statuses");
        for (size_t i = 0; i < list.size(); ++i)
          options.variable_answers.push_back(
              Status(list[i], where, "board.variable_service.statuses[" + std::to_string(i) + "]"));
      }
    }
  }
  return options;
}

// A memory fault of the driver during a step ends the scenario with a
// message instead of the program: the step runs under this guard.
sigjmp_buf fault_return;
// Read inside the signal handler, hence volatile sig_atomic_t. It tells a fault of a guarded
// action from a fault elsewhere in the program.
volatile sig_atomic_t guarding = 0;
// Written by the handler and read after the jump back; volatile keeps the compiler from assuming
// it is unchanged.
volatile uint64_t fault_address = 0;

void OnFault(int, siginfo_t *info, void *) {
  if (!guarding) {
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGBUS, SIG_DFL);
    return;  // not ours: the default action follows on return
  }
  fault_address = reinterpret_cast<uint64_t>(info->si_addr);
  siglongjmp(fault_return, 1);
}

// Runs the action; false (and the faulting address) when the driver touched
// memory that is not mapped or is protected.
bool Guarded(const std::function<void()> &action, uint64_t *address) {
  // The jump buffer and the flag are shared globals, so a guarded action must not call Guarded
  // again. After a fault the C++ destructors between the action and this frame do not run, so
  // whatever the action held stays as it was; Run gives up the board for that reason.
  struct sigaction handler {}, old_segv {}, old_bus {};
  handler.sa_sigaction = OnFault;
  // SA_SIGINFO brings the faulting address; SA_NODEFER leaves the signal unblocked while the
  // handler runs, which ends by a jump and not by a return.
  handler.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&handler.sa_mask);
  sigaction(SIGSEGV, &handler, &old_segv);
  sigaction(SIGBUS, &handler, &old_bus);
  bool ok = true;
  // The first pass returns 0 and runs the action. A fault comes back here with 1, and the nonzero
  // second argument makes the signal mask part of what is restored.
  if (sigsetjmp(fault_return, 1) == 0) {
    guarding = 1;
    action();
  } else {
    ok = false;
    *address = fault_address;
  }
  // Both a normal finish and a fault arrive here. The flag is cleared before the earlier handlers
  // are put back.
  guarding = 0;
  sigaction(SIGSEGV, &old_segv, nullptr);
  sigaction(SIGBUS, &old_bus, nullptr);
  return ok;
}

struct Registers {
  std::optional<uint32_t> value[6];
};
// The index into this list is also the index RegisterOf takes, so both must keep the same order; 0
// is EAX, which Expect treats as the return code.
constexpr const char *kRegisterNames[] = {"eax", "ebx", "ecx", "edx", "esi", "edi"};

uint64_t &RegisterOf(sim::CpuRegisters &regs, size_t i) {
  uint64_t *all[] = {&regs.rax, &regs.rbx, &regs.rcx, &regs.rdx, &regs.rsi, &regs.rdi};
  return *all[i];
}

class ScenarioRun {
 public:
  ScenarioRun(const std::string &file, const json &scenario, bool json_output)
      : file_(file), scenario_(scenario), json_(json_output) {}

  // Parses the whole file, every step's values included, so that a malformed
  // step stops the run before any scenario runs.
  void Check();
  // Steps after a fault are not run and not counted in steps.
  struct Outcome {
    bool passed = true;
    size_t steps = 0, steps_failed = 0;
  };
  Outcome Run();

 private:
  struct StepState {
    std::vector<uint8_t> log_before;
    std::map<uint32_t, Digest> pcrs_before;
    uint64_t tpm_commands_before = 0;
    // Also the index of the first SetVariable call the step makes.
    size_t variable_calls_before = 0;
    size_t script_mismatches_before = 0;
  };

  Where StepWhere(size_t i) const;
  // The ranges `expect.unchanged` names, checked.
  std::vector<std::pair<uint64_t, uint64_t>> SentinelRanges(const json &expect, const Where &where) const;
  void CheckStep(size_t i, const json &step) const;
  // The step's action; observations go into `observed`.
  void Act(const json &step, const Where &where, json &observed);
  void Expect(const json &expect, const Where &where, const StepState &before, std::vector<std::string> &failures,
              json &observed);
  unsigned Cpu(const json &object, const Where &where, const std::string &key) const;
  std::string FaultMessage(uint64_t address) const;

  std::string file_;
  const json &scenario_;
  bool json_;
  std::unique_ptr<Board> board_;
  // Check() walks every step with no board: values are parsed, nothing is done.
  bool checking_ = false;
  unsigned cpus_ = 0;  // the board's processors, for checking "cpu"
};

std::vector<std::pair<uint64_t, uint64_t>> ScenarioRun::SentinelRanges(const json &expect, const Where &where) const {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const json &list = Array(expect["unchanged"], where, "expect.unchanged");
  for (size_t k = 0; k < list.size(); ++k) {
    const std::string key = "expect.unchanged[" + std::to_string(k) + "]";
    const json &u = Object(list[k], where, key);
    OnlyKeys(u, where, key, {"address", "length"});
    ranges.emplace_back(Number(u.value("address", json()), where, key + ".address"),
                        Number(u.value("length", json()), where, key + ".length", kMaxBlock));
  }
  return ranges;
}

Where ScenarioRun::StepWhere(size_t i) const {
  // Steps count from 1 in messages. The type tests are needed because CheckStep asks for this
  // place before it knows that the step is an object or its name a string.
  const json &step = scenario_["steps"][i];
  std::string name = "step " + std::to_string(i + 1);
  if (step.is_object() && step.contains("name") && step["name"].is_string())
    name += " (" + step["name"].get<std::string>() + ")";
  return {file_, name};
}

// CheckStep counts these keys in a step, and Run uses them to name the action.
const char *const kActions[] = {"write", "registers", "smi", "read", "read_pcr", "log_bookkeeping"};

void ScenarioRun::CheckStep(size_t i, const json &step) const {
  const Where where = StepWhere(i);
  Object(step, where, "step");
  OnlyKeys(step, where, "", {"name", "write", "registers", "smi", "read", "read_pcr", "log_bookkeeping", "expect"});
  int actions = 0;
  for (const char *action : kActions) actions += step.contains(action) ? 1 : 0;
  if (actions != 1)
    where.Fail("step", "needs exactly one of write, registers, smi, read, read_pcr, log_bookkeeping");
  if (step.contains("expect")) {
    const json &expect = Object(step["expect"], where, "expect");
    OnlyKeys(expect, where, "expect",
             {"registers", "memory", "unchanged", "log", "pcr_extended", "pcr_unchanged", "tpm_commands",
              "variable_writes"});
  }
}

void ScenarioRun::Check() {
  const Where where{file_, ""};
  Object(scenario_, where, "scenario");
  OnlyKeys(scenario_, where, "", {"name", "description", "board", "steps"});
  if (!scenario_.contains("steps")) where.Fail("steps", "is missing: a scenario needs at least one step");
  const json &steps = Array(scenario_["steps"], where, "steps");
  for (size_t i = 0; i < steps.size(); ++i) CheckStep(i, steps[i]);
  cpus_ = ParseBoard(scenario_.value("board", json::object()), where).cpus;
  checking_ = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    json observed;
    std::vector<std::string> failures;
    Act(steps[i], StepWhere(i), observed);
    Expect(steps[i].value("expect", json::object()), StepWhere(i), StepState{}, failures, observed);
  }
  checking_ = false;
}

unsigned ScenarioRun::Cpu(const json &object, const Where &where, const std::string &key) const {
  if (!object.contains("cpu")) return 0;
  const size_t cpus = board_ ? board_->machine().cpus.size() : cpus_;
  const uint64_t cpu = Number(object["cpu"], where, key + ".cpu");
  if (cpus == 0) where.Fail(key + ".cpu", "the board has no CPUs");
  if (cpu >= cpus) where.Fail(key + ".cpu", std::to_string(cpu) + " is " + RangeText(0, cpus - 1) + ": the board's CPUs");
  return static_cast<unsigned>(cpu);
}

std::string ScenarioRun::FaultMessage(uint64_t address) const {
  const sim::Memory &memory = board_->machine().memory;
  const sim::Region *region = memory.RegionAt(address);
  if (region == nullptr) return "the driver touched unmapped memory at " + Address(address);
  if (address >= sim::layout::kSmramBase && address < sim::layout::kSmramBase + sim::layout::kSmramSize)
    return "the driver touched SMRAM it was not given, at " + Address(address);
  return "the driver touched protected memory at " + Address(address) + " (" + region->name + ")";
}

void ScenarioRun::Act(const json &step, const Where &where, json &observed) {
  auto need_mapped = [&](uint64_t address, uint64_t length, const std::string &key) {
    if (!board_->machine().memory.IsMapped(address, length))
      where.Fail(key, Address(address) + " (" + std::to_string(length) + " bytes) is not mapped memory of the board");
  };
  if (step.contains("write")) {
    const json &write = Object(step["write"], where, "write");
    OnlyKeys(write, where, "write", {"address", "hex", "text", "fill", "length"});
    const uint64_t address = Number(write.value("address", json()), where, "write.address");
    const std::vector<uint8_t> bytes = BytesOf(write, where, "write");
    if (checking_) return;
    need_mapped(address, bytes.size(), "write.address");
    board_->machine().memory.Write(address, bytes.data(), bytes.size());
    observed["address"] = Address(address);
    observed["length"] = bytes.size();
  } else if (step.contains("registers") || step.contains("smi")) {
    const bool smi = step.contains("smi");
    const std::string key = smi ? "smi" : "registers";
    const json &regs = Object(step[key], where, key);
    OnlyKeys(regs, where, key, {"cpu", "ah", "value", "eax", "ebx", "ecx", "edx", "esi", "edi"});
    const unsigned cpu = Cpu(regs, where, key);
    std::optional<uint64_t> values[6];
    for (size_t i = 0; i < 6; ++i) {
      if (regs.contains(kRegisterNames[i]))
        values[i] = Number(regs[kRegisterNames[i]], where, key + "." + kRegisterNames[i], 0xFFFFFFFF);
    }
    std::optional<uint64_t> ah, smi_value;
    if (regs.contains("ah")) ah = Number(regs["ah"], where, key + ".ah", 0xFF);
    if (regs.contains("value")) smi_value = Number(regs["value"], where, "smi.value", 0xFF);
    if (checking_) return;
    sim::Machine &machine = board_->machine();
    sim::CpuRegisters &state = machine.cpus[cpu].registers;
    for (size_t i = 0; i < 6; ++i) {
      if (values[i]) RegisterOf(state, i) = (RegisterOf(state, i) & 0xFFFFFFFF00000000ull) | *values[i];
    }
    if (ah) state.rax = (state.rax & ~uint64_t{0xFF00}) | *ah << 8;
    if (!smi) return;
    json before = json::object();
    for (size_t i = 0; i < 6; ++i) before[kRegisterNames[i]] = Hex32(static_cast<uint32_t>(RegisterOf(state, i)));
    const uint8_t value = static_cast<uint8_t>(smi_value.value_or(board_->smi_value()));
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
    OnlyKeys(read, where, "read", {"address", "length"});
    const uint64_t address = Number(read.value("address", json()), where, "read.address");
    const uint64_t length = Number(read.value("length", json()), where, "read.length", kMaxBlock);
    if (checking_) return;
    need_mapped(address, length, "read.address");
    observed["address"] = Address(address);
    observed["bytes"] = Hex(board_->machine().memory.Bytes(address, length));
  } else if (step.contains("read_pcr")) {
    const uint32_t pcr = static_cast<uint32_t>(Number(step["read_pcr"], where, "read_pcr", kPcrCount - 1));
    if (checking_) return;
    const std::optional<Digest> value = board_->ReadPcrDirect(pcr);
    observed["pcr"] = pcr;
    if (value)
      observed["value"] = Hex(Bytes(*value));
    else
      observed["error"] = "no real TPM on this board";
  } else if (step.contains("log_bookkeeping")) {
    Flag(step["log_bookkeeping"], where, "log_bookkeeping");
    observed["lasa"] = Address(TcgServiceState.TcpaTable.Lasa);
    observed["laml"] = TcgServiceState.TcpaTable.Laml;
    observed["bytes_used"] = TcgServiceState.LogBytesUsed;
    observed["last_event"] = Address(TcgServiceState.LastEventAddress);
  }
}

void ScenarioRun::Expect(const json &expect, const Where &where, const StepState &before,
                         std::vector<std::string> &failures, json &) {
  auto machine = [&]() -> sim::Machine & { return board_->machine(); };
  auto fail = [&](const std::string &what) { failures.push_back(what); };
  if (expect.contains("registers")) {
    const json &regs = Object(expect["registers"], where, "expect.registers");
    OnlyKeys(regs, where, "expect.registers", {"cpu", "eax", "ebx", "ecx", "edx", "esi", "edi"});
    const unsigned cpu = Cpu(regs, where, "expect.registers");
    for (size_t i = 0; i < 6; ++i) {
      if (!regs.contains(kRegisterNames[i])) continue;
      const uint32_t want =
          static_cast<uint32_t>(Number(regs[kRegisterNames[i]], where, std::string("expect.registers.") + kRegisterNames[i], 0xFFFFFFFF));
      if (checking_) continue;
      const uint32_t got = static_cast<uint32_t>(RegisterOf(machine().cpus[cpu].registers, i));
      if (got != want) {
        std::string line = "CPU " + std::to_string(cpu) + " " + kRegisterNames[i] + " is " + Hex32(got) + ", expected " +
                           Hex32(want);
        if (i == 0) line += " (" + DecodeReturnCode(got).meaning + ")";
        fail(line);
      }
    }
  }
  if (expect.contains("memory")) {
    const json &list = Array(expect["memory"], where, "expect.memory");
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string key = "expect.memory[" + std::to_string(i) + "]";
      const json &m = Object(list[i], where, key);
      OnlyKeys(m, where, key, {"address", "hex", "text", "fill", "length"});
      const uint64_t address = Number(m.value("address", json()), where, key + ".address");
      const std::vector<uint8_t> want = BytesOf(m, where, key);
      if (checking_) continue;
      if (!machine().memory.IsMapped(address, want.size())) where.Fail(key + ".address", "is not mapped memory");
      const std::vector<uint8_t> got = machine().memory.Bytes(address, want.size());
      if (got != want) fail("bytes at " + Address(address) + " are " + Hex(got) + ", expected " + Hex(want));
    }
  }
  if (expect.contains("unchanged")) {
    for (const auto &[address, length] : SentinelRanges(expect, where)) {
      if (checking_) continue;
      const std::vector<uint8_t> got = machine().memory.Bytes(address, length);
      for (size_t at = 0; at < got.size(); ++at) {
        if (got[at] != kSentinel) {
          fail("the range at " + Address(address) + " changed: byte at " + Address(address + at) + " is " +
               Hex8(got[at]) + " (sentinel " + Hex8(kSentinel) + ")");
          break;
        }
      }
    }
  }
  if (expect.contains("log")) {
    const json &log = Object(expect["log"], where, "expect.log");
    OnlyKeys(log, where, "expect.log", {"bytes_used", "last_event", "appended"});
    if (log.contains("bytes_used")) {
      const uint64_t want = Number(log["bytes_used"], where, "expect.log.bytes_used");
      if (!checking_ && TcgServiceState.LogBytesUsed != want)
        fail("LogBytesUsed is " + std::to_string(TcgServiceState.LogBytesUsed) + ", expected " + std::to_string(want));
    }
    if (log.contains("last_event")) {
      const uint64_t want = Number(log["last_event"], where, "expect.log.last_event");
      if (!checking_ && TcgServiceState.LastEventAddress != want)
        fail("LastEventAddress is " + Address(TcgServiceState.LastEventAddress) + ", expected " + Address(want));
    }
    if (log.contains("appended")) {
      std::vector<uint8_t> want = before.log_before;
      const json &appended = log["appended"];
      if (!(appended.is_string() && appended.get<std::string>() == "none")) {
        const json &a = Object(appended, where, "expect.log.appended");
        OnlyKeys(a, where, "expect.log.appended", {"offset", "hex", "text", "fill", "length"});
        const uint64_t offset = Number(a.value("offset", json()), where, "expect.log.appended.offset");
        const std::vector<uint8_t> bytes = BytesOf(a, where, "expect.log.appended");
        if (offset + bytes.size() > sim::layout::kTcgLogAreaSize) where.Fail("expect.log.appended", "runs past the log area");
        if (!checking_ && offset + bytes.size() > want.size())
          where.Fail("expect.log.appended", "runs past the board's log area");
        if (!checking_) std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(offset));
      }
      const std::vector<uint8_t> got =
          checking_ ? want : machine().memory.Bytes(board_->log_area().base(), board_->log_area().size());
      for (size_t at = 0; at < got.size(); ++at) {
        if (got[at] != want[at]) {
          fail("the log area differs at offset " + std::to_string(at) + ": " + Hex8(got[at]) + ", expected " +
               Hex8(want[at]));
          break;
        }
      }
    }
  }
  if (expect.contains("pcr_extended") || expect.contains("pcr_unchanged")) {
    const bool extended = expect.contains("pcr_extended");
    uint32_t pcr = 0;
    std::optional<Digest> digest;
    if (extended) {
      const json &e = Object(expect["pcr_extended"], where, "expect.pcr_extended");
      OnlyKeys(e, where, "expect.pcr_extended", {"pcr", "digest"});
      pcr = static_cast<uint32_t>(Number(e.value("pcr", json()), where, "expect.pcr_extended.pcr", kPcrCount - 1));
      digest = DigestOf(e.value("digest", json()), where, "expect.pcr_extended.digest");
    } else {
      pcr = static_cast<uint32_t>(Number(expect["pcr_unchanged"], where, "expect.pcr_unchanged", kPcrCount - 1));
    }
    const auto old = before.pcrs_before.find(pcr);
    const std::optional<Digest> now = checking_ ? std::nullopt : board_->ReadPcrDirect(pcr);
    if (checking_) {
    } else if (old == before.pcrs_before.end() || !now) {
      fail("PCR " + std::to_string(pcr) + " cannot be read: the board has no real TPM");
    } else {
      const Digest want = extended ? Extend(old->second, *digest) : old->second;
      if (*now != want)
        fail("PCR " + std::to_string(pcr) + " is " + Hex(Bytes(*now)) + ", expected " + Hex(Bytes(want)) +
             (extended ? " (the old value extended with the digest)" : " (unchanged)"));
    }
  }
  if (expect.contains("variable_writes")) {
    const json &list = Array(expect["variable_writes"], where, "expect.variable_writes");
    if (checking_) {
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string key = "expect.variable_writes[" + std::to_string(i) + "]";
        const json &w = Object(list[i], where, key);
        OnlyKeys(w, where, key, {"name", "guid", "attributes", "hex", "text", "fill", "length"});
        if (w.contains("name")) String(w["name"], where, key + ".name");
        if (w.contains("guid")) String(w["guid"], where, key + ".guid");
        if (w.contains("attributes")) Number(w["attributes"], where, key + ".attributes");
        if (w.contains("hex") || w.contains("text") || w.contains("fill")) BytesOf(w, where, key);
      }
    }
    const auto &calls = checking_ ? std::vector<sim::SetVariableCall>{} : board_->firmware().smm_variable().set_calls();
    const size_t made = checking_ ? list.size() : calls.size() - before.variable_calls_before;
    if (made != list.size())
      fail(std::to_string(made) + " SetVariable calls were made, expected " + std::to_string(list.size()));
    for (size_t i = 0; !checking_ && i < std::min(made, list.size()); ++i) {
      const std::string key = "expect.variable_writes[" + std::to_string(i) + "]";
      const json &w = Object(list[i], where, key);
      OnlyKeys(w, where, key, {"name", "guid", "attributes", "hex", "text", "fill", "length"});
      const sim::SetVariableCall &call = calls[before.variable_calls_before + i];
      const std::string got_guid = call.guid ? GuidText(*call.guid) : "(null)";
      if (w.contains("name") && Utf8(call.name) != String(w["name"], where, key + ".name"))
        fail("SetVariable " + std::to_string(i + 1) + " named " + Utf8(call.name));
      if (w.contains("guid") && got_guid != String(w["guid"], where, key + ".guid"))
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
    const uint64_t got = checking_ ? want : board_->tpm_commands() - before.tpm_commands_before;
    if (got != want)
      fail("the TIS carried " + std::to_string(got) + " TPM commands, expected " + std::to_string(want));
  }
}

ScenarioRun::Outcome ScenarioRun::Run() {
  const std::string name = scenario_.value("name", file_);
  board_ = std::make_unique<Board>(ParseBoard(scenario_.value("board", json::object()), Where{file_, ""}));
  if (!json_) std::printf("%s: %s\n", file_.c_str(), name.c_str());
  const json &steps = scenario_["steps"];
  Outcome outcome;
  for (size_t i = 0; i < steps.size(); ++i) {
    const json &step = steps[i];
    const Where where = StepWhere(i);
    const json expect = step.value("expect", json::object());
    StepState before;
    if (expect.contains("unchanged")) {
      for (const auto &[address, length] : SentinelRanges(expect, where)) {
        if (!board_->machine().memory.IsMapped(address, length))
          where.Fail("expect.unchanged", Address(address) + " is not mapped memory");
        board_->machine().memory.Fill(address, length, kSentinel);
      }
    }
    before.log_before = board_->machine().memory.Bytes(board_->log_area().base(), board_->log_area().size());
    for (uint32_t pcr = 0; pcr < kPcrCount; ++pcr) {
      if (auto value = board_->ReadPcrDirect(pcr)) before.pcrs_before[pcr] = *value;
    }
    before.tpm_commands_before = board_->tpm_commands();
    before.variable_calls_before = board_->firmware().smm_variable().set_calls().size();
    // The first step also answers for what the boot sent.
    if (i != 0 && board_->script() != nullptr) before.script_mismatches_before = board_->script()->mismatches.size();

    json observed = json::object();
    std::vector<std::string> failures;
    uint64_t fault = 0;
    const bool survived = Guarded([&] { Act(step, where, observed); }, &fault);
    if (survived) {
      Expect(expect, where, before, failures, observed);
    } else {
      failures.push_back(FaultMessage(fault));
    }
    if (const ScriptEngine *script = board_->script()) {
      for (size_t k = before.script_mismatches_before; k < script->mismatches.size(); ++k)
        failures.push_back(script->mismatches[k]);
    }
    std::string action;
    for (const char *a : kActions)
      if (step.contains(a)) action = a;
    const bool passed = failures.empty();
    ++outcome.steps;
    if (!passed) ++outcome.steps_failed;
    outcome.passed = outcome.passed && passed;
    if (json_) {
      json line = Document("run");
      line.update({{"record", "step"},  {"file", file_},       {"scenario", name},       {"step", i + 1},
                   {"action", action}, {"result", passed ? "pass" : "fail"}, {"failures", failures},
                   {"observed", observed}});
      if (step.contains("name")) line["name"] = step["name"];
      std::printf("%s\n", line.dump().c_str());
    } else {
      std::printf("  %s  %s: %s", passed ? "pass" : "FAIL", where.step.c_str(), action.c_str());
      if (observed.contains("return_code"))
        std::printf(", EAX %s %s: %s", observed["return_code"]["value"].get<std::string>().c_str(),
                    observed["return_code"]["name"].get<std::string>().c_str(),
                    observed["return_code"]["meaning"].get<std::string>().c_str());
      if (observed.contains("bytes")) std::printf(", %s", observed["bytes"].get<std::string>().c_str());
      if (observed.contains("pcr"))
        std::printf(", PCR %u = %s", observed["pcr"].get<unsigned>(),
                    observed.value("value", "(" + observed.value("error", std::string()) + ")").c_str());
      if (observed.contains("bytes_used"))
        std::printf(", LASA %s, %llu bytes used, last event %s", observed["lasa"].get<std::string>().c_str(),
                    observed["bytes_used"].get<unsigned long long>(), observed["last_event"].get<std::string>().c_str());
      std::printf("\n");
      for (const std::string &failure : failures) std::printf("        %s\n", failure.c_str());
    }
    if (!survived) {
      if (!json_) std::printf("        the scenario stops here: the driver's state is unknown after a fault\n");
      // The machine was left inside an SMI; it is abandoned, not torn down.
      (void)board_.release();
      outcome.passed = false;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace

int RunScenarios(const std::vector<std::string> &files, bool json_output) {
  std::vector<std::pair<std::string, json>> scenarios;
  for (const std::string &file : files) {
    const std::vector<uint8_t> bytes = ReadFile(file, 4 << 20);
    json scenario;
    try {
      scenario = json::parse(bytes.begin(), bytes.end());
    } catch (const json::parse_error &e) {
      throw InputError(file + ": not valid JSON (at byte " + std::to_string(e.byte) + ")");
    }
    scenarios.emplace_back(file, std::move(scenario));
  }
  for (const auto &[file, scenario] : scenarios) ScenarioRun(file, scenario, json_output).Check();
  size_t failed = 0, steps = 0, steps_failed = 0;
  for (const auto &[file, scenario] : scenarios) {
    const ScenarioRun::Outcome outcome = ScenarioRun(file, scenario, json_output).Run();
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
