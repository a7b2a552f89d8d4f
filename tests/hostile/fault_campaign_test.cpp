// Every fault the simulated platform can inject, one at a time: at load (each
// firmware service absent or failing, SMRAM pool exhausted at each
// allocation in turn, the TPM's interface failing, the timer gone) the driver
// loads or refuses, and every SMI it then serves ends with EAX written and
// the boot firmware's log records intact; at run time (each TIS fault at each
// phase of an exchange, malformed TPM responses, SMRAM pool exhausted at each
// allocation of a call, save-state reads failing, the variable service
// refusing) every SMI passes the checks of smi_oracles.h; and every field of
// the callers' blocks, changed by another processor after each access of a
// call in turn, is read once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "firmware/handles.h"
#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/legacy_caller.h"
#include "sim/smm_core.h"
#include "sim/tpm/scripted_engine.h"
#include "support/bytes.h"
#include "support/hostile_board.h"
#include "support/smi_oracles.h"

namespace {

// ---- Load-time faults, each on a fresh machine booted through the entry.

struct LoadFault {
  std::string name;
  std::function<void(sim::Machine &, sim::BootConfig &)> inject;
};

sim::ServiceFault Absent() {
  sim::ServiceFault fault;
  fault.absent = true;
  return fault;
}

sim::ServiceFault FailingFrom(uint64_t call) {
  sim::ServiceFault fault;
  fault.FailOn(call, EFI_DEVICE_ERROR, true);
  return fault;
}

// SMRAM pool allocations a clean boot makes.
uint64_t BootAllocations() {
  sim::Machine machine;
  (void)sim::Boot(machine);
  return machine.smm().smram_pool().requested_sizes().size();
}

std::vector<LoadFault> LoadFaults() {
  using sim::BootConfig;
  using sim::FirmwareFaults;
  std::vector<LoadFault> faults;
  const auto firmware = [&](const char *name, sim::ServiceFault FirmwareFaults::*fault, bool absent) {
    faults.push_back({std::string(name) + (absent ? " absent" : " failing"),
                      [=](sim::Machine &, BootConfig &config) {
                        config.firmware.faults.*fault = absent ? Absent() : FailingFrom(1);
                      }});
  };
  for (auto [name, fault] : std::vector<std::pair<const char *, sim::ServiceFault FirmwareFaults::*>>{
           {"EFI_SMM_BASE2_PROTOCOL", &FirmwareFaults::smm_base2},
           {"EFI_SMM_ACCESS2_PROTOCOL", &FirmwareFaults::smm_access2},
           {"EFI_SMM_VARIABLE_PROTOCOL", &FirmwareFaults::smm_variable},
           {"DXE services table", &FirmwareFaults::dxe_services_table},
           {"HOB list", &FirmwareFaults::hob_list},
           {"memory attributes table", &FirmwareFaults::memory_attributes_table}}) {
    firmware(name, fault, true);
  }
  for (auto [name, fault] : std::vector<std::pair<const char *, sim::ServiceFault FirmwareFaults::*>>{
           {"LocateProtocol", &FirmwareFaults::locate_protocol},
           {"AllocatePool", &FirmwareFaults::allocate_pool},
           {"FreePool", &FirmwareFaults::free_pool},
           {"GetMemoryMap", &FirmwareFaults::get_memory_map},
           {"InstallMultipleProtocolInterfaces", &FirmwareFaults::install_multiple_protocol_interfaces},
           {"GetMemorySpaceMap", &FirmwareFaults::get_memory_space_map},
           {"GetSmstLocation", &FirmwareFaults::get_smst_location},
           {"GetCapabilities", &FirmwareFaults::get_capabilities}}) {
    firmware(name, fault, false);
  }
  for (auto [name, fault] : std::vector<std::pair<const char *, sim::ServiceFault sim::SmmCore::*>>{
           {"SW dispatch Register", &sim::SmmCore::register_fault},
           {"SmmLocateProtocol", &sim::SmmCore::locate_protocol_fault},
           {"SmmRegisterProtocolNotify", &sim::SmmCore::register_protocol_notify_fault},
           {"SmmInstallProtocolInterface", &sim::SmmCore::install_protocol_interface_fault},
           {"SmmFreePool", &sim::SmmCore::free_pool_fault}}) {
    sim::ServiceFault sim::SmmCore::*const member = fault;  // clang 14 cannot capture a structured binding
    faults.push_back({std::string(name) + " failing",
                      [=](sim::Machine &machine, BootConfig &) { machine.smm().*member = FailingFrom(1); }});
  }
  const uint64_t allocations = BootAllocations();
  for (uint64_t n = 1; n <= allocations; ++n) {
    faults.push_back({"SMRAM pool exhausted at allocation " + std::to_string(n), [=](sim::Machine &machine, BootConfig &) {
                        machine.smm().allocate_pool_fault.FailOn(n, EFI_OUT_OF_RESOURCES, true);
                      }});
  }
  faults.push_back({"EFI_SMM_SW_DISPATCH2_PROTOCOL absent", [](sim::Machine &, BootConfig &c) { c.smm.sw_dispatch = false; }});
  faults.push_back({"EFI_SMM_CPU_PROTOCOL absent", [](sim::Machine &, BootConfig &c) { c.smm.cpu = false; }});
  faults.push_back({"EFI_TCG_PROTOCOL absent", [](sim::Machine &, BootConfig &c) { c.tcg.protocol = false; }});
  faults.push_back({"TCG StatusCheck failing", [](sim::Machine &, BootConfig &c) { c.tcg.status_check = FailingFrom(1); }});
  faults.push_back({"the CPU HOB missing", [](sim::Machine &, BootConfig &c) { c.firmware.cpu_hob = false; }});
  faults.push_back({"TIS registers all ones", [](sim::Machine &, BootConfig &c) {
                      c.tis_faults.block = sim::RegisterBlockFault::AllOnes;
                    }});
  faults.push_back({"TIS registers all zeros", [](sim::Machine &, BootConfig &c) {
                      c.tis_faults.block = sim::RegisterBlockFault::AllZeros;
                    }});
  faults.push_back({"TIS dataAvail never set", [](sim::Machine &, BootConfig &c) { c.tis_faults.data_avail_never = true; }});
  faults.push_back({"PM timer absent", [](sim::Machine &, BootConfig &c) { c.pm_timer_faults.fault = sim::PmTimerFault::Absent; }});
  faults.push_back({"PM timer stuck", [](sim::Machine &, BootConfig &c) { c.pm_timer_faults.fault = sim::PmTimerFault::Stuck; }});
  return faults;
}

TEST(FaultCampaign, AtLoadTheDriverLoadsOrRefusesAndEverySmiEndsWithEaxWritten) {
  for (const LoadFault &fault : LoadFaults()) {
    SCOPED_TRACE(fault.name);
    sim::Machine machine;
    sim::BootConfig config;
    fault.inject(machine, config);
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    if (!boot.smi_value) continue;  // refused, or no value to raise the SMI with
    const uint64_t log_bytes = boot.tcg->log().size() != 0 ? boot.tcg->log().BytesUsed() : 0;
    const std::vector<uint8_t> log_before =
        log_bytes != 0 ? machine.memory.Bytes(boot.tcg->log().base(), log_bytes) : std::vector<uint8_t>{};
    // Without the SMM CPU protocol no SMI can be answered: the registers stay as they were.
    const bool answers = SmmCpu != nullptr;
    sim::LegacyCaller caller(machine, *boot.smi_value);
    // A HashLogExtendEvent input block (the other functions find it malformed), its event and data.
    std::vector<uint8_t> ipb = {28, 0, 0, 0};
    for (uint32_t field : {0x00032000u, 4u, 8u, 0x0Du, 0x00033000u, 36u}) test::PutLe32(ipb, field);
    caller.WriteBlock(0x00031000, ipb);
    caller.WriteBlock(0x00032000, {1, 2, 3, 4});
    caller.WriteBlock(0x00033000, test::EventRecord(8, 0x0D, 0, {5, 6, 7, 8}));
    for (uint32_t function : {0u, 1u, 2u, 4u, 5u, 7u, 8u, 9u, 3u, 1u}) {
      const sim::LegacyRegisters out =
          caller.Call({.eax = 0x80000000u | function << 8, .esi = 0x00030000, .edi = 0x00031000});
      if (answers) {
        EXPECT_TRUE(hostile::IsTcgReturnCode(out.eax)) << "AH " << function << ": EAX 0x" << std::hex << out.eax;
      } else {
        EXPECT_EQ(out.eax, 0x80000000u | function << 8) << "AH " << function;
      }
    }
    if (log_bytes != 0) {
      EXPECT_EQ(machine.memory.Bytes(boot.tcg->log().base(), log_bytes), log_before) << "a boot record was damaged";
    }
  }
}

// ---- Run-time faults, on the hostile board.

// In reserved memory, where a legacy caller's blocks stay usable after the lock.
constexpr uint32_t kInput = 0x12000100;
constexpr uint32_t kOutput = 0x12000200;
constexpr uint32_t kEvent = 0x12000400;
constexpr uint32_t kData = 0x12000500;
constexpr uint32_t kMorInput = 0x12000700;

// A sound request of each function that reaches the TPM, the pool or the variable service.
std::vector<sim::LegacyRegisters> SoundRequests(hostile::HostileBoard &board) {
  const std::vector<uint8_t> data = {'f', 'a', 'u', 'l', 't'};
  board.Write(kData, data.data(), data.size());
  const std::vector<uint8_t> event = test::EventRecord(8, 0x0D, 0, {1, 2, 3, 4});
  board.Write(kEvent, event.data(), event.size());
  std::vector<uint8_t> ipb = {28, 0, 0, 0};
  for (uint32_t field : {kData, uint32_t(data.size()), 8u, 0x0Du, kEvent, uint32_t(event.size())}) {
    test::PutLe32(ipb, field);
  }
  board.Write(kInput, ipb.data(), ipb.size());
  const std::vector<uint8_t> hash_all = {16, 0, 0, 0, 0x00, 0x05, 0x00, 0x12, 5, 0, 0, 0, 4, 0, 0, 0};
  board.Write(kInput + 0x100, hash_all.data(), hash_all.size());
  const std::vector<uint8_t> random = {22, 0, 0, 0, 64, 0, 0, 0, 0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0, 0x46, 0, 0, 0, 16};
  board.Write(kInput + 0x200, random.data(), random.size());
  const std::vector<uint8_t> mor = {5, 0, 0, 0, 1};
  board.Write(kMorInput, mor.data(), mor.size());
  return {
      {.eax = 0x0100, .esi = kOutput, .edi = kInput},
      {.eax = 0x0400, .esi = kOutput, .edi = kInput},
      {.eax = 0x0500, .esi = kOutput, .edi = kInput + 0x100},
      {.eax = 0x0700, .ecx = 5, .edx = 9, .esi = 0x102, .edi = kData},
      {.eax = 0x0200, .esi = kOutput, .edi = kInput + 0x200},
      {.eax = 0x0800, .edi = kMorInput},
      {.eax = 0x0000},
  };
}

struct RunFault {
  std::string name;
  hostile::RunSetup setup;
  // Room left in the log area, when the log is to be (nearly) full.
  std::optional<uint32_t> log_room;
  // What the first request, a HashLogExtendEvent with a 36-byte event, must get.
  std::optional<uint32_t> first_eax;
};

// One record that leaves `room` bytes of the log area free.
void FillLog(hostile::HostileBoard &board, uint32_t room) {
  const uint32_t size = static_cast<uint32_t>(sim::layout::kTcgLogAreaSize) - room;
  std::vector<uint8_t> header = test::EventRecord(0, 1, 0x11, {});
  header[28] = static_cast<uint8_t>(size - 32);
  header[29] = static_cast<uint8_t>((size - 32) >> 8);
  board.Write(sim::layout::kTcgLogAreaBase, header.data(), header.size());
}

std::vector<RunFault> RunFaults() {
  using hostile::RunSetup;
  using hostile::TpmMode;
  std::vector<RunFault> faults;
  const auto tis = [](sim::TisFaults f) {
    RunSetup setup;
    setup.tis_faults = f;
    return setup;
  };
  faults.push_back({"TIS registers all ones", tis({.block = sim::RegisterBlockFault::AllOnes})});
  faults.push_back({"TIS registers all zeros", tis({.block = sim::RegisterBlockFault::AllZeros})});
  faults.push_back({"Expect stuck", tis({.expect_stuck = true})});
  faults.push_back({"dataAvail never set", tis({.data_avail_never = true})});
  faults.push_back({"burstCount 0 while sending", tis({.burst_zero = sim::BurstPhase::Send})});
  faults.push_back({"burstCount 0 in the response header", tis({.burst_zero = sim::BurstPhase::ResponseHeader})});
  faults.push_back({"burstCount 0 in the response body", tis({.burst_zero = sim::BurstPhase::ResponseBody})});
  faults.push_back({"the TPM never answers", {.tpm = TpmMode::Scripted}});
  faults.push_back({"the TPM refuses every command", {.tpm = TpmMode::Refusing}});
  // Malformed responses: paramSize below 10, above 1024, more than the bytes offered, fewer.
  for (uint32_t param_size : {0u, 9u, 1025u, 0xFFFFFFFFu}) {
    sim::TpmBytes response = sim::TpmResponseOfSize(30);
    for (int i = 0; i < 4; ++i) response[2 + i] = static_cast<uint8_t>(param_size >> (24 - 8 * i));
    faults.push_back({"a response with paramSize " + std::to_string(param_size),
                      {.tpm = TpmMode::Scripted, .response = response}});
  }
  sim::TpmBytes short_response = sim::TpmResponseOfSize(30);
  short_response.resize(20);
  faults.push_back({"a response shorter than its paramSize", {.tpm = TpmMode::Scripted, .response = short_response}});
  sim::TpmBytes long_response = sim::TpmResponseOfSize(10);
  long_response.resize(40, 0xEE);
  faults.push_back({"bytes offered behind paramSize", {.tpm = TpmMode::Scripted, .response = long_response}});
  faults.push_back({"a header-only success", {.tpm = TpmMode::Scripted, .response = sim::TpmResponseOfSize(10)}});
  for (uint64_t n = 1; n <= 3; ++n) {
    faults.push_back({"SMRAM pool exhausted at allocation " + std::to_string(n) + " of the call",
                      {.failing_allocation = n}});
  }
  for (auto reg : {EFI_SMM_SAVE_STATE_REGISTER_RAX, EFI_SMM_SAVE_STATE_REGISTER_RCX, EFI_SMM_SAVE_STATE_REGISTER_RDX,
                   EFI_SMM_SAVE_STATE_REGISTER_RSI, EFI_SMM_SAVE_STATE_REGISTER_RDI}) {
    faults.push_back({"save-state register " + std::to_string(reg) + " unreadable", {.unreadable = {reg}}});
  }
  // A full log: a 36-byte record that ends right at the area's end fits, one byte more does not.
  faults.push_back({"the log with room for one record", {}, 36, 0x00000000});
  faults.push_back({"the log one byte short of a record", {}, 35, 0x00000002});
  faults.push_back({"the variable service write-protected", {.variable_answer = EFI_WRITE_PROTECTED}});
  faults.push_back({"the variable service with a status of no code of its own", {.variable_answer = EncodeError(40)}});
  return faults;
}

TEST(FaultCampaign, AtRunTimeEverySmiPassesTheChecks) {
  hostile::HostileBoard board;
  for (const RunFault &fault : RunFaults()) {
    for (bool locked : {false, true}) {
      SCOPED_TRACE(fault.name + (locked ? ", locked" : ""));
      hostile::RunSetup setup = fault.setup;
      setup.locked = locked;
      board.BeginRun(setup);
      if (fault.log_room) FillLog(board, *fault.log_room);
      bool first = true;
      for (const sim::LegacyRegisters &request : SoundRequests(board)) {
        const hostile::SmiResult result = board.Raise(request);
        EXPECT_FALSE(result.unbacked);
        if (first && fault.first_eax) EXPECT_EQ(result.registers.eax, *fault.first_eax) << "the first request";
        first = false;
        for (const std::string &violation : result.violations) ADD_FAILURE() << "AH " << (request.eax >> 8) << ": " << violation;
      }
      for (const std::string &violation : board.EndRun()) ADD_FAILURE() << violation;
    }
  }
  // And after all of it a sound TPM measures again.
  board.BeginRun();
  const hostile::SmiResult result = board.Raise(SoundRequests(board).front());
  EXPECT_EQ(result.registers.eax, 0u) << "HashLogExtendEvent after the campaign";
  EXPECT_EQ(result.violations, std::vector<std::string>{});
}

// A caller field that another processor rewrites while the call runs.
struct RacedField {
  const char *name;
  uint32_t address;
  unsigned size;  // bytes, little-endian
};

// By function, in the order of SoundRequests: lengths, pointers, the event's
// PCR, type and size, the algorithm, the data.
const std::vector<std::vector<RacedField>> &RacedFields() {
  static const std::vector<std::vector<RacedField>> fields = {
      {{"HashDataPtr", kInput + 4, 4}, {"HashDataLen", kInput + 8, 4}, {"PCRIndex", kInput + 12, 4},
       {"LogDataPtr", kInput + 20, 4}, {"LogDataLen", kInput + 24, 4}, {"the event's PCRIndex", kEvent, 4},
       {"the event's EventSize", kEvent + 28, 4}, {"the event's data", kEvent + 33, 1}, {"the data", kData + 1, 1}},
      {{"HashDataLen", kInput + 8, 4}, {"LogEventType", kInput + 16, 4}, {"LogDataLen", kInput + 24, 4},
       {"the event's EventType", kEvent + 4, 4}, {"the event's EventSize", kEvent + 28, 4},
       {"the data", kData + 1, 1}},
      {{"HashDataPtr", kInput + 0x104, 4}, {"HashDataLen", kInput + 0x108, 4}, {"AlgorithmID", kInput + 0x10C, 4},
       {"the data", kData + 2, 1}},
      {{"the data's first byte", kData, 1}, {"the data's last byte", kData + 4, 1}},
      {{"IPBLength", kInput + 0x200, 2}, {"OPBLength", kInput + 0x204, 2}, {"paramSize's low half", kInput + 0x20C, 2},
       {"the bytes asked for", kInput + 0x215, 1}},
      {{"MorControlValue", kMorInput + 4, 1}},
  };
  return fields;
}

// What each sound request reads of caller memory, each byte once: the
// blocks, of PassThroughToTPM's only the two lengths and the command, whose
// paramSize low half (input block bytes 12 and 13) is read twice: for the
// length test and in the command.
std::map<uint64_t, unsigned> ExpectedReads(size_t function) {
  std::map<uint64_t, unsigned> bytes;
  const auto add = [&](uint64_t address, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i) ++bytes[address + i];
  };
  switch (function) {
    case 0:
    case 1: add(kInput, 28); add(kEvent, 36); add(kData, 5); break;
    case 2: add(kInput + 0x100, 16); add(kData, 5); break;
    case 3: add(kData, 5); break;
    case 4: add(kInput + 0x200, 2); add(kInput + 0x204, 2); add(kInput + 0x20C, 2); add(kInput + 0x208, 14); break;
    case 5: add(kMorInput + 4, 1); break;
    default: break;
  }
  return bytes;
}

