// A board with the TPM transport's hardware: the ACPI PM timer and the TIS
// TPM, the latter backed by a scripted engine unless a test asks for libtpms;
// and readings of the access trace that the TPM tests assert on.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tis_tpm.h"
#include "tpm/tpm_command.h"

namespace test {

inline constexpr uint64_t kTis = 0xFED40000;  // written out here, not taken from the driver

// TPM_GetCapability(TPM_CAP_FLAG, TPM_CAP_FLAG_PERMANENT) as it goes on the wire: 22 bytes.
inline const std::vector<uint8_t> kGetPermanentFlags = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00,
                                                        0x00, 0x65, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                                        0x00, 0x04, 0x00, 0x00, 0x01, 0x08};

class TpmBoard {
 public:
  // With a scripted engine (no response unless one is set).
  explicit TpmBoard(const sim::TisConfig &config = {}) {
    auto scripted = std::make_unique<sim::ScriptedEngine>();
    engine = scripted.get();
    tpm = &machine.Install<sim::TisTpm>(config, std::move(scripted));
  }
  // With the process's libtpms TPM.
  struct Libtpms {};
  explicit TpmBoard(Libtpms) { tpm = &machine.Install<sim::TisTpm>(); }

  uint64_t now_ns() const { return machine.clock.now_ns(); }

  sim::Machine machine;
  sim::PmTimer &timer = machine.Install<sim::PmTimer>();
  sim::TisTpm *tpm = nullptr;
  sim::ScriptedEngine *engine = nullptr;  // null with libtpms
};

// Accesses to the TIS register page, in order.
inline std::vector<sim::Access> TisAccesses(const sim::Trace &trace) {
  return trace.Within(sim::Space::Mmio, kTis, 0x1000);
}

inline size_t CountAccesses(const sim::Trace &trace, sim::Direction direction, uint64_t address) {
  size_t count = 0;
  for (const sim::Access &access : trace.accesses) {
    if (access.space == sim::Space::Mmio && access.direction == direction && access.address == address) ++count;
  }
  return count;
}

// The bytes written to, or read from, the data FIFO.
inline std::vector<uint8_t> FifoBytes(const sim::Trace &trace, sim::Direction direction) {
  std::vector<uint8_t> bytes;
  for (const sim::Access &access : TisAccesses(trace)) {
    if (access.direction == direction && access.address == kTis + 0x24)
      bytes.push_back(static_cast<uint8_t>(access.value));
  }
  return bytes;
}

// The values written to the status byte.
inline std::vector<uint32_t> StatusWrites(const sim::Trace &trace) {
  std::vector<uint32_t> values;
  for (const sim::Access &access : TisAccesses(trace)) {
    if (access.direction == sim::Direction::Write && access.address == kTis + 0x18) values.push_back(access.value);
  }
  return values;
}

// The TIS handshake as steps, consecutive repeats folded into one: "ready!"
// and "go!" for the status writes, "sts?" for status polls, "burst?" for
// burstCount reads, "fifo<" and "fifo>" for data written and read.
inline std::vector<std::string> Handshake(const sim::Trace &trace) {
  std::vector<std::string> steps;
  for (const sim::Access &access : TisAccesses(trace)) {
    const uint64_t offset = access.address - kTis;
    const bool write = access.direction == sim::Direction::Write;
    std::string step;
    if (offset == 0x18) {
      step = !write ? "sts?" : access.value == 0x40 ? "ready!" : access.value == 0x20 ? "go!" : "sts=?";
    } else if (offset == 0x19 || offset == 0x1A) {
      step = "burst?";
    } else if (offset == 0x24) {
      step = write ? "fifo<" : "fifo>";
    } else {
      step = "other";
    }
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  return steps;
}

// The values the PM timer's port returned, in order.
inline std::vector<uint32_t> TimerReads(const sim::Trace &trace) {
  std::vector<uint32_t> values;
  for (const sim::Access &access : trace.Within(sim::Space::Port, sim::kPmTimerPort, 4)) values.push_back(access.value);
  return values;
}

// A TpmHeaderRecord's fields as plain values: the packed record's fields
// cannot be bound to references.
struct Header {
  uint16_t tag;
  uint32_t param_size;
  uint32_t code;  // ordinal or returnCode
  bool operator==(const Header &) const = default;
  friend void PrintTo(const Header &h, std::ostream *out) {
    *out << "{tag " << h.tag << ", paramSize " << h.param_size << ", code " << h.code << "}";
  }
};
inline Header FieldsOf(const TpmHeaderRecord &record) { return {record.tag, record.paramSize, record.ordinal}; }

inline std::array<uint8_t, 20> Sha1(const std::vector<uint8_t> &bytes) {
  std::array<uint8_t, 20> digest{};
  SHA1(bytes.data(), bytes.size(), digest.data());
  return digest;
}

}  // namespace test
