/*
 * Plays the TPM's register page as a state machine driven by single-byte accesses. A FIFO write in
 * Ready starts a command, Go passes a complete one to the engine, and Complete offers the response
 * to FIFO reads until MakeReady drops it. Delays are clock events; Reset, MakeReady and Go raise
 * generation_, so an event queued earlier finds itself outdated and does nothing. Status and burst
 * count are not stored but worked out on each read from the state, the buffers and the virtual
 * clock.
 */
#include "sim/tpm/tis_tpm.h"

#include <algorithm>
#include <bit>

#include "sim/tpm/libtpms_engine.h"

namespace sim {

namespace {

using namespace tis;

// What Expect and dataAvail show while stsValid is clear. The TIS leaves them
// undefined then; the model shows the two readings that mislead a driver that
// trusts them without stsValid: the command looks complete and a response
// looks ready.
constexpr uint8_t kStsNotValid = kStsDataAvail;

// The first test keeps the subtraction from wrapping below zero, and comparing the difference
// avoids an overflow in base + size.
bool Within(uint64_t offset, uint64_t base, uint64_t size) { return offset >= base && offset - base < size; }

uint8_t ByteOf(uint32_t value, uint64_t index) { return static_cast<uint8_t>(value >> (8 * index)); }

}  // namespace

TisTpm::TisTpm(Machine &machine, const TisConfig &config, std::unique_ptr<TpmEngine> engine)
    : config(config), machine_(machine), engine_(engine ? std::move(engine) : std::make_unique<LibtpmsEngine>()) {
  // The registers get their values before the page is mapped and can be accessed.
  Reset();
  machine_.bus.MapMmio(config.base, kLocalitySize, this);
}

// Queued events share ownership of the flag, so they can still read it after this object is
// destroyed.
TisTpm::~TisTpm() {
  // Pending completions must not reach a model that is gone.
  *alive_ = false;
  machine_.bus.Unmap(this);
}

// Also serves as a reset in mid-command: the new generation voids queued events. The engine,
// config and faults are left alone.
void TisTpm::Reset() {
  state_ = TisState::Ready;
  locality_active_ = config.locality_active;
  int_enable_ = kIntEnableAtRest;
  int_vector_ = 0;
  command_.clear();
  response_.clear();
  response_read_ = 0;
  settled_at_ns_ = 0;
  ++generation_;
}

uint32_t TisTpm::Read(uint64_t offset, unsigned width) {
  if (faults.block == RegisterBlockFault::AllOnes) return 0xFFFFFFFF;
  if (faults.block == RegisterBlockFault::AllZeros) return 0;
  // Byte by byte, lowest address first: a wide FIFO access moves several bytes.
  uint32_t value = 0;
  // The first byte lands in the lowest bits: a response starting 00 C4, read with width 2, gives
  // 0xC400.
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint32_t>(ReadByte(offset + i)) << (8 * i);
  return value;
}

void TisTpm::Write(uint64_t offset, unsigned width, uint32_t value) {
  if (faults.block != RegisterBlockFault::None) return;
  for (unsigned i = 0; i < width; ++i) WriteByte(offset + i, ByteOf(value, i));
}

uint8_t TisTpm::ReadByte(uint64_t offset) {
  // TPM_STS and the FIFO belong to the active locality only.
  const bool locality_gated = Within(offset, kStatus, 4) || Within(offset, kDataFifo, kDataFifoEnd - kDataFifo);
  // Returns before ReadFifo, so a read without the locality uses up no response byte.
  if (locality_gated && !locality_active_) return 0xFF;
  if (offset == kAccess) return kAccessRegValid | (locality_active_ ? kAccessActive : 0) | kAccessEstablishment;
  if (Within(offset, kIntEnable, 4)) return ByteOf(int_enable_, offset - kIntEnable);
  if (offset == kIntVector) return int_vector_;
  if (Within(offset, kIntfCapability, 4)) return ByteOf(kIntfCapabilityValue, offset - kIntfCapability);
  if (offset == kStatus) return StatusByte();
  if (offset == kBurstCountLow) return ByteOf(BurstCount(), 0);
  if (offset == kBurstCountHigh) return ByteOf(BurstCount(), 1);
  if (Within(offset, kDataFifo, kDataFifoEnd - kDataFifo)) return ReadFifo();
  if (Within(offset, kDidVid, 4)) return ByteOf(kDidVidValue, offset - kDidVid);
  if (offset == kRid) return kRidValue;
  return 0;  // TPM_INT_STATUS (nothing pending), byte 3 of TPM_STS, reserved space
}

void TisTpm::WriteByte(uint64_t offset, uint8_t value) {
  if (offset == kAccess) {
    WriteAccess(value);
  } else if (Within(offset, kIntEnable, 4)) {
    const unsigned shift = 8 * static_cast<unsigned>(offset - kIntEnable);
    const uint32_t lane = 0xFFu << shift;
    // Only the addressed byte changes. Writing 0xFF at offset 0x0B gives shift 24, and the
    // writable mask lets just bit 31 through.
    int_enable_ = (int_enable_ & ~lane) | ((static_cast<uint32_t>(value) << shift) & lane & kIntEnableWritable);
  } else if (offset == kIntVector) {
    int_vector_ = value & kIntVectorWritable;
  } else if (!locality_active_) {
    // The access and interrupt registers are handled above and so stay writable without an active
    // locality.
    return;
  } else if (offset == kStatus) {
    WriteStatus(value);
  } else if (Within(offset, kDataFifo, kDataFifoEnd - kDataFifo)) {
    WriteFifo(value);
  }
  // Everything else is read-only.
}

void TisTpm::WriteAccess(uint8_t value) {
  // Giving up the locality wins if both bits are set. State and buffers stay, so a half-sent
  // command can go on after a new request.
  if (value & kAccessActive) {
    locality_active_ = false;  // relinquished
  } else if (value & kAccessRequestUse) {
    locality_active_ = true;  // granted at once: no other locality competes
  }
}

// Six bytes must be in before the big-endian paramSize can be read. With paramSize 12 the command
// is complete at its twelfth byte; with a paramSize below 6, at its sixth.
bool TisTpm::CommandComplete() const {
  if (command_.size() < kParamSizeOffset + 4) return false;
  const uint32_t param_size = static_cast<uint32_t>(command_[2]) << 24 | static_cast<uint32_t>(command_[3]) << 16 |
                              static_cast<uint32_t>(command_[4]) << 8 | command_[5];
  return command_.size() >= param_size;
}

uint8_t TisTpm::StatusByte() const {
  uint8_t status = kStsBit2;
  const bool settling = machine_.clock.now_ns() < settled_at_ns_;
  switch (state_) {
    case TisState::Idle:
      break;
    case TisState::Ready:
      status |= kStsCommandReady;
      break;
    // A partial command reads 0x8C once settled, a complete one 0x84, and either reads 0x14 while
    // settling.
    case TisState::Reception:
      // While the byte just written is taken in, Expect means nothing yet.
      status |= settling ? kStsNotValid : kStsValid | (CommandComplete() ? 0 : kStsExpect);
      break;
    case TisState::Execution:
      status |= kStsNotValid;
      break;
    case TisState::Completion:
      status |= kStsValid | (response_read_ < response_.size() ? kStsDataAvail : 0);
      break;
  }
  // Applied last, so the faults override what any state put into these bits.
  if (faults.expect_stuck) status |= kStsExpect;
  if (faults.data_avail_never) status &= ~kStsDataAvail;
  return status;
}

uint16_t TisTpm::BurstCount() const {
  size_t available = 0;
  std::optional<BurstPhase> phase;
  if (state_ == TisState::Ready || state_ == TisState::Reception) {
    phase = BurstPhase::Send;
    available = config.input_size > command_.size() ? config.input_size - command_.size() : 0;
  } else if (state_ == TisState::Completion) {
    phase = response_read_ < kHeaderSize ? BurstPhase::ResponseHeader : BurstPhase::ResponseBody;
    available = response_.size() - response_read_;
  }
  if (phase && faults.burst_zero == phase) return 0;
  // The minimum is taken at full width before narrowing; 65536 bytes cast first would become 0.
  // With 20 response bytes unread and the default limit, the result is 8.
  return static_cast<uint16_t>(std::min<size_t>(available, config.burst_limit));
}

// Reading past the end gives 0xFF without moving the index, so it never exceeds the response size
// and the subtraction in BurstCount cannot wrap.
uint8_t TisTpm::ReadFifo() {
  if (state_ != TisState::Completion || response_read_ >= response_.size()) return 0xFF;
  return response_[response_read_++];
}

void TisTpm::WriteFifo(uint8_t value) {
  if (state_ == TisState::Ready) {
    state_ = TisState::Reception;
    command_.clear();
  }
  // Bytes written in Idle, Execution or Completion are lost; the driver has to reach Ready first.
  if (state_ != TisState::Reception) return;
  // Restarted before the drop test, so a surplus byte clears stsValid for a while too.
  settled_at_ns_ = machine_.clock.now_ns() + config.settle_ns;
  // A byte beyond paramSize or beyond the input buffer is dropped.
  if (CommandComplete() || command_.size() >= config.input_size) return;
  command_.push_back(value);
}

void TisTpm::WriteStatus(uint8_t value) {
  const uint8_t request = value & (kStsCommandReady | kStsGo | kStsResponseRetry);
  if (std::popcount(request) != 1) return;
  if (request == kStsCommandReady) {
    MakeReady();
  } else if (request == kStsGo) {
    Go();
  } else if (state_ == TisState::Completion) {
    response_read_ = 0;  // responseRetry
  }
}

void TisTpm::MakeReady() {
  if (state_ == TisState::Ready || state_ == TisState::Idle) return;  // ready, or getting there
  // Aborts a partial command, a running one or an unread response.
  command_.clear();
  response_.clear();
  response_read_ = 0;
  // Voids a completion that Go may have queued, which would otherwise bring the aborted command's
  // response back.
  ++generation_;
  if (config.ready_ns == 0) {
    state_ = TisState::Ready;
    return;
  }
  state_ = TisState::Idle;
  const uint64_t generation = generation_;
  machine_.clock.After(config.ready_ns, [this, alive = alive_, generation] {
    // The flag is tested first because generation_ is itself a member and may be gone.
    if (*alive && generation == generation_) state_ = TisState::Ready;
  });
}

void TisTpm::Go() {
  if (state_ != TisState::Reception || !CommandComplete()) return;
  state_ = TisState::Execution;
  ++generation_;
  // The engine runs the command right here; only the delivery of the answer waits. An abort during
  // Execution therefore drops the response but does not undo the command's effect, such as an
  // extended PCR.
  std::optional<TpmBytes> response = engine_->Execute(command_);
  // The state stays Execution until MakeReady or Reset ends it.
  if (!response) return;  // the TPM never answers
  if (config.execution_ns == 0) {
    Complete(std::move(*response));
    return;
  }
  const uint64_t generation = generation_;
  machine_.clock.After(config.execution_ns,
                       [this, alive = alive_, generation, answer = std::move(*response)]() mutable {
                         if (*alive && generation == generation_) Complete(std::move(answer));
                       });
}

void TisTpm::Complete(TpmBytes response) {
  state_ = TisState::Completion;
  response_ = std::move(response);
  response_read_ = 0;
}

}  // namespace sim
