#include "tpm/tpm_discovery.h"

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"
#include "tpm/tis.h"
#include "tpm/tpm_command.h"

namespace {

// TPM 1.2 values of the one command discovery sends.
constexpr UINT32 TPM_ORD_GetCapability = 0x65;
constexpr UINT32 TPM_CAP_FLAG = 4;
constexpr UINT32 TPM_CAP_FLAG_PERMANENT = 0x108;
constexpr UINT32 TPM_SUCCESS = 0;

// TPM_PERMANENT_FLAGS as TPM_GetCapability returns it: a 2-byte structure tag,
// then one byte per flag; disable is the first.
constexpr UINT32 TPM_PERMANENT_FLAGS_SIZE = 22;
constexpr UINT32 TPM_PERMANENT_FLAGS_DISABLE = 2;

constexpr UINT32 GET_CAPABILITY_REQUEST_SIZE = TPM_HEADER_SIZE + 3 * sizeof(UINT32);
// A response carries the disable flag only when it reaches past this many bytes:
// the header, respSize, and the flags up to disable.
constexpr UINT32 RESPONSE_BYTES_BEFORE_DISABLE = TPM_HEADER_SIZE + sizeof(UINT32) + TPM_PERMANENT_FLAGS_DISABLE;

// TRUE when TPM_GetCapability for the permanent flags answers, with success,
// a disable flag of 0, and the capability record does not call the TPM
// deactivated. A response too short to carry disable refuses the TPM.
BOOLEAN TpmUsable() {
  const TpmHeaderRecord Request = {TPM_TAG_RQU_COMMAND, GET_CAPABILITY_REQUEST_SIZE, {TPM_ORD_GetCapability}};
  TpmHeaderRecord Response = {};
  UINT32 RespSize = 0;
  UINT8 PermanentFlags[TPM_PERMANENT_FLAGS_SIZE] = {};
  const EFI_STATUS Status =
      TpmCommand(TPM_TIS_BASE, "%h%d%d%d%/%h%d%r", &Request, TPM_CAP_FLAG, UINT32{sizeof(UINT32)},
                 TPM_CAP_FLAG_PERMANENT, &Response, &RespSize, PermanentFlags, UINTN{sizeof(PermanentFlags)});
  if (EFI_ERROR(Status) || Response.returnCode != TPM_SUCCESS) {
    return FALSE;
  }
  if (TcgServiceState.TcgCapability.TPMDeactivatedFlag != 0) {
    return FALSE;
  }
  if (Response.paramSize <= RESPONSE_BYTES_BEFORE_DISABLE) {
    return FALSE;
  }
  return PermanentFlags[TPM_PERMANENT_FLAGS_DISABLE] == 0 ? TRUE : FALSE;
}

}  // namespace

VOID DiscoverTpm(EFI_TCG_PROTOCOL *TcgProtocol, TCG_LOG_POSITION *Reported) {
  TcgServiceState.TcgAvailable = 1;
  // Preset: a provider that fails and writes nothing reports no log.
  UINT32 FeatureFlags = 0;
  EFI_PHYSICAL_ADDRESS EventLogLocation = 0;
  EFI_PHYSICAL_ADDRESS EventLogLastEntry = 0;
  (VOID) TcgProtocol->StatusCheck(TcgProtocol, &TcgServiceState.TcgCapability, &FeatureFlags, &EventLogLocation,
                                  &EventLogLastEntry);
  *Reported = {EventLogLocation, EventLogLastEntry};
  if (!TpmUsable()) {
    TcgServiceState.InterfaceShutdown |= INTERFACE_SHUTDOWN_BIT;
    return;
  }
  TcgServiceState.TpmBase = TPM_TIS_BASE;
}

// Only a last entry whose header lies inside the area is read: 0 (an empty
// log) or one elsewhere leaves the bookkeeping at 0, and the first SMI's scan
// of the area takes it from there.
VOID OpenLogArea(const TCG_LOG_POSITION &Reported) {
  const EFI_PHYSICAL_ADDRESS EventLogLocation = Reported.EventLogLocation;
  const EFI_PHYSICAL_ADDRESS EventLogLastEntry = Reported.EventLogLastEntry;
  if (TcgServiceState.TpmBase == 0 || EventLogLocation == 0) {
    return;
  }
  TcgServiceState.TcpaTable.Lasa = EventLogLocation;
  TcgServiceState.TcpaTable.Laml = TCG_LOG_AREA_LENGTH;
  if (EventLogLastEntry < EventLogLocation ||
      EventLogLastEntry - EventLogLocation > TCG_LOG_AREA_LENGTH - sizeof(TCG_PCR_EVENT_HDR)) {
    return;
  }
  TcgServiceState.LastEventAddress = EventLogLastEntry;
  const UINT32 EventSize = ReadUnaligned32(static_cast<const UINT8 *>(PhysicalToPointer(EventLogLastEntry)) +
                                           offsetof(TCG_PCR_EVENT_HDR, EventSize));
  // Formed in 32 bits, as the log's offsets are.
  const UINT32 BytesUsed = static_cast<UINT32>(EventLogLastEntry - EventLogLocation) +
                           static_cast<UINT32>(sizeof(TCG_PCR_EVENT_HDR)) + EventSize;
  TcgServiceState.LogBytesUsed = BytesUsed;
}
