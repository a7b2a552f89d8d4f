// A TPM 1.2 on the FIFO interface of the TCG PC Client TPM Interface
// standard (TIS), locality 0, memory-mapped at 0xFED40000, with a TPM
// engine behind it (libtpms unless told otherwise).
//
// Modelled, for locality 0: TPM_ACCESS (requestUse and activeLocality; with
// no locality active TPM_STS and the FIFO read all ones and drop writes);
// TPM_STS with stsValid, commandReady, tpmGo, dataAvail, Expect and
// responseRetry, and burstCount; the data FIFO at 0x24..0x27 in both
// directions; the TIS states Idle, Ready, Reception, Execution and Completion.
// Expect stays set while the command is shorter than its own paramSize (or its
// header); tpmGo with a complete command hands it to the engine and the
// response is offered after the execution time; commandReady aborts a partial
// command, drops an unread response or a running command, and makes the TPM
// ready (after the ready time); responseRetry restarts the response.
// TPM_INT_ENABLE, TPM_INT_VECTOR, TPM_INT_STATUS, TPM_INTF_CAPABILITY,
// TPM_DID_VID and TPM_RID hold the values a TIS 1.3 device with a TPM 1.2
// shows at rest.
//
// Left out: localities 1 to 4 (their pages are not claimed and read all ones),
// Seize and pendingRequest, interrupts (enables are kept, nothing is raised),
// the extended FIFO at 0x80, commandCancel and resetEstablishment, and TPM
// establishment tracking. A write to the status byte that sets more than one
// of commandReady, tpmGo and responseRetry is ignored.
//
// Real hardware, beyond the register tables:
// - at rest after boot firmware the status byte reads 0x44: commandReady and
//   bit 2, which the TIS 1.2 register leaves undefined; stsValid is clear
//   while the TPM is Ready or Idle, so Expect and dataAvail mean nothing then;
// - stsValid is also clear while a FIFO write is being taken in (the settle
//   time below) and while a command executes. Expect and dataAvail are
//   undefined then, and the model shows them as misleadingly as it can:
//   Expect clear and dataAvail set. A driver must wait for stsValid before it
//   trusts either;
// - burstCount is dynamic: the room left for a command, the bytes left of a
//   response, capped by the device's burst limit (8 on a real LPC part, the
//   whole response on an emulated one);
// - a real part takes time to become ready after commandReady and to settle
//   after a FIFO write; the defaults below are those of such a part, so every
//   suite meets the strict device unless it asks for an instant one.
// - bytes offered behind a response's paramSize stay there until commandReady.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "sim/board_layout.h"
#include "sim/io_bus.h"
#include "sim/machine.h"
#include "sim/tpm/tpm_engine.h"

