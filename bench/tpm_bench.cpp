// HashLogExtendEvent end to end against libtpms, host time split by who
// spends it, the TIS accesses of its one TPM_Extend against the least that
// exchange needs, and the virtual time it takes; and a TIS wait that runs out
// after 2 virtual seconds.
//
// The split: proxies mapped over the TIS page and the PM timer port (a later
// mapping takes precedence on the bus) time every access they pass on, and
// the SMM core's pool services are timed through the SMM system table. The
// write that sets tpmGo is where the TIS hands the command to the engine, so
// its time is the engine's; the other TIS accesses are the TIS traffic, the
// timer reads the waits' traffic. The cost of the clock reads is measured and
// taken off each timed interval. What is left of the call, timed without any
// of this, is the driver's own (with the simulated SMM entry and the bus's
// dispatch).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "bench/smi_board.h"
#include "bench/table.h"
#include "firmware/pi_smm.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tis_tpm.h"
#include "tpm/tis.h"
#include "tpm/tpm_command.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double Nanoseconds(Clock::duration duration) { return std::chrono::duration<double, std::nano>(duration).count(); }

// The host cost of one clock read. A timed access adds two to the call; the
// time between them holds about one.
double ClockReadNanoseconds() {
  constexpr int kReads = 100000;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kReads; ++i) benchmark::DoNotOptimize(Clock::now());
  return Nanoseconds(Clock::now() - start) / kReads;
}

struct AccessCounts {
  uint64_t status_reads = 0, burst_reads = 0, fifo_reads = 0, other_reads = 0;
  uint64_t status_writes = 0, fifo_writes = 0, other_writes = 0;
};

// Passes every access on to the device that claims the range, timing it.
class TimedDevice : public sim::Device {
 public:
  TimedDevice(sim::IoBus &bus, sim::Device &target) : bus_(bus), target_(target) {}
  ~TimedDevice() override { bus_.Unmap(this); }

  uint32_t Read(uint64_t offset, unsigned width) override {
    const Clock::time_point start = Clock::now();
    const uint32_t value = target_.Read(offset, width);
    traffic += Clock::now() - start;
    ++accesses;
    Count(offset, true);
    return value;
  }

  void Write(uint64_t offset, unsigned width, uint32_t value) override {
    const Clock::time_point start = Clock::now();
    target_.Write(offset, width, value);
    const Clock::duration spent = Clock::now() - start;
    const bool go = offset == sim::tis::kStatus && (value & sim::tis::kStsGo) != 0;
    (go ? engine : traffic) += spent;
    ++accesses;
    Count(offset, false);
  }

  Clock::duration traffic{};
  Clock::duration engine{};
  uint64_t accesses = 0;
  AccessCounts counts;

 private:
  void Count(uint64_t offset, bool read) {
    const bool status = offset == sim::tis::kStatus;
    const bool burst = offset == sim::tis::kBurstCountLow || offset == sim::tis::kBurstCountHigh;
    const bool fifo = offset >= sim::tis::kDataFifo && offset < sim::tis::kDataFifoEnd;
    if (read) {
      ++(status ? counts.status_reads : burst ? counts.burst_reads : fifo ? counts.fifo_reads : counts.other_reads);
    } else {
      ++(status ? counts.status_writes : fifo ? counts.fifo_writes : counts.other_writes);
    }
  }

  sim::IoBus &bus_;
  sim::Device &target_;
};

// Times the SMRAM pool services the driver calls through the SMM system table.
class TimedSmramPool {
 public:
  explicit TimedSmramPool(EFI_SMM_SYSTEM_TABLE2 &smst)
      : smst_(smst), allocate_(smst.SmmAllocatePool), free_(smst.SmmFreePool) {
    current_ = this;
    smst.SmmAllocatePool = &Allocate;
    smst.SmmFreePool = &Free;
  }
  ~TimedSmramPool() {
    smst_.SmmAllocatePool = allocate_;
    smst_.SmmFreePool = free_;
    current_ = nullptr;
  }

  Clock::duration spent{};
  uint64_t calls = 0;

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    const Clock::time_point start = Clock::now();
    const EFI_STATUS status = current_->allocate_(type, size, buffer);
    current_->Spent(start);
    return status;
  }
  static EFI_STATUS EFIAPI Free(VOID *buffer) {
    const Clock::time_point start = Clock::now();
    const EFI_STATUS status = current_->free_(buffer);
    current_->Spent(start);
    return status;
  }
  void Spent(Clock::time_point start) {
    spent += Clock::now() - start;
    ++calls;
  }

  static inline TimedSmramPool *current_ = nullptr;
  EFI_SMM_SYSTEM_TABLE2 &smst_;
  EFI_ALLOCATE_POOL allocate_;
  EFI_FREE_POOL free_;
};

