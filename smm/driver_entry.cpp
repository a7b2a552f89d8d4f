#include "smm/driver_entry.h"

#include "board/debug_console.h"
#include "firmware/guids.h"
#include "firmware/handles.h"
#include "firmware/hardware.h"
#include "firmware/module_state.h"
#include "legacy_tcg/dispatcher.h"
#include "smm/buffer_validation.h"
#include "smm/memory_map_capture.h"
#include "smm/smm_environment.h"
#include "tpm/tpm_discovery.h"

MODULE_STATE VOID *EndOfDxeRegistration;
MODULE_STATE VOID *ReadyToLockRegistration;
MODULE_STATE EFI_STATUS EntryStatus;

namespace {

// What SetJump returns when the entry's one non-local exit comes back to it.
constexpr UINTN ENTRY_RESUMED = ~UINTN{0};
// Asks the dispatcher to choose a free software-SMI value.
constexpr UINTN SW_SMI_VALUE_ANY = ~UINTN{0};

// Boot-time code learns the value from a 1-byte interface in boot-services
// pool. Without that byte nothing is installed.
VOID PublishSwSmiValue(UINTN SwSmiInputValue) {
  if (BootServices == nullptr) {
    return;
  }
  VOID *Buffer = nullptr;
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, sizeof(UINT8), &Buffer)) || Buffer == nullptr) {
    return;
  }
  *static_cast<UINT8 *>(Buffer) = static_cast<UINT8>(SwSmiInputValue);
  EFI_HANDLE Handle = nullptr;
  (VOID) BootServices->InstallMultipleProtocolInterfaces(&Handle, &gTcgLegacySwSmiProtocolGuid, Buffer, nullptr);
}

VOID CancelNotification(const EFI_GUID *Guid, VOID *Registration) {
  if (Smst != nullptr && Registration != nullptr) {
    (VOID) Smst->SmmRegisterProtocolNotify(Guid, nullptr, &Registration);
  }
}

// The log area StatusCheck reports stays off limits to every write made for a
// caller, whatever becomes of it. It is opened only when the caller-range test
// accepts it: one reaching into SMRAM or a device window, or past the address
// width, would have every SMI scan it and every measurement append there.
VOID DiscoverTpmAndLog(EFI_TCG_PROTOCOL *TcgProtocol) {
  TCG_LOG_POSITION Log = {};
  DiscoverTpm(TcgProtocol, &Log);
  if (Log.EventLogLocation == 0) {
    return;
  }
  ReportedLogAreaStart = Log.EventLogLocation;
  ReportedLogAreaLength = TCG_LOG_AREA_LENGTH;
  if (IsBufferOutsideSmramValid(Log.EventLogLocation, TCG_LOG_AREA_LENGTH)) {
    OpenLogArea(Log);
  }
}

}  // namespace

VOID RunConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // Port and register accesses only: it runs before any firmware table is recorded.
  DebugConsoleInit();
  SmmEnvironmentInit(ImageHandle, SystemTable);
  if (Smst == nullptr) {
    return;
  }
  (VOID) Smst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, OnEndOfDxe, &EndOfDxeRegistration);
  (VOID) Smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &ReadyToLockRegistration);
}

VOID RunDestructors() {
  SmmFreeBuffer(SmramRanges);
  SmramRanges = nullptr;
  SmramRangeCount = 0;
  CancelNotification(&gEfiSmmEndOfDxeProtocolGuid, EndOfDxeRegistration);
  EndOfDxeRegistration = nullptr;
  CancelNotification(&gEfiSmmReadyToLockProtocolGuid, ReadyToLockRegistration);
  ReadyToLockRegistration = nullptr;
  // The pool choice for this last release still consults the table itself.
  SmmFreeBuffer(PoolSmramRanges);
  PoolSmramRanges = nullptr;
  PoolSmramRangeCount = 0;
}

EFI_STATUS TcgLegacySmmEntry() {
  auto *SwDispatch =
      static_cast<EFI_SMM_SW_DISPATCH2_PROTOCOL *>(LocateSmmProtocol(&gEfiSmmSwDispatch2ProtocolGuid));
  if (SwDispatch == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_SMM_SW_REGISTER_CONTEXT Context = {SW_SMI_VALUE_ANY};
  EFI_HANDLE DispatchHandle = nullptr;
  RETURN_ON_ERROR(SwDispatch->Register(SwDispatch, LegacyTcgSmiHandler, &Context, &DispatchHandle));
  PublishSwSmiValue(Context.SwSmiInputValue);
  SmmCpu = static_cast<EFI_SMM_CPU_PROTOCOL *>(LocateSmmProtocol(&gEfiSmmCpuProtocolGuid));
  SmmVariable = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(LocateSmmProtocol(&gEfiSmmVariableProtocolGuid));
  auto *TcgProtocol = static_cast<EFI_TCG_PROTOCOL *>(LocateBootProtocol(&gEfiTcgProtocolGuid));
  if (TcgProtocol != nullptr) {
    DiscoverTpmAndLog(TcgProtocol);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI ModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RunConstructors(ImageHandle, SystemTable);
  EntryStatus = EFI_LOAD_ERROR;
  BASE_LIBRARY_JUMP_BUFFER JumpBuffer;
  if (SetJump(&JumpBuffer) != ENTRY_RESUMED) {
    const EFI_STATUS Status = TcgLegacySmmEntry();
    // An error never replaces a recorded success.
    if (!EFI_ERROR(Status) || EFI_ERROR(EntryStatus)) {
      EntryStatus = Status;
    }
    LongJump(&JumpBuffer, ENTRY_RESUMED);
  }
  if (EFI_ERROR(EntryStatus)) {
    RunDestructors();
  }
  return EntryStatus;
}
