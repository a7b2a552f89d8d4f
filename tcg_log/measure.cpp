#include "tcg_log/measure.h"

// SHA1_Init, SHA1_Update and SHA1_Final are the interface the driver uses;
// OpenSSL 3 marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"
#include "smm/smm_environment.h"
#include "tcg_log/event_log.h"
#include "tpm/tpm_command.h"

namespace {

// TPM_Extend of the TPM 1.2 command set: a PCR index and a 20-byte digest in,
// the PCR's new value out.
constexpr UINT32 TPM_ORD_Extend = 0x00000014;
constexpr UINT32 TPM_EXTEND_COMMAND_SIZE = TPM_HEADER_SIZE + sizeof(UINT32) + SHA1_DIGEST_SIZE;
static_assert(TPM_EXTEND_COMMAND_SIZE == 34);

[[nodiscard]] EFI_STATUS TpmExtend(UINT32 PcrIndex, const UINT8 *Digest) {
  const TpmHeaderRecord Request = {TPM_TAG_RQU_COMMAND, TPM_EXTEND_COMMAND_SIZE, {TPM_ORD_Extend}};
  TpmHeaderRecord Response = {};
  UINT8 NewPcrValue[SHA1_DIGEST_SIZE];
  RETURN_ON_ERROR(TpmCommand(TcgServiceState.TpmBase, "%h%d%r%/%h%r", &Request, PcrIndex, Digest,
                             UINTN{SHA1_DIGEST_SIZE}, &Response, NewPcrValue, UINTN{sizeof(NewPcrValue)}));
  // A refusal comes back as a header-only response: its code is not passed on.
  return Response.returnCode == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

EFI_STATUS Sha1HashData(const VOID *Data, UINT64 Length, UINT8 *Digest) {
  auto *Context = static_cast<SHA_CTX *>(SmmAllocateBuffer(sizeof(SHA_CTX)));
  if (Context == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  (VOID) SHA1_Init(Context);
  if (Data != nullptr || Length == 0) {
    (VOID) SHA1_Update(Context, Data, Length);
  }
  if (Digest != nullptr) {
    (VOID) SHA1_Final(Digest, Context);
  }
  SmmFreeBuffer(Context);
  return EFI_SUCCESS;
}

EFI_STATUS TpmExtendAndLog(const VOID *HashData, UINT64 HashLength, TCG_PCR_EVENT_HDR *EventHeader,
                           const VOID *EventData, UINT8 *RecordDigest) {
  if (HashLength != 0) {
    RETURN_ON_ERROR(Sha1HashData(HashData, HashLength, EventHeader->Digest));
    if (RecordDigest != nullptr) {
      CopyMem(RecordDigest, EventHeader->Digest, SHA1_DIGEST_SIZE);
    }
  }
  RETURN_ON_ERROR(TpmExtend(EventHeader->PCRIndex, EventHeader->Digest));
  return TcgLogAppendEvent(EventHeader, static_cast<const UINT8 *>(EventData));
}
