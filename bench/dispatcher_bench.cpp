// The cost of one software SMI through the dispatcher, and of the log scan
// that every SMI for AH 0 to 8 makes, by how full the log is; and of a whole
// boot, which every fuzz input and test board pays.
#include <benchmark/benchmark.h>

#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/tcg_log_area.h"
#include "tcg_log/event_log.h"

namespace {

void FillLog(sim::TcgLogArea &log, int64_t events) {
  log.Erase();
  for (int64_t i = 0; i < events; ++i) log.Append(static_cast<uint32_t>(i % 8), 0x0D, {}, std::vector<uint8_t>(16, 0x5A));
}

void BM_StatusCheckSmi(benchmark::State &state) {
  sim::Machine machine;
  const sim::BootResult boot = sim::Boot(machine);
  FillLog(boot.tcg->log(), state.range(0));
  sim::LegacyCaller caller(machine, boot.smi_value.value());
  machine.trace.enabled = false;
  for (auto _ : state) benchmark::DoNotOptimize(caller.CallFunction(0x00));
  state.counters["log_events"] = static_cast<double>(state.range(0));
}
// An empty log, a typical boot's worth of events, and a log of 48-byte records filled to its 64 KiB.
BENCHMARK(BM_StatusCheckSmi)->Arg(0)->Arg(40)->Arg(1365);

// A whole boot: the board built, the TPM brought up and measured into by the
// boot-time TCG driver, the driver loaded through its entry, SMM locked.
void BM_WholeBoot(benchmark::State &state) {
  for (auto _ : state) {
    sim::Machine machine;
    machine.trace.enabled = false;
    benchmark::DoNotOptimize(sim::Boot(machine).entry_status);
  }
}
BENCHMARK(BM_WholeBoot)->Unit(benchmark::kMicrosecond);

void BM_LogScan(benchmark::State &state) {
  sim::Machine machine;
  const sim::BootResult boot = sim::Boot(machine);
  sim::TcgLogArea &log = boot.tcg->log();
  FillLog(log, state.range(0));
  for (auto _ : state) TcgLogFindLastEvent();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.BytesUsed()));
}
BENCHMARK(BM_LogScan)->Arg(40)->Arg(1365);

}  // namespace