std::map<uint64_t, unsigned> BytesRead(const std::vector<hostile::CallerRead> &reads) {
  std::map<uint64_t, unsigned> bytes;
  for (const hostile::CallerRead &read : reads) {
    for (uint64_t i = 0; i < read.length; ++i) ++bytes[read.address + i];
  }
  return bytes;
}

// The seed of the values the raced fields take: HOSTILE_SEED replays a run.
uint64_t RaceSeed() {
  const char *text = std::getenv("HOSTILE_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 20270102;
}

// A value of `size` bytes below `value` and one above it (as far as they exist).
std::vector<uint32_t> SmallerAndLarger(uint32_t value, unsigned size, std::mt19937_64 &random) {
  const uint64_t max = size >= 4 ? 0xFFFFFFFFu : (uint64_t{1} << (8 * size)) - 1;
  std::vector<uint32_t> values;
  if (value > 0) values.push_back(static_cast<uint32_t>(value - 1 - random() % std::min<uint64_t>(value, 4)));
  if (value < max) values.push_back(static_cast<uint32_t>(value + 1 + random() % std::min<uint64_t>(max - value, 4)));
  return values;
}

// Another processor rewrites one field of the caller's blocks after each
// access the call makes in turn (every device access and every read of
// caller memory, counted the same on every run), to a smaller and to a larger
// value: whichever single value the driver read, it must be the one that
// explains everything the SMI did, and no byte may be read twice.
TEST(FaultCampaign, CallerFieldsChangedAfterEachAccessOfTheCallAreReadOnce) {
  const uint64_t seed = RaceSeed();
  std::mt19937_64 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (HOSTILE_SEED=" + std::to_string(seed) + " replays it)");
  hostile::HostileBoard board;
  uint64_t smis = 0, refused = 0;
  for (size_t function = 0; function < RacedFields().size(); ++function) {
    board.BeginRun();
    const sim::LegacyRegisters request = SoundRequests(board)[function];
    std::vector<std::vector<uint8_t>> own;  // each field as the call finds it
    for (const RacedField &field : RacedFields()[function]) own.push_back(board.Read(field.address, field.size));
    const hostile::SmiResult clean = board.Raise(request);
    ASSERT_EQ(clean.registers.eax, 0u) << "AH " << (request.eax >> 8) << " without changes";
    ASSERT_EQ(clean.violations, std::vector<std::string>{});
    // The recorder sees every read the call makes, and nothing else.
    ASSERT_EQ(BytesRead(clean.function_reads), ExpectedReads(function)) << "AH " << (request.eax >> 8);
    for (size_t f = 0; f < RacedFields()[function].size(); ++f) {
      const RacedField &field = RacedFields()[function][f];
      uint32_t value = 0;
      for (unsigned i = 0; i < field.size; ++i) value |= static_cast<uint32_t>(own[f][i]) << (8 * i);
      for (const uint32_t other : SmallerAndLarger(value, field.size, random)) {
        std::vector<uint8_t> bytes(field.size);
        std::vector<hostile::RacingByte> weighed;
        for (unsigned i = 0; i < field.size; ++i) {
          bytes[i] = static_cast<uint8_t>(other >> (8 * i));
          if (bytes[i] != own[f][i]) weighed.push_back({field.address + i, bytes[i]});
        }
        for (uint64_t after = 1; after <= clean.accesses; ++after) {
          SCOPED_TRACE(std::string("AH ") + std::to_string(request.eax >> 8) + ", " + field.name + " becomes " +
                       std::to_string(other) + " after access " + std::to_string(after) + " of " +
                       std::to_string(clean.accesses));
          board.BeginRun({.locked = after % 2 == 1});
          (void)SoundRequests(board);
          const hostile::SmiResult result = board.Raise(request, 0, {{after, field.address, bytes}}, weighed);
          ++smis;
          refused += result.registers.eax != 0;
          ASSERT_FALSE(result.unbacked);
          for (const std::string &violation : result.violations) ADD_FAILURE() << violation;
          for (const std::string &violation : board.EndRun()) ADD_FAILURE() << violation;
          if (HasFailure()) return;
        }
      }
    }
  }
  std::printf("%llu SMIs with a field changed after one of their accesses, %llu refused\n",
              static_cast<unsigned long long>(smis), static_cast<unsigned long long>(refused));
}

// The log scan reads the log before every function; a caller that hands over
// a record of the log as its event (here the first, logged again by
// HashLogEvent) has it read once by the scan and once by the function.
TEST(FaultCampaign, ACallerEventInsideTheLogIsReadOnceByTheScanAndOnceByTheFunction) {
  hostile::HostileBoard board;
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "before the lock");
    board.BeginRun({.locked = locked});
    const uint64_t record = sim::layout::kTcgLogAreaBase;
    const std::vector<uint8_t> header = board.Read(record, 32);
    const uint32_t pcr = test::Le32(header.data()), type = test::Le32(header.data() + 4);
    const uint32_t size = test::Le32(header.data() + 28);
    std::vector<uint8_t> ipb = {28, 0, 0, 0};
    for (uint32_t field : {0u, 0u, pcr, type, static_cast<uint32_t>(record), 32 + size}) test::PutLe32(ipb, field);
    board.Write(kInput, ipb.data(), ipb.size());
    const hostile::SmiResult result = board.Raise({.eax = 0x0400, .esi = kOutput, .edi = kInput});
    EXPECT_EQ(result.registers.eax, 0u);
    EXPECT_EQ(result.violations, std::vector<std::string>{});
    std::map<uint64_t, unsigned> expected;
    for (uint64_t i = 0; i < 28; ++i) ++expected[kInput + i];
    for (uint64_t i = 0; i < 32 + size; ++i) ++expected[record + i];
    EXPECT_EQ(BytesRead(result.function_reads), expected);
    EXPECT_EQ(board.EndRun(), std::vector<std::string>{});
  }
}

