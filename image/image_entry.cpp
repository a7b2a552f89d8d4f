// The image's entry while the driver core has none of its own. The link names
// ModuleEntry as the entry and falls back to this one until the core defines
// it. It checks the SHA-1 that every measurement will use and keeps the core's
// services in the image, so the link resolves them and the size report counts
// them; nothing else runs.

// SHA1_Init, SHA1_Update and SHA1_Final are the interface the driver uses;
// OpenSSL 3 marks them deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "board/cmos.h"
#include "board/debug_console.h"
#include "board/lpc_super_io.h"
#include "firmware/base_lib.h"
#include "firmware/guids.h"
#include "firmware/hardware.h"
#include "firmware/tcg.h"
#include "firmware/uefi_services.h"
#include "legacy_tcg/dispatcher.h"
#include "smm/buffer_validation.h"
#include "smm/memory_map_capture.h"
#include "smm/smm_environment.h"
#include "tcg_log/event_log.h"
#include "tpm/tpm_command.h"

namespace {

// The first test vector of the SHA-1 standard: "abc".
constexpr UINT8 AbcMessage[] = {'a', 'b', 'c'};
constexpr UINT8 AbcDigest[SHA1_DIGEST_SIZE] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                               0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};

// What the core offers so far; the driver's entry will reach all of it.
struct CORE_SERVICES {
  decltype(&LegacyTcgSmiHandler) SmiHandler;
  decltype(&TcgLogAppendEvent) LogAppendEvent;
  decltype(&IsBufferOutsideSmramValid) BufferTest;
  decltype(&CompareGuid) GuidCompare;
  decltype(&SmmEnvironmentInit) EnvironmentInit;
  decltype(&SmmAllocateBuffer) AllocateBuffer;
  decltype(&SmmAllocateCopy) AllocateCopy;
  decltype(&SmmFreeBuffer) FreeBuffer;
  decltype(&FindConfigurationTable) ConfigurationTable;
  decltype(&OnEndOfDxe) EndOfDxe;
  decltype(&OnSmmReadyToLock) ReadyToLock;
  decltype(&TpmCommandWithOperands) Command;
  decltype(&DebugConsoleInit) ConsoleInit;
  UINT8 (*ReadCmos)(UINT8);
  VOID (*WriteCmos)(UINT8, UINT8);
  decltype(&PchGeneration) Generation;
  decltype(&SetJump) Jump;
  decltype(&LongJump) Resume;
  decltype(&IoRead8) PortRead8;
  decltype(&IoRead16) PortRead16;
  decltype(&IoRead32) PortRead32;
  decltype(&IoWrite8) PortWrite8;
  decltype(&IoWrite16) PortWrite16;
  decltype(&IoWrite32) PortWrite32;
  decltype(&MmioRead8) RegisterRead8;
  decltype(&MmioRead16) RegisterRead16;
  decltype(&MmioRead32) RegisterRead32;
  decltype(&MmioWrite8) RegisterWrite8;
  decltype(&MmioWrite16) RegisterWrite16;
  decltype(&MmioWrite32) RegisterWrite32;
  decltype(&CpuPause) Pause;
  decltype(&AsmCpuid) Cpuid;
};

const CORE_SERVICES CoreServices = {
    LegacyTcgSmiHandler, TcgLogAppendEvent, IsBufferOutsideSmramValid, CompareGuid,
    SmmEnvironmentInit, SmmAllocateBuffer, SmmAllocateCopy, SmmFreeBuffer, FindConfigurationTable,
    OnEndOfDxe, OnSmmReadyToLock, TpmCommandWithOperands, DebugConsoleInit, CmosRead, CmosWrite, PchGeneration,
    SetJump, LongJump, IoRead8, IoRead16, IoRead32, IoWrite8, IoWrite16, IoWrite32,
    MmioRead8, MmioRead16, MmioRead32, MmioWrite8, MmioWrite16, MmioWrite32, CpuPause, AsmCpuid,
};

bool Sha1KnownAnswerHolds() {
  SHA_CTX Context;
  UINT8 Digest[SHA1_DIGEST_SIZE];
  if (SHA1_Init(&Context) != 1 || SHA1_Update(&Context, AbcMessage, sizeof(AbcMessage)) != 1 ||
      SHA1_Final(Digest, &Context) != 1) {
    return false;
  }
  for (UINTN Index = 0; Index < SHA1_DIGEST_SIZE; Index++) {
    if (Digest[Index] != AbcDigest[Index]) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE /*ImageHandle*/, EFI_SYSTEM_TABLE * /*SystemTable*/) {
  // An empty statement that takes the table's address: the table and every
  // service it names stay in the image for as long as this is the entry.
  __asm__ __volatile__("" : : "r"(&CoreServices));
  return Sha1KnownAnswerHolds() ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
