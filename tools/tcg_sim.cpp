// Boots the simulated board, calls the legacy TCG interface as pre-OS code
// does, and prints what each call returned.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "sim/boot.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "sim/tcg_log_area.h"

namespace {

void PrintRegisters(const char *what, const sim::LegacyRegisters &r) {
  std::printf("%-28s EAX=%08X EBX=%08X ECX=%08X EDX=%08X ESI=%08X EDI=%08X\n", what, r.eax, r.ebx, r.ecx, r.edx,
              r.esi, r.edi);
}

void PrintLog(const sim::TcgLogArea &log) {
  std::printf("event log at 0x%08llX, %llu bytes in use:\n", static_cast<unsigned long long>(log.base()),
              static_cast<unsigned long long>(log.BytesUsed()));
  for (const sim::LogEvent &event : log.Events()) {
    std::printf("  0x%08llX PCR %2u type 0x%08X digest ", static_cast<unsigned long long>(event.address),
                event.pcr_index, event.event_type);
    for (uint8_t byte : event.digest) std::printf("%02x", byte);
    std::printf(" data %zu bytes\n", event.data.size());
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Boot the simulated board and call the legacy TCG interface through its software SMI"};
  unsigned cpu = 0;
  bool show_log = false;
  app.add_option("--cpu", cpu, "processor that raises the SMIs")->check(CLI::Range(0, 1));
  app.add_flag("--log", show_log, "print the event log after the calls");
  CLI11_PARSE(app, argc, argv);

  sim::Machine machine;
  const sim::BootResult boot = sim::Boot(machine);
  if (!boot.smi_value) {
    std::fprintf(stderr, "tcg-sim: the driver's entry returned 0x%llX and published no SMI value\n",
                 static_cast<unsigned long long>(boot.entry_status));
    return 1;
  }
  const uint8_t smi_value = *boot.smi_value;
  const sim::TcgLogArea &log = boot.tcg->log();
  std::printf("board booted: SMI value 0x%02X, log area 0x%08llX (%llu bytes)\n", smi_value,
              static_cast<unsigned long long>(log.base()), static_cast<unsigned long long>(log.size()));

  sim::LegacyCaller caller(machine, smi_value, cpu);
  PrintRegisters("StatusCheck (AH=00)", caller.CallFunction(0x00));
  PrintRegisters("ShutdownPreBootInterface", caller.CallFunction(0x03));
  PrintRegisters("StatusCheck after shutdown", caller.CallFunction(0x00));
  PrintRegisters("ShutdownPreBootInterface", caller.CallFunction(0x03));
  if (show_log) PrintLog(log);
  return 0;
}
