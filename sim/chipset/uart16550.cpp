#include "sim/chipset/uart16550.h"

namespace sim {

void Uart16550::Reset() {
  // Master reset leaves the divisor latch and the scratch register alone; at
  // power-on both hold 0 here.
  const uint8_t dll = state_.dll, dlm = state_.dlm, scr = state_.scr;
  state_ = State{};
  state_.dll = dll;
  state_.dlm = dlm;
  state_.scr = scr;
  transmitted_.clear();
  Recompute();
}

void Uart16550::Recompute() {
  // Bytes waiting for a bit clock leave once a divisor is set.
  while (divisor() != 0 && !state_.tx.empty()) {
    Transmit(state_.tx.front());
    state_.tx.pop_front();
  }
  const bool tx_empty = state_.tx.empty();
  state_.lsr = static_cast<uint8_t>((state_.lsr & kLsrOverrun) | (state_.rx.empty() ? 0 : kLsrDataReady) |
                                    (tx_empty ? kLsrThre | kLsrTemt : 0));
  if (!tx_empty) state_.thre_interrupt = false;

  uint8_t id = kIirNoInterrupt;
  if ((state_.ier & kIerLineStatus) && (state_.lsr & kLsrOverrun)) {
    id = kIirLineStatus;
  } else if ((state_.ier & kIerRxData) && !state_.rx.empty()) {
    id = kIirRxData;
  } else if ((state_.ier & kIerThre) && state_.thre_interrupt) {
    id = kIirThre;
  }
  uint8_t fifo_bits = 0;
  if (fifos_enabled()) fifo_bits = kIirFifosEnabled | ((state_.fcr & kFcrFifo64) ? kIirFifo64 : 0);
  state_.iir = static_cast<uint8_t>(id | fifo_bits);
}

size_t Uart16550::FifoDepth() const {
  if (!fifos_enabled()) return 1;
  return (state_.fcr & kFcrFifo64) ? kFifo64Depth : kFifoDepth;
}

void Uart16550::Transmit(uint8_t byte) {
  if (state_.mcr & kMcrLoop) {
    PushRx(byte);
  } else {
    transmitted_.push_back(byte);
  }
}

void Uart16550::PushRx(uint8_t byte) {
  if (state_.rx.size() >= FifoDepth()) {
    state_.lsr |= kLsrOverrun;
    if (!fifos_enabled()) state_.rx.back() = byte;  // the holding register is overwritten
    return;
  }
  state_.rx.push_back(byte);
}

void Uart16550::Receive(const std::vector<uint8_t> &bytes) {
  for (uint8_t byte : bytes) PushRx(byte);
  Recompute();
}

void Uart16550::Program(uint16_t divisor, uint8_t lcr, uint8_t fcr) {
  state_.dll = static_cast<uint8_t>(divisor);
  state_.dlm = static_cast<uint8_t>(divisor >> 8);
  state_.lcr = lcr | kLcrDlab;  // so that a 16750's bit 5 takes too
  WriteFcr(fcr);
  state_.lcr = lcr;
  Recompute();
}

std::string Uart16550::frame_format() const {
  static constexpr char kParity[] = {'O', 'E', 'M', 'S'};  // LCR bits 5:4 with bit 3 set
  std::string format;
  format += static_cast<char>('5' + (state_.lcr & 0x03));
  format += (state_.lcr & 0x08) ? kParity[(state_.lcr >> 4) & 0x03] : 'N';
  format += (state_.lcr & 0x04) ? '2' : '1';
  return format;
}

void Uart16550::WriteFcr(uint8_t value) {
  if (model_ == Model::Uart16450) return;  // no FIFO control register
  // Only the 16750 has bit 5, and it changes only while DLAB is set.
  const bool dlab = (state_.lcr & kLcrDlab) != 0;
  const uint8_t fifo64 = model_ != Model::Uart16750 ? 0 : dlab ? (value & kFcrFifo64) : (state_.fcr & kFcrFifo64);
  value = static_cast<uint8_t>((value & ~kFcrFifo64) | fifo64);
  const bool was_enabled = fifos_enabled();
  const bool enable = (value & kFcrEnable) != 0;
  // Switching the FIFOs on or off empties them.
  if (enable != was_enabled || (value & kFcrClearRx)) state_.rx.clear();
  if (enable != was_enabled || (value & kFcrClearTx)) state_.tx.clear();
  state_.fcr = static_cast<uint8_t>(value & ~(kFcrClearRx | kFcrClearTx));
}

uint8_t Uart16550::ReadRegister(unsigned reg) {
  const bool dlab = (state_.lcr & kLcrDlab) != 0;
  switch (reg) {
    case kRbrThrDll: {
      if (dlab) return state_.dll;
      if (state_.rx.empty()) return 0;
      const uint8_t byte = state_.rx.front();
      state_.rx.pop_front();
      Recompute();
      return byte;
    }
    case kIerDlm:
      return dlab ? state_.dlm : state_.ier;
    case kIirFcr: {
      const uint8_t iir = state_.iir;
      // Reading IIR while it names THRE clears that source.
      if ((iir & 0x0F) == kIirThre) {
        state_.thre_interrupt = false;
        Recompute();
      }
      return iir;
    }
    case kLcr:
      return state_.lcr;
    case kMcr:
      return state_.mcr;
    case kLsr: {
      const uint8_t lsr = state_.lsr;
      state_.lsr &= static_cast<uint8_t>(~kLsrOverrun);  // error bits clear on read
      Recompute();
      return lsr;
    }
    case kMsr: {
      // In loopback the modem inputs follow the outputs: CTS = RTS, DSR = DTR, RI = OUT1, DCD = OUT2.
      if (!(state_.mcr & kMcrLoop)) return 0;
      const uint8_t m = state_.mcr;
      return static_cast<uint8_t>(((m & 0x02) << 3) | ((m & 0x01) << 5) | ((m & 0x04) << 4) | ((m & 0x08) << 4));
    }
    case kScr:
      return state_.scr;
    default:
      return 0;
  }
}

void Uart16550::WriteRegister(unsigned reg, uint8_t value) {
  const bool dlab = (state_.lcr & kLcrDlab) != 0;
  switch (reg) {
    case kRbrThrDll:
      if (dlab) {
        state_.dll = value;
      } else {
        state_.tx.push_back(value);
        state_.thre_interrupt = false;
        Recompute();  // sends it when the bit clock runs
        state_.thre_interrupt = state_.tx.empty();
      }
      break;
    case kIerDlm:
      if (dlab) {
        state_.dlm = value;
      } else {
        // Enabling THRE with the holding register empty raises it at once.
        if ((value & kIerThre) && !(state_.ier & kIerThre) && state_.tx.empty()) state_.thre_interrupt = true;
        state_.ier = value & 0x0F;
      }
      break;
    case kIirFcr:
      WriteFcr(value);
      break;
    case kLcr:
      state_.lcr = value;
      break;
    case kMcr:
      state_.mcr = value & 0x1F;
      break;
    case kScr:
      state_.scr = value;
      break;
    default:  // LSR and MSR are read-only
      break;
  }
  Recompute();
}

uint32_t Uart16550::Read(uint64_t offset, unsigned width) {
  if (faults.dead) return 0xFFFFFFFFu;
  if (offset % stride_ != 0) return 0;
  if (stride_ > 1) return ReadRegister(static_cast<unsigned>(offset / stride_));
  // A wide access at byte spacing reaches consecutive registers.
  uint32_t value = 0;
  for (unsigned byte = 0; byte < width; ++byte) {
    value |= static_cast<uint32_t>(ReadRegister(static_cast<unsigned>(offset + byte))) << (8 * byte);
  }
  return value;
}

void Uart16550::Write(uint64_t offset, unsigned width, uint32_t value) {
  if (faults.dead || offset % stride_ != 0) return;
  if (stride_ > 1) {
    WriteRegister(static_cast<unsigned>(offset / stride_), static_cast<uint8_t>(value));
    return;
  }
  for (unsigned byte = 0; byte < width; ++byte) {
    WriteRegister(static_cast<unsigned>(offset + byte), static_cast<uint8_t>(value >> (8 * byte)));
  }
}

}  // namespace sim
