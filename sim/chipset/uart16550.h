// A 16550-compatible UART, written from the National Semiconductor PC16550D
// datasheet: the eight registers (RBR/THR, IER, IIR/FCR, LCR, MCR, LSR, MSR,
// SCR), the divisor latch banked behind LCR.DLAB, 16-byte FIFOs switched by
// FCR, and the interrupt identification with its priority order. IIR reports
// the FIFOs as a 16550A does: bits 7:6 both set while FCR's enable is, both
// clear otherwise, bits 5:4 clear. Two variants: the 16450, which has no
// FIFOs (FCR is not there and IIR bits 7:3 read 0), and the 16750, whose
// FCR bit 5, writable only while DLAB is set, switches 64-byte FIFOs that IIR
// bit 5 reports. The same
// model serves the legacy UART at a port base (one byte per register) and the
// chipset's memory-mapped UART (one register every 1 or 4 bytes; with 4 the
// register is the low byte of a 32-bit access and the upper bytes read 0).
//
// Left out: real transmit time (a byte leaves the moment THR is written while
// the baud generator runs), parity, framing and break errors, the receiver
// time-out interrupt, modem-status deltas and their interrupt, the DMA mode
// signals. The divisor latch holds 0 at power-on (the datasheet leaves it
// undefined); with divisor 0 the baud generator stands still, so written bytes
// wait in the transmitter and THRE stays clear until a divisor is set, which
// is what a real part does when firmware forgets the divisor.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/io_bus.h"

namespace sim {

class Uart16550 : public Device {
 public:
  // Register numbers and bits, from the datasheet.
  static constexpr unsigned kRbrThrDll = 0, kIerDlm = 1, kIirFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7;
  static constexpr uint8_t kLcrDlab = 0x80;
  static constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;
  static constexpr uint8_t kIerRxData = 0x01, kIerThre = 0x02, kIerLineStatus = 0x04;
  static constexpr uint8_t kIirNoInterrupt = 0x01, kIirLineStatus = 0x06, kIirRxData = 0x04, kIirThre = 0x02;
  static constexpr uint8_t kIirFifosEnabled = 0xC0, kIirFifo64 = 0x20;
  static constexpr uint8_t kFcrFifo64 = 0x20;
  static constexpr uint8_t kLsrDataReady = 0x01, kLsrOverrun = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40;
  static constexpr uint8_t kMcrLoop = 0x10;
  static constexpr unsigned kFifoDepth = 16, kFifo64Depth = 64;

  enum class Model { Uart16450, Uart16550A, Uart16750 };
  // 1.8432 MHz crystal, 16 clocks a bit.
  static constexpr uint32_t kDivisorClock = 115200;

  struct State {
    uint8_t dll = 0, dlm = 0;
    uint8_t ier = 0, lcr = 0, mcr = 0, scr = 0;
    uint8_t fcr = 0;  // as last written, without the self-clearing bits
    uint8_t lsr = kLsrThre | kLsrTemt;
    uint8_t iir = kIirNoInterrupt;  // derived
    bool thre_interrupt = false;    // set when THR empties, cleared by reading IIR or writing THR
    std::deque<uint8_t> rx;
    std::deque<uint8_t> tx;  // waiting for the baud generator
  };

  struct Faults {
    bool dead = false;  // reads all ones and drops writes, as a UART without power
  };

  // stride: bytes from one register to the next (1 or 4).
  explicit Uart16550(unsigned stride = 1, Model model = Model::Uart16550A) : stride_(stride), model_(model) {
    Reset();
  }

  void Reset();
  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  unsigned stride() const { return stride_; }
  void set_stride(unsigned stride) { stride_ = stride; }

  // Bytes arriving on the serial line.
  void Receive(const std::vector<uint8_t> &bytes);
  // Leaves the registers as earlier firmware would: divisor, LCR and FCR.
  void Program(uint16_t divisor, uint8_t lcr, uint8_t fcr);

  const State &state() const { return state_; }
  uint16_t divisor() const { return static_cast<uint16_t>(state_.dlm << 8 | state_.dll); }
  // 0 when the divisor is 0: no bit clock.
  uint32_t baud_rate() const { return divisor() == 0 ? 0 : kDivisorClock / divisor(); }
  // Data bits, parity and stop bits as "8N1", "7E2" and the like.
  std::string frame_format() const;
  bool fifos_enabled() const { return (state_.fcr & kFcrEnable) != 0; }
  // Every byte that has gone out on the line.
  const std::vector<uint8_t> &transmitted() const { return transmitted_; }

  Faults faults;

 private:
  uint8_t ReadRegister(unsigned reg);
  void WriteRegister(unsigned reg, uint8_t value);
  void WriteFcr(uint8_t value);
  void Transmit(uint8_t byte);
  void PushRx(uint8_t byte);
  void Recompute();

  size_t FifoDepth() const;

  unsigned stride_;
  Model model_;
  State state_;
  std::vector<uint8_t> transmitted_;
};

}  // namespace sim