namespace sim {

// Register offsets inside a locality's 4 KiB page, and their bits.
namespace tis {
inline constexpr uint64_t kLocalitySize = 0x1000;
inline constexpr uint64_t kAccess = 0x00;          // TPM_ACCESS, 1 byte
inline constexpr uint64_t kIntEnable = 0x08;       // TPM_INT_ENABLE, 4 bytes
inline constexpr uint64_t kIntVector = 0x0C;       // TPM_INT_VECTOR, 1 byte
inline constexpr uint64_t kIntStatus = 0x10;       // TPM_INT_STATUS, 4 bytes
inline constexpr uint64_t kIntfCapability = 0x14;  // TPM_INTF_CAPABILITY, 4 bytes
inline constexpr uint64_t kStatus = 0x18;          // TPM_STS: status byte
inline constexpr uint64_t kBurstCountLow = 0x19;   // TPM_STS: burstCount, 2 bytes
inline constexpr uint64_t kBurstCountHigh = 0x1A;
inline constexpr uint64_t kStatusByte3 = 0x1B;
inline constexpr uint64_t kDataFifo = 0x24;  // TPM_DATA_FIFO, 0x24..0x27
inline constexpr uint64_t kDataFifoEnd = 0x28;
inline constexpr uint64_t kDidVid = 0xF00;  // TPM_DID_VID, 4 bytes
inline constexpr uint64_t kRid = 0xF04;     // TPM_RID, 1 byte

inline constexpr uint8_t kAccessRegValid = 0x80;       // tpmRegValidSts
inline constexpr uint8_t kAccessActive = 0x20;         // activeLocality
inline constexpr uint8_t kAccessRequestUse = 0x02;     // requestUse
inline constexpr uint8_t kAccessEstablishment = 0x01;  // tpmEstablishment (1: not established)

inline constexpr uint8_t kStsValid = 0x80;
inline constexpr uint8_t kStsCommandReady = 0x40;
inline constexpr uint8_t kStsGo = 0x20;
inline constexpr uint8_t kStsDataAvail = 0x10;
inline constexpr uint8_t kStsExpect = 0x08;
inline constexpr uint8_t kStsBit2 = 0x04;  // undefined in TIS 1.2, set on the observed device
inline constexpr uint8_t kStsResponseRetry = 0x02;

inline constexpr uint32_t kIntEnableAtRest = 0x00000008;  // interrupts off, low level
inline constexpr uint32_t kIntEnableWritable = 0x8000009F;
inline constexpr uint8_t kIntVectorWritable = 0x0F;
inline constexpr uint32_t kIntfCapabilityValue = 0x20000697;
inline constexpr uint32_t kDidVidValue = 0x00011014;
inline constexpr uint8_t kRidValue = 0x01;

inline constexpr uint32_t kHeaderSize = 10;
inline constexpr uint32_t kParamSizeOffset = 2;
}  // namespace tis

enum class TisState { Idle, Ready, Reception, Execution, Completion };

enum class RegisterBlockFault { None, AllOnes, AllZeros };
// Where a stuck-at-0 burstCount shows: while a command is taken, while the
// first 10 bytes of a response are read, or behind them.
enum class BurstPhase { Send, ResponseHeader, ResponseBody };

struct TisFaults {
  // The whole page reads all ones or all zeros and drops writes.
  RegisterBlockFault block = RegisterBlockFault::None;
  bool expect_stuck = false;      // Expect reads 1 whatever the command holds
  bool data_avail_never = false;  // the response is held but dataAvail never shows
  std::optional<BurstPhase> burst_zero;
};

struct TisConfig {
  uint64_t base = layout::kTisBase;
  // The most burstCount ever reports; 0 makes it read 0 always.
  uint16_t burst_limit = 8;
  // Bytes of command the TPM takes.
  uint32_t input_size = 4096;
  // Virtual time from tpmGo to dataAvail, and from commandReady written to
  // commandReady set.
  uint64_t execution_ns = 200'000;
  uint64_t ready_ns = 100'000;
  // stsValid is clear for this long after every FIFO write.
  uint64_t settle_ns = 5'000;
  bool locality_active = true;
};

// A device that answers at once and moves any number of bytes per burst: for
// tests that pin exact poll counts and virtual times.
inline constexpr TisConfig kInstantTis{.burst_limit = 0xFFFF, .ready_ns = 0, .settle_ns = 0};

class TisTpm : public Component, public Device {
 public:
  // Without an engine, the process's libtpms TPM stands behind the TIS.
  explicit TisTpm(Machine &machine, const TisConfig &config = {}, std::unique_ptr<TpmEngine> engine = nullptr);
  TisTpm(Machine &machine, std::unique_ptr<TpmEngine> engine) : TisTpm(machine, TisConfig{}, std::move(engine)) {}
  ~TisTpm() override;

  // The state boot firmware leaves: locality 0 active (if so configured), Ready.
  void Reset();

  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  TpmEngine &engine() { return *engine_; }
  TisState state() const { return state_; }
  // The command bytes taken so far (in Reception) or last executed.
  const TpmBytes &command() const { return command_; }

  TisConfig config;
  TisFaults faults;

 private:
  uint8_t ReadByte(uint64_t offset);
  void WriteByte(uint64_t offset, uint8_t value);
  uint8_t StatusByte() const;
  uint16_t BurstCount() const;
  bool CommandComplete() const;
  uint8_t ReadFifo();
  void WriteFifo(uint8_t value);
  void WriteStatus(uint8_t value);
  void WriteAccess(uint8_t value);
  void MakeReady();
  void Go();
  void Complete(TpmBytes response);

  Machine &machine_;
  std::unique_ptr<TpmEngine> engine_;
  TisState state_ = TisState::Ready;
  bool locality_active_ = true;
  uint32_t int_enable_ = tis::kIntEnableAtRest;
  uint8_t int_vector_ = 0;
  TpmBytes command_;
  TpmBytes response_;
  size_t response_read_ = 0;
  uint64_t settled_at_ns_ = 0;
  // Pending clock events carry the generation they were made in; any state
  // change that overrides them moves it on.
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim
