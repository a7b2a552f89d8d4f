// Host cost of the TPM transport on the simulated board: a wait that runs out
// after 2 virtual seconds, and a TPM_Extend round trip through TpmCommand
// against libtpms. The virtual time each call consumed is reported beside it.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include "sim/boot.h"
#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tis_tpm.h"
#include "tpm/tis.h"
#include "tpm/tpm_command.h"

namespace {

void ReportVirtualTime(benchmark::State &state, uint64_t virtual_ns) {
  state.counters["virtual_ms"] =
      benchmark::Counter(static_cast<double>(virtual_ns) / 1e6, benchmark::Counter::kAvgIterations);
}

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
  ReportVirtualTime(state, virtual_ns);
}
BENCHMARK(BM_ResponseTimeoutOf2Seconds)->ArgName("trace")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// TPM_Extend of PCR 16 with the TPM's default 200 us execution time, on a
// board booted through the driver's entry.
void BM_ExtendRoundTripThroughLibtpms(benchmark::State &state) {
  sim::Machine machine;
  (void)sim::Boot(machine);
  machine.trace.enabled = false;
  const TpmHeaderRecord request = {0x00C1, 34, 0x14};
  const std::array<UINT8, 20> digest = {0x01, 0x02, 0x03};
  std::array<UINT8, 20> out{};
  TpmHeaderRecord response = {};
  uint64_t virtual_ns = 0;
  for (auto _ : state) {
    const uint64_t start_ns = machine.clock.now_ns();
    if (TpmCommand(TPM_TIS_BASE, "%h%d%r%/%h%r", &request, UINT32{16}, digest.data(), digest.size(), &response,
                   out.data(), out.size()) != EFI_SUCCESS ||
        response.returnCode != 0) {
      state.SkipWithError("the extend failed");
      break;
    }
    virtual_ns += machine.clock.now_ns() - start_ns;
  }
  ReportVirtualTime(state, virtual_ns);
}
BENCHMARK(BM_ExtendRoundTripThroughLibtpms)->Unit(benchmark::kMicrosecond);

}  // namespace
