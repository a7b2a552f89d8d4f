/*
 * Drives the TPM with fixed raw commands and lets the flags it reports decide which ones are
 * needed. Each command goes through Answer, which guarantees a complete response header for
 * ReturnCode to index. Run accepts success only, Start also accepts an already started TPM, and
 * Flag reads one byte of a capability response. No state is kept here between calls, so BringUpTpm
 * ends by reading the flags back.
 */
#include "sim/tpm/tpm_bring_up.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr uint32_t kTpmSuccess = 0x00;
constexpr uint32_t kTpmInvalidPostInit = 0x26;  // TPM_INVALID_POSTINIT: already started

// The commands, in TPM byte order.
const TpmBytes kStartupClear = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x99, 0x00, 0x01};
// Bytes 2 to 5 of a command hold its whole length, here 0x0C for 12 bytes, so adding or dropping a
// byte means changing them too.
const TpmBytes kPresenceCommandEnable = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x40, 0x00, 0x00, 0x0A, 0x00, 0x20};
const TpmBytes kPresencePresent = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x40, 0x00, 0x00, 0x0A, 0x00, 0x08};
const TpmBytes kPresenceNotPresent = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x40, 0x00, 0x00, 0x0A, 0x00, 0x10};
const TpmBytes kPhysicalEnable = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x6F};
const TpmBytes kPhysicalDisable = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x70};
const TpmBytes kSetDeactivatedFalse = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x72, 0x00};
const TpmBytes kSetDeactivatedTrue = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x72, 0x01};
// TPM_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT) and (..., TPM_CAP_FLAG_VOLATILE).
const TpmBytes kGetPermanentFlags = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x65, 0x00,
                                     0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x08};
const TpmBytes kGetVolatileFlags = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x65, 0x00,
                                    0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x09};

// Flag bytes in a GetCapability response: header, respSize, then the flags
// behind their 2-byte structure tag.
constexpr size_t kFlagsOffset = 10 + 4 + 2;
// Each flag takes one byte: disable is at 16 and deactivated at 18.
constexpr size_t kPermanentDisable = kFlagsOffset + 0;      // TPM_PERMANENT_FLAGS.disable
constexpr size_t kPermanentDeactivated = kFlagsOffset + 2;  // TPM_PERMANENT_FLAGS.deactivated
// The same offset as kPermanentDisable, so an offset only has meaning together with its own query.
constexpr size_t kVolatileDeactivated = kFlagsOffset + 0;   // TPM_STCLEAR_FLAGS.deactivated

[[noreturn]] void Fail(const char *step, const char *why, uint32_t code) {
  std::fprintf(stderr, "sim: TPM bring-up: %s %s (0x%x)\n", step, why, code);
  std::abort();
}

TpmBytes Answer(TpmEngine &engine, const TpmBytes &command, const char *step) {
  std::optional<TpmBytes> response = engine.Execute(command);
  if (!response || response->size() < 10) Fail(step, "got no response", 0);
  return *response;
}

// Needs the 10 bytes Answer checks for. The code is big-endian: 00 00 00 26 gives 0x26.
uint32_t ReturnCode(const TpmBytes &response) {
  return static_cast<uint32_t>(response[6]) << 24 | static_cast<uint32_t>(response[7]) << 16 |
         static_cast<uint32_t>(response[8]) << 8 | response[9];
}

void Run(TpmEngine &engine, const TpmBytes &command, const char *step) {
  const uint32_t code = ReturnCode(Answer(engine, command, step));
  if (code != kTpmSuccess) Fail(step, "was refused", code);
}

void Start(TpmEngine &engine) {
  const uint32_t code = ReturnCode(Answer(engine, kStartupClear, "TPM_Startup"));
  if (code != kTpmSuccess && code != kTpmInvalidPostInit) Fail("TPM_Startup", "was refused", code);
}

bool Flag(TpmEngine &engine, const TpmBytes &query, size_t at, const char *step) {
  const TpmBytes response = Answer(engine, query, step);
  // The offset must lie inside the response: reading byte 18 takes at least 19 bytes.
  if (ReturnCode(response) != kTpmSuccess || response.size() <= at) Fail(step, "was refused", ReturnCode(response));
  return response[at] != 0;
}

}  // namespace

void BringUpTpm(TpmEngine &engine, const TpmBootSetup &setup) {
  const bool deactivate = !setup.activated;
  Start(engine);
  Run(engine, kPresenceCommandEnable, "TSC_PhysicalPresence(CMD_ENABLE)");
  Run(engine, kPresencePresent, "TSC_PhysicalPresence(PRESENT)");

  // The deactivated flag can only be set while enabled, and rules only from the next startup.
  if (Flag(engine, kGetPermanentFlags, kPermanentDeactivated, "reading the permanent flags") != deactivate) {
    Run(engine, kPhysicalEnable, "TPM_PhysicalEnable");
    Run(engine, deactivate ? kSetDeactivatedTrue : kSetDeactivatedFalse, "TPM_PhysicalSetDeactivated");
  }
  // Startup copies the permanent flag into the volatile one, so a change made above still shows as
  // a mismatch here and leads to the power cycle.
  if (Flag(engine, kGetVolatileFlags, kVolatileDeactivated, "reading the volatile flags") != deactivate) {
    engine.PowerCycle();
    // Run rather than Start: after a power loss, an "already started" answer is an error.
    Run(engine, kStartupClear, "TPM_Startup after the power cycle");
    // Presence is lost with the power, while the command enable is permanent and needs no repeat.
    Run(engine, kPresencePresent, "TSC_PhysicalPresence(PRESENT)");
  }

  // Settles the enabled state last, since the deactivation step may have enabled the TPM, and
  // while presence is still asserted.
  Run(engine, setup.enabled ? kPhysicalEnable : kPhysicalDisable, "TPM_PhysicalEnable/Disable");
  Run(engine, kPresenceNotPresent, "TSC_PhysicalPresence(NOTPRESENT)");

  // The disable flag has the opposite sense of setup.enabled, so equal values are the mismatch.
  if (Flag(engine, kGetPermanentFlags, kPermanentDisable, "reading the permanent flags") == setup.enabled ||
      Flag(engine, kGetVolatileFlags, kVolatileDeactivated, "reading the volatile flags") != deactivate) {
    Fail("the final check", "found other flags than asked for", 0);
  }
}

}  // namespace sim