// TPM_Extend: a 34-byte command (header, PCR index, digest), a 30-byte
// response (header, the new PCR value). The least a TIS exchange of it needs:
// every byte through the FIFO once; commandReady, tpmGo and the closing
// commandReady written; one status read for each of commandReady, Expect
// clear after the last byte and dataAvail; one burstCount read (of both
// bytes) for each burst the TPM's burst limit allows.
constexpr uint32_t kExtendCommandBytes = 34, kExtendResponseBytes = 30;
constexpr uint32_t kLeastStatusReads = 3, kStatusWrites = 3;

uint32_t Bursts(uint32_t bytes, uint32_t limit) { return (bytes + limit - 1) / limit; }

constexpr uint32_t kMeasuredBytes = 64;

// Each call appends its event behind an empty log; the log is emptied again
// after it (a fill of the event's bytes), so every call scans and appends the same.
struct ExtendCall {
  explicit ExtendCall(SmiBoard &board)
      : board(board), in(PrepareHashLogExtendEvent(board, kMeasuredBytes)), log(board.boot.tcg->log()) {}

  bool Call() {
    const sim::LegacyRegisters out = board.Call(kHashLogExtendEvent, in);
    std::memset(reinterpret_cast<void *>(log.base()), 0xFF, kExtendEventBytes);
    return out.eax == kTcgOk;
  }
  // The first call, untimed: false, and the benchmark skipped, when it fails.
  bool Succeeds(benchmark::State &state) {
    if (Call()) return true;
    state.SkipWithError("HashLogExtendEvent did not succeed");
    return false;
  }

  SmiBoard &board;
  const sim::LegacyRegisters in;
  sim::TcgLogArea &log;
};

