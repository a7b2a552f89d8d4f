#include "sim/driver_harness.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/handles.h"
#include "legacy_tcg/dispatcher.h"
#include "legacy_tcg/service_state.h"
#include "sim/smm_core.h"
#include "smm/buffer_validation.h"
#include "tcg_log/event_log.h"

namespace sim {

namespace {

// The SMRAM map, as the SMM access protocol reports it.
EFI_SMRAM_DESCRIPTOR board_smram[] = {
    {layout::kSmramBase, layout::kSmramBase, layout::kSmramSize, 0},
};

}  // namespace

uint8_t AttachDispatcher(Machine &machine, const DispatcherSetup &setup) {
  SmmCore &smm = machine.smm();
  if (setup.locate_smm_cpu) SmmCpu = &smm.cpu_protocol.protocol;
  EFI_SMM_SW_REGISTER_CONTEXT context{~UINTN{0}};
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status =
      smm.sw_dispatch.protocol.Register(&smm.sw_dispatch.protocol, LegacyTcgSmiHandler, &context, &handle);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "sim: registering the SMI handler failed\n");
    std::abort();
  }
  SmramRanges = board_smram;
  SmramRangeCount = 1;
  MaxPhysicalAddress = (uint64_t{1} << setup.physical_address_bits) - 1;
  if (setup.tcg_available) {
    TcgServiceState.TcgAvailable = 1;
    TcgServiceState.TcgCapability = setup.capability;
    TcgServiceState.TcpaTable.Lasa = setup.lasa;
    TcgServiceState.TcpaTable.Laml = setup.lasa == 0 ? 0 : setup.laml;
    TcgLogFindLastEvent();
    if (setup.shut_down) TcgServiceState.InterfaceShutdown |= INTERFACE_SHUTDOWN_BIT;
  }
  return static_cast<uint8_t>(context.SwSmiInputValue);
}

}  // namespace sim
