// The legacy caller's side of each function: builds the parameter blocks in
// the caller's memory, loads the registers, raises the SMI and reads back
// what the driver returned. Shared by `measure`, the main job and `call`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/legacy_caller.h"
#include "tools/board/board_setup.h"
#include "tools/log/log_decoder.h"

namespace tcgsim {

struct CallResult {
  uint8_t ah = 0;
  std::string what;  // what the call was for, in words
  sim::LegacyRegisters before, after;
  uint64_t output_address = 0;
  std::vector<uint8_t> output;  // the OPB (or HashAll's digest) after the call
  bool ok() const { return after.eax == 0; }
};

class Caller {
 public:
  explicit Caller(Board &board);

  // Copies bytes into the caller's memory; throws InputError when they do not fit.
  uint64_t Place(const std::vector<uint8_t> &bytes, const std::string &what);
  uint64_t Reserve(uint64_t size, const std::string &what);
  uint64_t room() const;

  CallResult Call(uint8_t ah, sim::LegacyRegisters in, uint64_t output_address, uint64_t output_size);

  CallResult StatusCheck();
  CallResult HashLogExtendEvent(uint32_t pcr, uint32_t event_type, const std::vector<uint8_t> &data,
                                const std::vector<uint8_t> &event_data);
  CallResult CompactHashLogExtendEvent(uint32_t pcr, const std::vector<uint8_t> &data, uint32_t informative);
  CallResult HashAll(const std::vector<uint8_t> &data);
  // Logs an event that carries its digest already (HashDataLen 0).
  CallResult HashLogEvent(uint32_t pcr, uint32_t event_type, const Digest &digest,
                          const std::vector<uint8_t> &event_data);
  CallResult PassThrough(const std::vector<uint8_t> &command, uint16_t output_size = 4 + 1024);

  // TPM_Extend and TPM_PCRRead through PassThroughToTPM. The error says what
  // went wrong when the call or the TPM refused.
  CallResult Extend(uint32_t pcr, const Digest &digest);
  std::optional<Digest> ReadPcr(uint32_t pcr, std::string *error, CallResult *call = nullptr);

  // The log as a caller finds it through StatusCheck: LASA up to the end of
  // the last event. Empty when StatusCheck reports no last event.
  std::vector<uint8_t> ReadLog(uint64_t *lasa = nullptr);

 private:
  Board &board_;
  CallerArena arena_;
  uint64_t next_;
};

// The TPM 1.2 commands the caller builds.
std::vector<uint8_t> TpmPcrReadCommand(uint32_t pcr);
std::vector<uint8_t> TpmExtendCommand(uint32_t pcr, const Digest &digest);

}  // namespace tcgsim
