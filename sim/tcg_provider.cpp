/*
 * Prepares, in the constructor, what a boot-time TPM driver leaves behind, then answers
 * StatusCheck from it. The order is to erase the log, bring the TPM up, extend and log the
 * pre-boot events, fill in the capability record and install the protocol, so a caller finds the
 * log already written. StatusCheck is a plain function pointer without an object, and reaches its
 * provider through a pointer kept beside the protocol structure.
 */
#include "sim/tcg_provider.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/firmware/uefi_ids.h"

namespace sim {

namespace {

// TCG PC Client event types.
constexpr uint32_t kEvPostCode = 0x01;
constexpr uint32_t kEvSCrtmVersion = 0x08;
constexpr uint32_t kEvPlatformConfigFlags = 0x0A;

constexpr uint8_t kSha1Bitmap = 0x01;  // HashAlgorithmBitmap: SHA-1

constexpr uint32_t kTpmOrdExtend = 0x14;
// Tag 2, paramSize 4, ordinal 4, PCR index 4 and digest 20 bytes: 34.
constexpr size_t kExtendCommandSize = 34;
// Tag 2, paramSize 4, return code 4 and the new PCR value of 20 bytes: 30.
constexpr size_t kExtendResponseSize = 30;

// TPM_Extend(pcr_index, digest): tag, paramSize 34, ordinal, then the two operands.
TpmBytes ExtendCommand(uint32_t pcr_index, const std::array<uint8_t, 20> &digest) {
  TpmBytes command(kExtendCommandSize, 0);
  const auto put32 = [&command](size_t at, uint32_t value) {
    // TPM 1.2 integers are big-endian: 34 goes out as 00 00 00 22.
    for (size_t i = 0; i < 4; ++i) command[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  // Byte 0 keeps the zero fill, so the tag reads 0x00C1, a command without authorization.
  command[1] = 0xC1;
  put32(2, kExtendCommandSize);
  put32(6, kTpmOrdExtend);
  put32(10, pcr_index);
  std::copy(digest.begin(), digest.end(), command.begin() + 14);
  return command;
}

// Bytes 6 to 9 are the return code. The size test comes first, which keeps those reads in bounds
// and turns down a bare 10-byte error header; no response at all counts as failure too.
bool Succeeded(const std::optional<TpmBytes> &response) {
  return response && response->size() == kExtendResponseSize && (*response)[6] == 0 && (*response)[7] == 0 &&
         (*response)[8] == 0 && (*response)[9] == 0;
}

}  // namespace

std::vector<PreBootEvent> DefaultPreBootEvents() {
  return {
      {0, kEvSCrtmVersion, {'1', 0, '.', 0, '0', 0, '0', 0, 0, 0}},
      {0, kEvPostCode, {'P', 'O', 'S', 'T', ' ', 'C', 'O', 'D', 'E'}},
      {1, kEvPlatformConfigFlags, {0x01, 0x00, 0x00, 0x00}},
  };
}

// A log size of 0 is this class's mark for "no log". It results from an absent protocol as well as
// from location 0, and Erase and Append are skipped on it.
TcgProvider::TcgProvider(Machine &machine, Firmware &firmware, TisTpm &tpm, bool real_tpm,
                         const TcgProviderConfig &config)
    : config_(config),
      log_(machine.memory, config.protocol ? config.log_location.value_or(machine.board.log_area_base) : 0,
           config.protocol && config.log_location.value_or(machine.board.log_area_base) != 0
               ? machine.board.log_area_size
               : 0) {
  if (!config_.protocol) return;
  if (log_.size() != 0) log_.Erase();
  if (real_tpm) {
    if (config_.power_on_tpm) tpm.engine().PowerCycle();
    BringUpTpm(tpm.engine(), config_.tpm);
    // With a disabled or deactivated TPM no event is measured, and the log stays as Erase left it.
    if (config_.tpm.enabled && config_.tpm.activated) Measure(tpm.engine());
  }
  capability_ = {sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY),
                 config_.structure_version,
                 config_.protocol_spec_version,
                 kSha1Bitmap,
                 1,
                 static_cast<BOOLEAN>(!config_.tpm.activated || config_.record_deactivated)};
  protocol_.protocol.StatusCheck = &TcgProvider::StatusCheck;
  // Set before the installation publishes the structure. The firmware gets the address of a
  // member, so this object must not move while the protocol can be called.
  protocol_.provider = this;
  if (firmware.InstallProtocol(uefi::kTcgProtocolGuid, &protocol_.protocol) != EFI_SUCCESS) {
    std::fprintf(stderr, "sim: the TCG protocol could not be installed\n");
    std::abort();
  }
}

// Each event extends its PCR first and is logged once the TPM took it, as
// boot firmware measures; without a log the PCRs alone carry it.
void TcgProvider::Measure(TpmEngine &engine) {
  for (const PreBootEvent &event : config_.events) {
    std::array<uint8_t, 20> digest{};
    SHA1(event.data.data(), event.data.size(), digest.data());
    if (!Succeeded(engine.Execute(ExtendCommand(event.pcr_index, digest)))) {
      std::fprintf(stderr, "sim: the boot-time TCG driver could not extend PCR %u\n", event.pcr_index);
      std::abort();
    }
    if (log_.size() != 0) log_.Append(event.pcr_index, event.event_type, digest, event.data);
  }
}

// The override is tested for presence, not value, so a configured 0 is reported as 0 even when the
// log has events.
uint64_t TcgProvider::LastEntry() const {
  if (config_.reported_last_entry) return *config_.reported_last_entry;
  const std::vector<LogEvent> events = log_.Events();
  return events.empty() ? 0 : events.back().address;
}

EFI_STATUS EFIAPI TcgProvider::StatusCheck(EFI_TCG_PROTOCOL *This, TCG_EFI_BOOT_SERVICE_CAPABILITY *ProtocolCapability,
                                           UINT32 *TCGFeatureFlags, EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                           EFI_PHYSICAL_ADDRESS *EventLogLastEntry) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The cast relies on protocol being the first member of Protocol, so both share one address. It
  // holds for the installed structure only: a caller's copy of it has no provider pointer behind
  // it.
  TcgProvider &provider = *reinterpret_cast<Protocol *>(This)->provider;
  if (EFI_STATUS status = provider.config_.status_check.Next(); status != EFI_SUCCESS) return status;
  // Each output is optional, and a null pointer just skips it.
  if (ProtocolCapability != nullptr) *ProtocolCapability = provider.capability_;
  if (TCGFeatureFlags != nullptr) *TCGFeatureFlags = 0;
  if (EventLogLocation != nullptr) *EventLogLocation = provider.log_.base();
  if (EventLogLastEntry != nullptr) *EventLogLastEntry = provider.LastEntry();
  return EFI_SUCCESS;
}

}  // namespace sim
