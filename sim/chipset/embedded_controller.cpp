/*
 * Plays the embedded controller as a state machine behind two ports. A command byte picks the
 * phase, which decides whether the next data byte is taken as an address, as a value to store or
 * not at all; answers go through Output into one data byte that the host reads back. Because that
 * byte is shared, an answer left unread is replaced by the next one.
 */
#include "sim/chipset/embedded_controller.h"

namespace sim {

namespace {

constexpr uint64_t kDataOffset = 0;
constexpr uint64_t kCommandOffset = EmbeddedController::kCommandPort - EmbeddedController::kDataPort;

}  // namespace

void EmbeddedController::Reset() {
  space_.fill(0);
  queries_.clear();
  phase_ = Phase::Idle;
  address_ = 0;
  data_ = 0;
  obf_ = false;
  burst_ = false;
  last_was_command_ = false;
}

uint8_t EmbeddedController::status() const {
  if (faults.hung) return kIbf;
  return static_cast<uint8_t>((obf_ ? kObf : 0) | (last_was_command_ ? kCmd : 0) | (burst_ ? kBurst : 0) |
                              (queries_.empty() ? 0 : kSciEvt));
}

void EmbeddedController::QueueQuery(uint8_t value) { queries_.push_back(value); }

void EmbeddedController::Output(uint8_t value) {
  data_ = value;
  obf_ = true;
}

uint32_t EmbeddedController::Read(uint64_t offset, unsigned) {
  switch (offset) {
    case kDataOffset:
      if (faults.hung) return data_;
      obf_ = false;
      return data_;
    case kCommandOffset:
      return status();
    default:
      return 0xFF;  // ports 0x63..0x65 are not the controller's
  }
}

void EmbeddedController::Write(uint64_t offset, unsigned, uint32_t value) {
  if (faults.hung) return;
  const auto byte = static_cast<uint8_t>(value);
  if (offset == kCommandOffset) {
    last_was_command_ = true;
    // A new command abandons a half-finished one: after WR_EC and its address, another command
    // byte drops the pending write.
    phase_ = Phase::Idle;
    switch (byte) {
      case kReadEc:
        phase_ = Phase::ReadAddress;
        break;
      case kWriteEc:
        phase_ = Phase::WriteAddress;
        break;
      case kBurstEnable:
        burst_ = true;
        Output(kBurstAck);
        break;
      case kBurstDisable:
        burst_ = false;
        break;
      case kQueryEc:
        if (queries_.empty()) {
          Output(0);
        } else {
          Output(queries_.front());
          // The event bit in status() follows the queue, so it clears once the last query is
          // taken.
          queries_.pop_front();
        }
        break;
      default:  // unknown commands are ignored
        break;
    }
    return;
  }
  if (offset != kDataOffset) return;
  last_was_command_ = false;
  switch (phase_) {
    case Phase::ReadAddress:
      Output(space_[byte]);
      phase_ = Phase::Idle;
      break;
    case Phase::WriteAddress:
      address_ = byte;
      phase_ = Phase::WriteData;
      break;
    case Phase::WriteData:
      // address_ was latched by the previous data byte; being 8 bits wide, it cannot leave the
      // 256-byte space.
      space_[address_] = byte;
      phase_ = Phase::Idle;
      break;
    case Phase::Idle:
    default:
      break;  // a data byte nobody asked for
  }
}

}  // namespace sim
