/*
 * Runs TPM 1.2 commands through libtpms, whose callbacks keep its non-volatile state in a map in
 * this process. Execute powers the TPM on when needed, passes the command in and copies the answer
 * out. PowerCycle only terminates the TPM, so the stored blobs survive and the next Execute starts
 * from them. Both hold the process-wide lock for the whole call.
 */
#include "sim/tpm/libtpms_engine.h"

#include <libtpms/tpm_error.h>
#include <libtpms/tpm_library.h>
#include <libtpms/tpm_memory.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace sim {

namespace {

// The process's one TPM: its NV blobs by name, and whether it is powered.
struct LibtpmsProcess {
  std::mutex lock;
  bool callbacks_registered = false;
  bool initialised = false;
  std::map<std::string, TpmBytes> nvram;
};

// The local static is built on first use, and the language makes that thread-safe, so the lock
// exists before anyone needs it.
LibtpmsProcess &Process() {
  static LibtpmsProcess process;
  return process;
}

// The callbacks run inside TPMLIB_* calls, with the process lock held.
TPM_RESULT NvramInit() { return TPM_SUCCESS; }

// Must not take the process lock: the calling thread holds it already and std::mutex is not
// recursive. The same goes for the other storage callbacks.
TPM_RESULT NvramLoad(unsigned char **data, uint32_t *length, uint32_t, const char *name) {
  const auto blob = Process().nvram.find(name);
  if (blob == Process().nvram.end()) return TPM_RETRY;  // libtpms then creates its default state
  // libtpms frees this buffer itself, so it has to come from the library's own allocator.
  const TPM_RESULT result = TPM_Malloc(data, static_cast<uint32_t>(blob->second.size()));
  if (result != TPM_SUCCESS) return result;
  std::memcpy(*data, blob->second.data(), blob->second.size());
  *length = static_cast<uint32_t>(blob->second.size());
  return TPM_SUCCESS;
}

TPM_RESULT NvramStore(const unsigned char *data, uint32_t length, uint32_t, const char *name) {
  Process().nvram[name] = TpmBytes(data, data + length);
  return TPM_SUCCESS;
}

// A missing blob is an error only if the caller insists that it exists.
TPM_RESULT NvramDelete(uint32_t, const char *name, TPM_BOOL must_exist) {
  const bool erased = Process().nvram.erase(name) != 0;
  return !erased && must_exist ? TPM_RETRY : TPM_SUCCESS;
}

TPM_RESULT IoInit() { return TPM_SUCCESS; }

TPM_RESULT IoLocality(TPM_MODIFIER_INDICATOR *locality, uint32_t) {
  *locality = 0;
  return TPM_SUCCESS;
}

TPM_RESULT IoPhysicalPresence(TPM_BOOL *present, uint32_t) {
  *present = FALSE;
  return TPM_SUCCESS;
}

// For failures of the library itself. A TPM error code travels inside the response bytes and goes
// back to the caller of Execute.
[[noreturn]] void Fail(const char *what, TPM_RESULT result) {
  std::fprintf(stderr, "sim: libtpms %s failed: 0x%x\n", what, result);
  std::abort();
}

// The caller holds the lock. Version and callbacks are set before TPMLIB_MainInit, which already
// loads state through them; after a power cycle only TPMLIB_MainInit runs again.
void PowerOn(LibtpmsProcess &process) {
  if (!process.callbacks_registered) {
    struct libtpms_callbacks callbacks = {sizeof(callbacks), NvramInit, NvramLoad,  NvramStore,
                                          NvramDelete,       IoInit,    IoLocality, IoPhysicalPresence};
    if (const TPM_RESULT result = TPMLIB_ChooseTPMVersion(TPMLIB_TPM_VERSION_1_2); result != TPM_SUCCESS) {
      Fail("ChooseTPMVersion", result);
    }
    if (const TPM_RESULT result = TPMLIB_RegisterCallbacks(&callbacks); result != TPM_SUCCESS) {
      Fail("RegisterCallbacks", result);
    }
    process.callbacks_registered = true;
  }
  if (const TPM_RESULT result = TPMLIB_MainInit(); result != TPM_SUCCESS) Fail("MainInit", result);
  process.initialised = true;
}

}  // namespace

std::optional<TpmBytes> LibtpmsEngine::Execute(const TpmBytes &command) {
  LibtpmsProcess &process = Process();
  std::lock_guard<std::mutex> hold(process.lock);
  if (!process.initialised) PowerOn(process);
  // libtpms takes a writable command buffer.
  TpmBytes input = command;
  // A null buffer of size 0 makes TPMLIB_Process allocate the response, which is copied below
  // before it is freed.
  unsigned char *response = nullptr;
  uint32_t response_size = 0;
  uint32_t buffer_size = 0;
  const TPM_RESULT result =
      TPMLIB_Process(&response, &response_size, &buffer_size, input.data(), static_cast<uint32_t>(input.size()));
  if (result != TPM_SUCCESS) Fail("Process", result);
  TpmBytes answer(response, response + response_size);
  TPM_Free(response);
  return answer;
}

void LibtpmsEngine::PowerCycle() {
  LibtpmsProcess &process = Process();
  std::lock_guard<std::mutex> hold(process.lock);
  // The next command powers it on again.
  if (process.initialised) TPMLIB_Terminate();
  process.initialised = false;
}

}  // namespace sim
