// The embedded controller's host interface, after the ACPI standard's
// embedded controller chapter: data port 0x62, command/status port 0x66, a
// 256-byte EC address space reached with RD_EC and WR_EC, BE_EC/BD_EC burst
// mode and QR_EC queries. The controller works instantly, so IBF is never
// seen set; OBF rises when a byte waits in the data port and falls when it is
// read.
//
// Behaviour real controllers show that the ACPI text leaves out: with
// nothing to hand over the data port reads back the last byte the controller
// put there (0 after reset), never 0xFF; an absent controller is what reads
// 0xFF on both ports.
//
// Left out: SCI and SMI signalling, the burst-mode time limits.
//
// Fault: a controller that hangs keeps IBF set and ignores everything.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "sim/io_bus.h"

namespace sim {

class EmbeddedController : public Device {
 public:
  static constexpr uint16_t kDataPort = 0x62;
  static constexpr uint16_t kCommandPort = 0x66;
  static constexpr uint8_t kObf = 0x01, kIbf = 0x02, kCmd = 0x08, kBurst = 0x10, kSciEvt = 0x20;
  static constexpr uint8_t kReadEc = 0x80, kWriteEc = 0x81, kBurstEnable = 0x82, kBurstDisable = 0x83,
                           kQueryEc = 0x84;
  static constexpr uint8_t kBurstAck = 0x90;

  struct Faults {
    bool hung = false;
  };

  EmbeddedController() { Reset(); }

  void Reset();
  // Offset 0 is the data port, offset 4 the command/status port (mapped 0x62..0x66).
  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  uint8_t Space(uint8_t address) const { return space_[address]; }
  void SetSpace(uint8_t address, uint8_t value) { space_[address] = value; }
  // Raises a query event the host collects with QR_EC.
  void QueueQuery(uint8_t value);
  uint8_t status() const;

  Faults faults;

 private:
  enum class Phase { Idle, ReadAddress, WriteAddress, WriteData };
  void Output(uint8_t value);

  std::array<uint8_t, 256> space_{};
  std::deque<uint8_t> queries_;
  Phase phase_ = Phase::Idle;
  uint8_t address_ = 0;
  uint8_t data_ = 0;
  bool obf_ = false;
  bool burst_ = false;
  bool last_was_command_ = false;
};

}  // namespace sim