void BM_HashLogExtendEvent(benchmark::State &state) {
  SmiBoard board;
  ExtendCall call(board);
  if (!call.Succeeds(state)) return;
  const uint64_t virtual_start = board.machine.clock.now_ns();
  for (auto _ : state) benchmark::DoNotOptimize(call.Call());
  state.counters["virtual_us"] = benchmark::Counter(
      static_cast<double>(board.machine.clock.now_ns() - virtual_start) / 1e3, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HashLogExtendEvent)->Unit(benchmark::kMicrosecond);

void BM_HashLogExtendEventSplit(benchmark::State &state) {
  SmiBoard board;
  ExtendCall call(board);
  if (!call.Succeeds(state)) return;
  TimedDevice tis(board.machine.bus, *board.boot.tpm);
  TimedDevice timer(board.machine.bus, *board.boot.timer);
  TimedSmramPool pool(board.machine.smm().smst);
  board.machine.bus.MapMmio(sim::layout::kTisBase, sim::tis::kLocalitySize, &tis);
  board.machine.bus.MapPorts(sim::kPmTimerPort, 4, &timer);
  const double clock_read_ns = ClockReadNanoseconds();
  for (auto _ : state) benchmark::DoNotOptimize(call.Call());
  const auto per_call = [&](double ns) { return benchmark::Counter(ns / 1e3, benchmark::Counter::kAvgIterations); };
  const auto net = [&](Clock::duration spent, uint64_t intervals) {
    return Nanoseconds(spent) - clock_read_ns * static_cast<double>(intervals);
  };
  const double engine_ns = net(tis.engine, state.iterations());
  const double tis_ns = net(tis.traffic, tis.accesses - state.iterations());
  const double timer_ns = net(timer.traffic, timer.accesses);
  const double pool_ns = net(pool.spent, pool.calls);
  state.counters["engine_us"] = per_call(engine_ns);
  state.counters["tis_us"] = per_call(tis_ns);
  state.counters["timer_us"] = per_call(timer_ns);
  state.counters["pool_us"] = per_call(pool_ns);
  state.counters["outside_driver_us"] = per_call(engine_ns + tis_ns + timer_ns + pool_ns);
  const auto average = [](uint64_t count) {
    return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  };
  state.counters["mmio"] = average(tis.accesses);
  state.counters["status_reads"] = average(tis.counts.status_reads);
  state.counters["burst_reads"] = average(tis.counts.burst_reads);
  state.counters["fifo_bytes"] = average(tis.counts.fifo_reads + tis.counts.fifo_writes);
  state.counters["status_writes"] = average(tis.counts.status_writes);
  state.counters["timer_reads"] = average(timer.accesses);
  const uint32_t limit = board.boot.tpm->config.burst_limit;
  state.counters["least_mmio"] =
      static_cast<double>(kExtendCommandBytes + kExtendResponseBytes + kLeastStatusReads + kStatusWrites +
                          Bursts(kExtendCommandBytes, limit) + Bursts(kExtendResponseBytes, limit));
  state.counters["least_burst_reads"] =
      static_cast<double>(Bursts(kExtendCommandBytes, limit) + Bursts(kExtendResponseBytes, limit));
}
BENCHMARK(BM_HashLogExtendEventSplit)->Unit(benchmark::kMicrosecond);

// A TPM that takes the command and never answers: TpmCommand ends with the
// 2,000,000 us wait for dataAvail. Argument: whether the access trace records.
void BM_ResponseTimeoutOf2Seconds(benchmark::State &state) {
  sim::Machine machine;
  machine.trace.enabled = state.range(0) != 0;
  machine.Install<sim::PmTimer>();
  machine.Install<sim::TisTpm>(std::make_unique<sim::ScriptedEngine>());
  const TpmHeaderRecord request = {0x00C1, 10, 0x65};
  TpmHeaderRecord response = {};
  uint64_t virtual_ns = 0;
  for (auto _ : state) {
    machine.trace.Clear();
    const uint64_t start_ns = machine.clock.now_ns();
    if (TpmCommand(TPM_TIS_BASE, "%h%/%h", &request, &response) != EFI_TIMEOUT) {
      state.SkipWithError("the wait did not run out");
      break;
    }
    virtual_ns += machine.clock.now_ns() - start_ns;
  }
  state.counters["virtual_ms"] =
      benchmark::Counter(static_cast<double>(virtual_ns) / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ResponseTimeoutOf2Seconds)->ArgName("trace")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr const char *kSplit = "BM_HashLogExtendEventSplit";
const Value kExtendTotal = TimeOf("BM_HashLogExtendEvent");

const bool kRows = AddRows({
    {3, "HashLogExtendEvent (64 B) host time per call", kExtendTotal, "us", "SMM budget",
     Fixed(kSmmBudgetMicroseconds)},
    {3, "  driver (with simulated SMM entry, bus dispatch)",
     Growth(kExtendTotal, CounterOf(kSplit, "outside_driver_us"), 1), "us", "whole call", kExtendTotal},
    {3, "  TIS traffic (device model)", CounterOf(kSplit, "tis_us"), "us", "whole call", kExtendTotal},
    {3, "  PM timer reads of the waits", CounterOf(kSplit, "timer_us"), "us", "whole call", kExtendTotal},
    {3, "  TPM engine (libtpms TPM_Extend)", CounterOf(kSplit, "engine_us"), "us", "whole call", kExtendTotal},
    {3, "  SMRAM pool (simulated, no guard-page changes)", CounterOf(kSplit, "pool_us"), "us", "whole call", kExtendTotal},
    {3, "MMIO accesses per TPM_Extend", CounterOf(kSplit, "mmio"), "", "least the exchange needs",
     CounterOf(kSplit, "least_mmio")},
    {3, "  status reads (polls)", CounterOf(kSplit, "status_reads"), "", "one per wait", Fixed(kLeastStatusReads)},
    {3, "  burstCount reads (a byte at a time)", CounterOf(kSplit, "burst_reads"), "", "one per burst",
     CounterOf(kSplit, "least_burst_reads")},
    {3, "  FIFO writes and reads", CounterOf(kSplit, "fifo_bytes"), "", "command and response bytes",
     Fixed(kExtendCommandBytes + kExtendResponseBytes)},
    {3, "  status writes (commandReady, tpmGo, commandReady)", CounterOf(kSplit, "status_writes"), "", "three",
     Fixed(kStatusWrites)},
    {3, "PM timer reads per call", CounterOf(kSplit, "timer_reads"), "", "", nullptr},
    {3, "virtual time per call (TPM execution 200 us)", CounterOf("BM_HashLogExtendEvent", "virtual_us"), "us",
     "SMM budget", Fixed(kSmmBudgetMicroseconds)},
    {4, "TIS time-out of 2 s, trace off: host time", Scaled(TimeOf("BM_ResponseTimeoutOf2Seconds/trace:0"), 1e-3), "ms",
     "virtual time", CounterOf("BM_ResponseTimeoutOf2Seconds/trace:0", "virtual_ms")},
    {4, "TIS time-out of 2 s, trace on: host time", Scaled(TimeOf("BM_ResponseTimeoutOf2Seconds/trace:1"), 1e-3), "ms",
     "virtual time", CounterOf("BM_ResponseTimeoutOf2Seconds/trace:1", "virtual_ms")},
});

}  // namespace
}  // namespace bench