// ---- Findings of the fuzzers, each kept as a short test.

// A block at physical address 0 before the lock is accepted, as the buffer
// test says: the driver reached it through a null pointer, which the compiler
// was free to treat as undefined (the sanitizers stopped the SMI there). Now
// the core is built to keep such accesses; the host cannot back page 0, so
// the SMI ends without a verdict, but without undefined behaviour.
TEST(FuzzFindings, AnEventAtPhysicalAddressZeroIsReachedWithoutUndefinedBehaviour) {
  hostile::HostileBoard board;
  board.BeginRun();
  std::vector<uint8_t> ipb = {28, 0, 0, 0};
  for (uint32_t field : {0u, 0u, 0u, 0u, 0u, 32u}) test::PutLe32(ipb, field);
  board.Write(kInput, ipb.data(), ipb.size());
  const hostile::SmiResult result = board.Raise({.eax = 0x0100, .esi = kOutput, .edi = kInput});
  EXPECT_TRUE(result.unbacked);
  EXPECT_EQ(result.violations, std::vector<std::string>{});
}

// AH 1 with its output block 11 bytes into the event log area: the call used
// to succeed and write its 28-byte output block over the first record's
// EventSize, so the log no longer parsed. Now every range the driver writes
// for a caller keeps out of the log: refused, and no error header either,
// which would land in the log as well.
TEST(FuzzFindings, AnOutputBlockInsideTheEventLogIsRefused) {
  hostile::HostileBoard board;
  const std::vector<uint8_t> log_before = board.Read(sim::layout::kTcgLogAreaBase, sim::layout::kTcgLogAreaSize);
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "before the lock");
    board.BeginRun({.locked = locked});
    const sim::LegacyRegisters request = SoundRequests(board).front();
    const hostile::SmiResult result =
        board.Raise({.eax = request.eax, .esi = static_cast<uint32_t>(sim::layout::kTcgLogAreaBase + 0x0B),
                     .edi = request.edi});
    EXPECT_EQ(result.registers.eax, 0x00190001u);
    EXPECT_EQ(result.violations, std::vector<std::string>{});
    EXPECT_TRUE(board.Read(sim::layout::kTcgLogAreaBase, sim::layout::kTcgLogAreaSize) == log_before)
        << "the log area changed";
    EXPECT_EQ(board.EndRun(), std::vector<std::string>{});
  }
}

