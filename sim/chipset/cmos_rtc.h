// The real-time clock's battery-backed CMOS RAM, after the MC146818 datasheet
// and the PC chipset's second index/data pair: 256 bytes, reached through
// index port 0x70 and data port 0x71 (locations 0x00..0x7F) and through index
// port 0x72 and data port 0x73.
//
// Modelled as the part behaves: on 0x70 bit 7 is the NMI mask, not part of
// the location; on 0x72 the index is the whole location, bit 7 included, so
// an index with bit 7 set names the upper bank and one with bit 7 clear the
// same standard-bank byte that 0x70/0x71 reach (software that drops bit 7
// for the upper bank lands in the standard bank). Both index ports read back
// what was last written to them.
//
// Locations 0x00..0x0D are the clock's own registers, through either pair.
// Register C clears on read; register D reads only its valid-RAM-and-time
// bit; the rest store what is written.
//
// Left out: the clock does not tick, no alarm, periodic or update interrupt
// is raised, the update cycle (register A's UIP) never runs; the aliases of
// both pairs at 0x74..0x77, the chipset's switch that disables the upper
// bank and its locks of ranges of it; the rule on real parts that 0x70 cannot
// be read back (here it returns the index and the NMI mask).
//
// Fault: a battery that ran down leaves the RAM full of 0xFF and register D's
// valid bit clear, as a board with a flat coin cell powers up.
#pragma once

#include <array>
#include <cstdint>

#include "sim/io_bus.h"

namespace sim {

class CmosRtc : public Device {
 public:
  static constexpr uint16_t kFirstPort = 0x70;
  static constexpr uint16_t kPortCount = 4;
  static constexpr uint8_t kRegisterA = 0x0A, kRegisterB = 0x0B, kRegisterC = 0x0C, kRegisterD = 0x0D;
  static constexpr uint8_t kValidRamAndTime = 0x80;
  static constexpr uint8_t kNmiMask = 0x80;

  CmosRtc() { Reset(); }

  // Power-on with a good battery: RAM zero, a 32.768 kHz time base with a
  // 1024 Hz periodic rate, 24-hour binary mode, valid RAM.
  void Reset();
  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  uint8_t Get(uint8_t location) const { return ram_[location]; }
  void Set(uint8_t location, uint8_t value) { ram_[location] = value; }
  bool nmi_masked() const { return nmi_masked_; }

  void LoseBattery();

 private:
  uint8_t ReadLocation(uint8_t location);
  void WriteLocation(uint8_t location, uint8_t value);

  std::array<uint8_t, 256> ram_{};
  uint8_t standard_index_ = 0;
  uint8_t extended_index_ = 0;
  bool nmi_masked_ = false;
};

}  // namespace sim
