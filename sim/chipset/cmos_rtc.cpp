/*
 * Serves the CMOS RAM's four ports: an index write selects a location and the following data
 * access reads or writes it. The two pairs keep separate indexes over one array, and data accesses
 * through either pass through ReadLocation and WriteLocation, where the clock registers get their
 * special treatment. An index stays selected until rewritten; it does not advance.
 */
#include "sim/chipset/cmos_rtc.h"

namespace sim {

namespace {

constexpr unsigned kStandardIndex = 0, kStandardData = 1, kExtendedIndex = 2, kExtendedData = 3;
constexpr uint8_t kStandardLocationMask = 0x7F;

}  // namespace

void CmosRtc::Reset() {
  ram_.fill(0);
  ram_[kRegisterA] = 0x26;
  ram_[kRegisterB] = 0x02;
  ram_[kRegisterD] = kValidRamAndTime;
  standard_index_ = 0;
  extended_index_ = 0;
  nmi_masked_ = false;
}

// Leaves both indexes and the NMI mask as they were, unlike Reset.
void CmosRtc::LoseBattery() {
  ram_.fill(0xFF);
  ram_[kRegisterC] = 0;
  ram_[kRegisterD] = 0;
}

uint8_t CmosRtc::ReadLocation(uint8_t location) {
  const uint8_t value = ram_[location];
  if (location == kRegisterC) ram_[kRegisterC] = 0;  // interrupt flags clear on read
  return value;
}

void CmosRtc::WriteLocation(uint8_t location, uint8_t value) {
  if (location == kRegisterC) return;  // read-only flags
  if (location == kRegisterD) return;  // valid bit is read-only, the rest reads 0
  ram_[location] = value;
}

uint32_t CmosRtc::Read(uint64_t offset, unsigned) {
  switch (offset) {
    case kStandardIndex:
      return static_cast<uint32_t>((nmi_masked_ ? kNmiMask : 0) | standard_index_);
    case kStandardData:
      return ReadLocation(standard_index_);
    case kExtendedIndex:
      return extended_index_;
    case kExtendedData:
      return ReadLocation(extended_index_);
    default:
      return 0xFF;
  }
}

void CmosRtc::Write(uint64_t offset, unsigned, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  switch (offset) {
    case kStandardIndex:
      // Writing 0x8E sets the mask and selects location 0x0E; reading the port then gives 0x80 |
      // 0x0E = 0x8E.
      nmi_masked_ = (byte & kNmiMask) != 0;
      standard_index_ = byte & kStandardLocationMask;
      break;
    case kStandardData:
      WriteLocation(standard_index_, byte);
      break;
    case kExtendedIndex:
      extended_index_ = byte;
      break;
    case kExtendedData:
      WriteLocation(extended_index_, byte);
      break;
    default:
      break;
  }
}

}  // namespace sim
