// What an SMI costs on the board booted through the driver's entry: HashAll
// against OpenSSL's SHA-1 of the same buffer, the fixed cost of the paths
// that do no TPM work (StatusCheck by the log's length, HashAll by the memory
// map's length, every refusal), a whole boot, and the SMRAM pool the driver
// holds and uses. Each path is called once before it is timed and must give
// the return code it is known for, so a wrong path is never timed.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/smi_board.h"
#include "bench/table.h"
#include "sim/firmware/board_maps.h"
#include "sim/smm_core.h"
#include "tests/support/bytes.h"

namespace bench {
namespace {

using sim::LegacyRegisters;

bool Answered(benchmark::State &state, const LegacyRegisters &out, uint32_t expected_eax) {
  if (out.eax == expected_eax) return true;
  char message[96];
  std::snprintf(message, sizeof(message), "EAX 0x%08X where 0x%08X was expected", out.eax, expected_eax);
  state.SkipWithError(message);
  return false;
}

// --- 1. HashAll of caller data against OpenSSL -----------------------------

LegacyRegisters PrepareHashAll(SmiBoard &board, uint32_t length) {
  std::vector<uint8_t> data(length);
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  board.Write(kData, data);
  board.Write(kInputBlock, HashAllInput(kData, length));
  LegacyRegisters in;
  in.edi = static_cast<uint32_t>(kInputBlock);
  in.esi = static_cast<uint32_t>(kDigestOut);
  return in;
}

const uint8_t *DataAt(uint64_t address) { return reinterpret_cast<const uint8_t *>(address); }

void BM_HashAllSmi(benchmark::State &state) {
  SmiBoard board;
  const auto length = static_cast<uint32_t>(state.range(0));
  const LegacyRegisters in = PrepareHashAll(board, length);
  if (!Answered(state, board.Call(kHashAll, in), kTcgOk)) return;
  std::array<uint8_t, SHA_DIGEST_LENGTH> expected{};
  SHA1(DataAt(kData), length, expected.data());
  if (std::memcmp(DataAt(kDigestOut), expected.data(), expected.size()) != 0) {
    state.SkipWithError("the digest is not the data's SHA-1");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(board.Call(kHashAll, in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

constexpr int64_t kHashAllSizes[] = {4 << 10, 64 << 10, 1 << 20, 16 << 20};
BENCHMARK(BM_HashAllSmi)->Arg(kHashAllSizes[0])->Arg(kHashAllSizes[1])->Arg(kHashAllSizes[2])->Arg(kHashAllSizes[3]);

// Against the host's SHA-1 of as many bytes (image_sha1_bench.cpp).
Row HashAllRow(const char *label, int64_t size) {
  return {1,
          std::string("HashAll SMI (host build), ") + label,
          TimeOf("BM_HashAllSmi/" + std::to_string(size)),
          "us",
          "host libcrypto SHA-1",
          TimeOf("BM_HostSha1/bytes:" + std::to_string(size))};
}

// What every HashAll pays whatever its length: the SHA-1 context taken from
// SMRAM pool and given back (the benchmark board's pool changes no page
// protection).
void BM_SmramPoolRoundTrip(benchmark::State &state) {
  SmiBoard board;
  EFI_SMM_SYSTEM_TABLE2 &smst = board.machine.smm().smst;
  for (auto _ : state) {
    VOID *context = nullptr;
    if (smst.SmmAllocatePool(EfiRuntimeServicesData, sizeof(SHA_CTX), &context) != EFI_SUCCESS ||
        smst.SmmFreePool(context) != EFI_SUCCESS) {
      state.SkipWithError("the SMRAM pool refused");
      break;
    }
  }
}
BENCHMARK(BM_SmramPoolRoundTrip);

const bool kHashAllRows = AddRows({
    HashAllRow("4 KiB", kHashAllSizes[0]),
    HashAllRow("64 KiB", kHashAllSizes[1]),
    HashAllRow("1 MiB", kHashAllSizes[2]),
    HashAllRow("16 MiB", kHashAllSizes[3]),
    {1, "  the part every call pays: SMRAM pool round trip", TimeOf("BM_SmramPoolRoundTrip"), "us",
     "HashAll SMI, 4 KiB", TimeOf("BM_HashAllSmi/4096")},
});

// --- 2. The fixed cost of an SMI ---------------------------------------------

// The 64 KiB log holds at most 2,048 events of 32 bytes.
constexpr unsigned kLogEventsMost = 0x10000 / 32;
constexpr int64_t kLogEvents[] = {0, 100, 2000};

void BM_StatusCheck(benchmark::State &state) {
  BoardSetup setup;
  setup.log_events = static_cast<unsigned>(state.range(0));
  SmiBoard board(setup);
  const LegacyRegisters out = board.Call(kStatusCheck);
  if (!Answered(state, out, kTcgOk)) return;
  if ((out.edi == 0) != (setup.log_events == 0)) {
    state.SkipWithError("EDI does not point at the last event");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(board.Call(kStatusCheck));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StatusCheck)->ArgName("events")->Arg(kLogEvents[0])->Arg(kLogEvents[1])->Arg(kLogEvents[2]);

// HashAll of 16 bytes: the buffer test's walk of the captured map, which
// begins once SMM is locked, with the blocks in the map's last descriptors.
void BM_HashAll16(benchmark::State &state) {
  BoardSetup setup;
  setup.locked = state.range(0) != 0;
  setup.memory_map_descriptors = static_cast<size_t>(state.range(1));
  setup.attribute_entries = static_cast<size_t>(state.range(2));
  SmiBoard board(setup);
  const LegacyRegisters in = PrepareHashAll(board, 16);
  if (!Answered(state, board.Call(kHashAll, in), kTcgOk)) return;
  for (auto _ : state) benchmark::DoNotOptimize(board.Call(kHashAll, in));
}
// The board's own map, one of a platform with many runtime drivers, and
// maps far beyond any firmware's (the search of both tables is logarithmic).
constexpr int64_t kManyDescriptors = 200;
constexpr int64_t kHugeDescriptors = 5000, kHugeAttributeEntries = 4000;
BENCHMARK(BM_HashAll16)
    ->ArgNames({"locked", "descriptors", "attributes"})
    ->ArgsProduct({{0, 1}, {kBoardDescriptors, kManyDescriptors}, {0}})
    ->Args({1, kHugeDescriptors, kHugeAttributeEntries});

std::string StatusCheckRun(int64_t events) { return "BM_StatusCheck/events:" + std::to_string(events); }
Row HashAll16Row(int locked, int64_t descriptors) {
  return {2,
          std::string("HashAll 16 B, ") + (locked ? "after" : "before") + " the lock, " + std::to_string(descriptors) +
              " descriptors",
          TimeOf(HashAll16Run(locked, descriptors)),
          "us",
          "SMM budget",
          Fixed(kSmmBudgetMicroseconds)};
}

const Value kBudget = Fixed(kSmmBudgetMicroseconds);

const bool kFixedCostRows = AddRows({
    {2, "StatusCheck, empty log", TimeOf(StatusCheckRun(0)), "us", "SMM budget", kBudget},
    {2, "StatusCheck, 100 events", TimeOf(StatusCheckRun(100)), "us", "SMM budget", kBudget},
    {2, "StatusCheck, 2,000 events", TimeOf(StatusCheckRun(2000)), "us", "SMM budget", kBudget},
    {2, "  growth per logged event", Scaled(Growth(TimeOf(StatusCheckRun(2000)), TimeOf(StatusCheckRun(0)), 2000), 1e3),
     "ns", "budget / 2,048 events", Fixed(kSmmBudgetMicroseconds * 1e3 / kLogEventsMost)},
    HashAll16Row(0, kBoardDescriptors),
    HashAll16Row(0, kManyDescriptors),
    HashAll16Row(1, kBoardDescriptors),
    HashAll16Row(1, kManyDescriptors),
    {2, "HashAll 16 B, locked, 5,000 descriptors, 4,000 attrs",
     TimeOf(HashAll16Run(1, kHugeDescriptors, kHugeAttributeEntries)), "us", "11 descriptors",
     TimeOf(HashAll16Run(1, kBoardDescriptors))},
    {2, "  growth per descriptor after the lock",
     Scaled(Growth(TimeOf(HashAll16Run(1, kManyDescriptors)), TimeOf(HashAll16Run(1, kBoardDescriptors)),
                   static_cast<double>(kManyDescriptors - kBoardDescriptors)),
            1e3),
     "ns", "", nullptr},
});

// Every refusal and validation failure, each on a board in the state it
// needs, after the lock.
struct Refusal {
  const char *name;
  uint8_t function;
  uint32_t eax;
  BoardSetup setup;
  std::function<LegacyRegisters(SmiBoard &)> prepare;
};

BoardSetup Setup(void (*change)(BoardSetup &)) {
  BoardSetup setup;
  change(setup);
  return setup;
}

LegacyRegisters Blocks(uint64_t input, uint64_t output) {
  LegacyRegisters in;
  in.edi = static_cast<uint32_t>(input);
  in.esi = static_cast<uint32_t>(output);
  return in;
}

// AH 1 and AH 4 with a 4-byte event at kEventRecord; `change` edits the blocks before they are written.
std::function<LegacyRegisters(SmiBoard &)> HashLog(uint64_t output, uint32_t event_type_in_input,
                                                   void (*change)(std::vector<uint8_t> &input,
                                                                  std::vector<uint8_t> &event) = nullptr) {
  return [=](SmiBoard &board) {
    std::vector<uint8_t> event = test::EventRecord(kMeasuredPcr, 0x0D, 0, {1, 2, 3, 4});
    std::vector<uint8_t> input =
        HashLogInput(kData, 64, kMeasuredPcr, event_type_in_input, kEventRecord, static_cast<uint32_t>(event.size()));
    if (change != nullptr) change(input, event);
    board.Write(kEventRecord, event);
    board.Write(kInputBlock, input);
    return Blocks(kInputBlock, output);
  };
}

void SetLe32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
constexpr size_t kHashDataPtr = 4, kHashDataLen = 8, kPcrIndex = 12, kLogDataPtr = 20, kLogDataLen = 24;

std::function<LegacyRegisters(SmiBoard &)> HashAllWith(uint64_t input, uint64_t digest, uint64_t data,
                                                       uint32_t algorithm = 4) {
  return [=](SmiBoard &board) {
    board.Write(kInputBlock, HashAllInput(data, 16, algorithm));
    return Blocks(input, digest);
  };
}

// TPM_PCRRead of kMeasuredPcr in a PassThroughToTPM input block.
std::vector<uint8_t> PcrReadInput(uint16_t ipb_length) {
  std::vector<uint8_t> block = {
      static_cast<uint8_t>(ipb_length), static_cast<uint8_t>(ipb_length >> 8), 0, 0, 34, 0, 0, 0};
  const std::vector<uint8_t> command = {0x00, 0xC1, 0, 0, 0, 14, 0, 0, 0, 0x15, 0, 0, 0, kMeasuredPcr};
  block.insert(block.end(), command.begin(), command.end());
  return block;
}

LegacyRegisters Compact(uint64_t data) {
  LegacyRegisters in;
  in.edi = static_cast<uint32_t>(data);
  in.ecx = 64;
  in.esi = 0x102;
  in.edx = kMeasuredPcr;
  return in;
}

std::vector<Refusal> Refusals() {
  const BoardSetup locked;
  const BoardSetup no_tcg = Setup([](BoardSetup &s) { s.tcg = false; });
  const BoardSetup shut_down = Setup([](BoardSetup &s) { s.shut_down = true; });
  const BoardSetup deactivated = Setup([](BoardSetup &s) { s.deactivated = true; });
  const BoardSetup full_log = Setup([](BoardSetup &s) { s.log_events = 2000; });
  const auto none = [](SmiBoard &) { return LegacyRegisters{}; };
  return {
      {"AH 9, no such function", 0x09, kTcgUnsupported, locked, none},
      {"AH 6, TSS", kTss, kTcgUnsupported, locked, none},
      {"AH 1, no TCG service", kHashLogExtendEvent, kTcgNoMedia, no_tcg, HashLog(kOutputBlock, 0)},
      {"AH 0, interface shut down", kStatusCheck, kTcgNotStarted, shut_down, none},
      {"AH 1, interface shut down", kHashLogExtendEvent, kTcgNotStarted, shut_down, HashLog(kOutputBlock, 0)},
      {"AH 1, OPB in SMRAM", kHashLogExtendEvent, kTcgInvalidParameter, locked, HashLog(kInSmram, 0)},
      {"AH 1, IPB in SMRAM", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       [](SmiBoard &) { return Blocks(kInSmram, kOutputBlock); }},
      {"AH 1, event header in SMRAM", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       HashLog(kOutputBlock, 0,
               [](std::vector<uint8_t> &input, std::vector<uint8_t> &) {
                 SetLe32(input, kLogDataPtr, static_cast<uint32_t>(kInSmram));
               })},
      {"AH 1, LogDataLen 31", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       HashLog(kOutputBlock, 0,
               [](std::vector<uint8_t> &input, std::vector<uint8_t> &) { SetLe32(input, kLogDataLen, 31); })},
      {"AH 1, LogDataLen not 32 + EventSize", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       HashLog(kOutputBlock, 0,
               [](std::vector<uint8_t> &input, std::vector<uint8_t> &) { SetLe32(input, kLogDataLen, 37); })},
      {"AH 1, PCR index not the event's", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       HashLog(
           kOutputBlock, 0,
           [](std::vector<uint8_t> &input, std::vector<uint8_t> &) { SetLe32(input, kPcrIndex, kMeasuredPcr + 1); })},
      {"AH 1, event past the end of its descriptor", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       [](SmiBoard &board) {
         const uint64_t event = kData + kDataSize - 32;  // the header fits, its data does not
         board.Write(event, test::EventRecord(kMeasuredPcr, 0x0D, 0, {}));
         board.Write(event + 28, {16, 0, 0, 0});  // EventSize 16
         board.Write(kInputBlock, HashLogInput(0, 0, kMeasuredPcr, 0, event, 48));
         return Blocks(kInputBlock, kOutputBlock);
       }},
      {"AH 1, data reaches into SMRAM", kHashLogExtendEvent, kTcgInvalidParameter, locked,
       HashLog(kOutputBlock, 0,
               [](std::vector<uint8_t> &input, std::vector<uint8_t> &) {
                 SetLe32(input, kHashDataPtr, static_cast<uint32_t>(sim::layout::kSmramBase - 16));
               })},
      {"AH 1, TPM deactivated", kHashLogExtendEvent, kTcgDeviceError, deactivated, HashLog(kOutputBlock, 0)},
      {"AH 2, OPB in SMRAM", kPassThroughToTpm, kTcgInvalidParameter, locked,
       [](SmiBoard &board) {
         board.Write(kInputBlock, PcrReadInput(22));
         return Blocks(kInputBlock, kInSmram);
       }},
      {"AH 2, IPBLength not 8 + paramSize", kPassThroughToTpm, kTcgInvalidParameter, locked,
       [](SmiBoard &board) {
         board.Write(kInputBlock, PcrReadInput(23));
         return Blocks(kInputBlock, kOutputBlock);
       }},
      {"AH 4, event type not the event's", kHashLogEvent, kTcgInvalidParameter, locked, HashLog(kOutputBlock, 0x0E)},
      {"AH 4, log full (2,000 events)", kHashLogEvent, kTcgLogOverflow, full_log,
       HashLog(kOutputBlock, 0x0D,
               [](std::vector<uint8_t> &input, std::vector<uint8_t> &event) {
                 event.resize(32 + 2000, 0xE7);
                 SetLe32(event, 28, 2000);
                 SetLe32(input, kLogDataLen, 32 + 2000);
                 SetLe32(input, kHashDataLen, 0);
               })},
      {"AH 5, digest buffer in SMRAM", kHashAll, kTcgInvalidParameter, locked,
       HashAllWith(kInputBlock, kInSmram, kData)},
      {"AH 5, IPB in SMRAM", kHashAll, kTcgInvalidParameter, locked, HashAllWith(kInSmram, kDigestOut, kData)},
      {"AH 5, data reaches into SMRAM", kHashAll, kTcgInvalidParameter, locked,
       HashAllWith(kInputBlock, kDigestOut, sim::layout::kSmramBase - 8)},
      {"AH 5, algorithm not SHA-1", kHashAll, kTcgUnsupported, locked, HashAllWith(kInputBlock, kDigestOut, kData, 1)},
      {"AH 7, data reaches into SMRAM", kCompactHashLogExtendEvent, kTcgInvalidParameter, locked,
       [](SmiBoard &) { return Compact(sim::layout::kSmramBase - 8); }},
      {"AH 7, TPM deactivated", kCompactHashLogExtendEvent, kTcgDeviceError, deactivated,
       [](SmiBoard &) { return Compact(kData); }},
      {"AH 8, IPB in SMRAM", kMemoryOverwriteRequest, kTcgInvalidParameter, locked,
       [](SmiBoard &) { return Blocks(sim::layout::kSmramBase - 4, 0); }},
  };
}

const bool kRefusals = [] {
  for (const Refusal &refusal : Refusals()) {
    const std::string run = std::string("Refusal/") + refusal.name;
    benchmark::RegisterBenchmark(run.c_str(), [refusal](benchmark::State &state) {
      SmiBoard board(refusal.setup);
      const LegacyRegisters in = refusal.prepare(board);
      if (!Answered(state, board.Call(refusal.function, in), refusal.eax)) return;
      for (auto _ : state) benchmark::DoNotOptimize(board.Call(refusal.function, in));
    });
    AddRows({{2, refusal.name, TimeOf(run), "us", "SMM budget", kBudget}});
  }
  return true;
}();

// --- 4. A whole boot -----------------------------------------------------------

// The board built, the TPM brought up and measured into by the boot-time
// TCG driver with its pre-boot events, the driver loaded through
// ModuleEntry, SMM locked: what every test board and fuzz input pays.
void BM_WholeBoot(benchmark::State &state) {
  for (auto _ : state) {
    sim::Machine machine;
    machine.trace.enabled = false;
    benchmark::DoNotOptimize(sim::Boot(machine).entry_status);
  }
}
BENCHMARK(BM_WholeBoot)->Unit(benchmark::kMillisecond);

const Value kBudgetRate = Fixed(1e6 / kSmmBudgetMicroseconds);

const bool kSpeedRows = AddRows({
    {4, "StatusCheck SMIs per second", PerSecond(TimeOf(StatusCheckRun(0))), "/s", "one per SMM budget", kBudgetRate},
    {4, "HashLogExtendEvent SMIs per second", PerSecond(TimeOf("BM_HashLogExtendEvent")), "/s", "one per SMM budget",
     kBudgetRate},
    {4, "whole boot through ModuleEntry", Scaled(TimeOf("BM_WholeBoot"), 1e-3), "ms", "", nullptr},
    {4, "whole boots per second", PerSecond(TimeOf("BM_WholeBoot")), "/s", "", nullptr},
    {4, "test suite, wall time (ctest)", External("suite_seconds"), "s", "", nullptr},
    {4, "  tests in the suite", External("suite_tests"), "", "", nullptr},
    {4, "  wall time per test", Scaled(Quotient(External("suite_seconds"), External("suite_tests")), 1e3), "ms", "",
     nullptr},
});

// --- 5. SMRAM -------------------------------------------------------------------

void BM_SmramHeldAfterStartUp(benchmark::State &state) {
  BoardSetup setup;
  setup.memory_map_descriptors = static_cast<size_t>(state.range(0));
  SmiBoard board(setup);
  for (auto _ : state) benchmark::DoNotOptimize(board.SmramBytesInUse());
  state.counters["held_bytes"] = static_cast<double>(board.SmramBytesInUse());
}
BENCHMARK(BM_SmramHeldAfterStartUp)
    ->ArgName("descriptors")
    ->Arg(kBoardDescriptors)
    ->Arg(kManyDescriptors)
    ->Iterations(1);

struct FunctionCall {
  uint8_t function;
  const char *name;
  uint32_t eax;
  std::function<LegacyRegisters(SmiBoard &)> prepare;
};

std::vector<FunctionCall> SuccessfulCalls() {
  return {
      {kStatusCheck, "StatusCheck", kTcgOk, [](SmiBoard &) { return LegacyRegisters{}; }},
      {kHashLogExtendEvent, "HashLogExtendEvent", kTcgOk,
       [](SmiBoard &board) { return PrepareHashLogExtendEvent(board, 64); }},
      {kPassThroughToTpm, "PassThroughToTPM (TPM_PCRRead)", kTcgOk,
       [](SmiBoard &board) {
         board.Write(kInputBlock, PcrReadInput(22));
         return Blocks(kInputBlock, kOutputBlock);
       }},
      {kShutdownPreBootInterface, "ShutdownPreBootInterface", kTcgOk, [](SmiBoard &) { return LegacyRegisters{}; }},
      {kHashLogEvent, "HashLogEvent", kTcgOk, HashLog(kOutputBlock, 0x0D)},
      {kHashAll, "HashAll (64 B)", kTcgOk, [](SmiBoard &board) { return PrepareHashAll(board, 64); }},
      {kTss, "TSS (refused)", kTcgUnsupported, [](SmiBoard &) { return LegacyRegisters{}; }},
      {kCompactHashLogExtendEvent, "CompactHashLogExtendEvent", kTcgOk, [](SmiBoard &) { return Compact(kData); }},
      {kMemoryOverwriteRequest, "MemoryOverwriteRequest", kTcgOk,
       [](SmiBoard &board) {
         board.Write(kInputBlock, {5, 0, 0, 0, 1});
         return Blocks(kInputBlock, 0);
       }},
  };
}

// The SMM core's accounting around one successful call of each function.
const bool kSmramPeaks = [] {
  for (int64_t descriptors : {kBoardDescriptors, kManyDescriptors}) {
    AddRows({{5, "SMRAM pool held after start-up, " + std::to_string(descriptors) + " descriptors",
              CounterOf("BM_SmramHeldAfterStartUp/descriptors:" + std::to_string(descriptors) + "/iterations:1",
                        "held_bytes"),
              "B", "SMRAM pool", Fixed(static_cast<double>(sim::kSmramPoolSize))}});
  }
  for (const FunctionCall &call : SuccessfulCalls()) {
    const std::string run = std::string("SmramPeak/AH ") + std::to_string(call.function);
    benchmark::RegisterBenchmark(run.c_str(), [call](benchmark::State &state) {
      SmiBoard board;
      const LegacyRegisters in = call.prepare(board);
      sim::Pool &pool = board.machine.smm().smram_pool();
      const uint64_t held = pool.bytes_in_use();
      pool.ResetPeak();
      LegacyRegisters out{};
      for (auto _ : state) out = board.Call(call.function, in);
      if (!Answered(state, out, call.eax)) return;
      state.counters["held_bytes"] = static_cast<double>(held);
      state.counters["peak_bytes"] = static_cast<double>(pool.peak_bytes_in_use());
      state.counters["left_bytes"] = static_cast<double>(pool.bytes_in_use());
    })->Iterations(1);
    // Google Benchmark names a run of fixed iterations so.
    const std::string measured = run + "/iterations:1";
    AddRows({{5, std::string("most in use during AH ") + std::to_string(call.function) + ", " + call.name,
              CounterOf(measured, "peak_bytes"), "B", "held before the call", CounterOf(measured, "held_bytes")}});
  }
  return true;
}();

}  // namespace
}  // namespace bench