// HashAll over data that begins with its own input block: the block's bytes
// are read twice, once as the block and once as data. Another processor that
// changed them between the two reads made the checks find no single value per
// byte that explained the SMI, and fail a sound driver. Such a call is now
// judged on reading each block once.
TEST(FuzzFindings, DataThatOverlapsItsInputBlockMaySeeAChangeTheBlockDidNot) {
  hostile::HostileBoard board;
  constexpr uint32_t kBlock = kInput + 0x100;
  const std::vector<uint8_t> ipb = {16, 0, 0, 0, 0x00, 0x02, 0x00, 0x12, 20, 0, 0, 0, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
  board.BeginRun();
  board.Write(kBlock, ipb.data(), ipb.size());
  const sim::LegacyRegisters request = {.eax = 0x0500, .esi = kBlock + 0x100, .edi = kBlock};
  const hostile::SmiResult clean = board.Raise(request);
  ASSERT_EQ(clean.registers.eax, 0u);
  ASSERT_EQ(clean.violations, std::vector<std::string>{});
  // HashDataPtr's lowest byte: 0x12000200 (the block) becomes 0x12000210.
  for (uint64_t after = 1; after <= clean.accesses; ++after) {
    SCOPED_TRACE("HashDataPtr changed after access " + std::to_string(after));
    board.BeginRun();
    board.Write(kBlock, ipb.data(), ipb.size());
    const hostile::SmiResult result = board.Raise(request, 0, {{after, kBlock + 4, {0x10}}}, {{kBlock + 4, 0x10}});
    EXPECT_EQ(result.registers.eax, 0u);
    EXPECT_EQ(result.violations, std::vector<std::string>{});
  }
}

}  // namespace
