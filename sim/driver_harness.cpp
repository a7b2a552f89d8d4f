/*
 * Brings the driver up on a simulated machine and returns the software-SMI value its handler is
 * registered for. StartSmmEnvironment has to come first, because the protocol lookups after it go
 * through Smst. AttachDispatcher then fills driver globals such as SmmCpu and TcgServiceState in
 * place. Without a system table, a dispatch protocol or a successful registration it aborts the
 * process.
 */
#include "sim/driver_harness.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/guids.h"
#include "firmware/handles.h"
#include "legacy_tcg/dispatcher.h"
#include "firmware/tcg_service_state.h"
#include "smm/memory_map_capture.h"
#include "smm/smm_environment.h"
#include "tcg_log/event_log.h"

namespace sim {

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "sim: %s\n", what);
  std::abort();
}

void *LocateSmmProtocol(const EFI_GUID &guid) {
  // The status is dropped and the pointer starts null; AttachDispatcher checks the result only for
  // the dispatch protocol, which it can't do without.
  VOID *interface = nullptr;
  (void)Smst->SmmLocateProtocol(&guid, nullptr, &interface);
  return interface;
}

}  // namespace

void StartSmmEnvironment(Firmware &firmware) {
  SmmEnvironmentInit(firmware.image_handle(), firmware.system_table());
  if (Smst == nullptr) return;  // nothing to register with
  VOID *registration = nullptr;
  (void)Smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, OnEndOfDxe, &registration);
  (void)Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &registration);
}

uint8_t AttachDispatcher(Machine &machine, const DispatcherSetup &setup) {
  Firmware *firmware = machine.Find<Firmware>();
  if (firmware == nullptr) {
    FirmwareConfig config;
    config.cpu_memory_space_bits = static_cast<uint8_t>(setup.physical_address_bits);
    firmware = &machine.Install<Firmware>(config);
  }
  StartSmmEnvironment(*firmware);
  if (Smst == nullptr) Fail("the firmware gave no SMM system table");
  if (setup.locate_smm_cpu) SmmCpu = static_cast<EFI_SMM_CPU_PROTOCOL *>(LocateSmmProtocol(gEfiSmmCpuProtocolGuid));
  if (setup.locate_smm_variable) {
    SmmVariable = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(LocateSmmProtocol(gEfiSmmVariableProtocolGuid));
  }
  auto *dispatch = static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(LocateSmmProtocol(gEfiSmmSwDispatch2ProtocolGuid));
  if (dispatch == nullptr) Fail("no software-SMI dispatch protocol");
  // All ones asks the dispatcher to choose the input value itself; it writes the choice back into
  // context, which is read for the return value.
  EFI_SMM_SW_REGISTER_CONTEXT context{~UINTN{0}};
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(dispatch->Register(dispatch, LegacyTcgSmiHandler, &context, &handle)))
    Fail("registering the SMI handler failed");
  if (setup.tcg_available) {
    TcgServiceState.TcgAvailable = 1;
    TcgServiceState.TcgCapability = setup.capability;
    TcgServiceState.TcpaTable.Lasa = setup.lasa;
    // A zero log address forces the length to zero, so no length is published without an area.
    TcgServiceState.TcpaTable.Laml = setup.lasa == 0 ? 0 : setup.laml;
    TcgLogFindLastEvent();
    TcgServiceState.TpmBase = static_cast<UINTN>(setup.tpm_base);
    if (setup.shut_down) TcgServiceState.InterfaceShutdown |= INTERFACE_SHUTDOWN_BIT;
  }
  return static_cast<uint8_t>(context.SwSmiInputValue);
}

}  // namespace sim
