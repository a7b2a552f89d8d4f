// Super I/O chips on the LPC bus, after the Plug and Play ISA configuration
// scheme their datasheets follow: an index port and the data port above it;
// a chip-specific entry key written to the index port puts the chip in
// configuration mode; registers 0x00..0x2F are the chip's global registers,
// register 0x07 selects a logical device, and registers 0x30..0xFF belong to
// the selected logical device (0x30 activate, 0x60/0x61 I/O base, 0x70 IRQ).
// Each chip family differs only in data: port, entry key, how it leaves
// configuration mode, ID registers, and which logical device is its serial
// port.
//
// Behaviour real chips show that their datasheets leave out: outside
// configuration mode the chip does not drive the bus, so both ports read 0xFF
// and data writes are ignored; the index port reads back the last byte
// latched into it, the entry key's last byte included; a chip without an
// entry key (strapped into configuration mode) answers at once.
//
// The serial port: when the chip owns the board's UART, the UART answers at
// the I/O base of the serial logical device while that device is active, and
// nowhere otherwise.
//
// Runtime ports: some chips also answer at single ports outside their
// configuration pair (in the generic decode window); each holds the last byte
// written and the model keeps every write in order.
//
// The chip sits on the LPC bus: it sees only what the LPC bridge decodes.
//
// Left out: register semantics beyond storage (clock, power-down and pin
// multiplexing registers just hold their values), the software reset bit of
// register 0x02, per-chip read-only bits other than the chip ID.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/io_bus.h"

namespace sim {

class LpcBus;
class Uart16550;

struct SuperIoFamily {
  enum class Exit { None, IndexKey, ConfigControl };

  std::string name;
  uint16_t index_port = 0x2E;
  std::vector<uint8_t> entry_key;  // empty: always in configuration mode
  Exit exit = Exit::None;
  uint8_t exit_key = 0;  // Exit::IndexKey: the byte written to the index port
  std::map<uint8_t, uint8_t> global_registers;  // power-on values of 0x00..0x2F
  std::set<uint8_t> read_only;                  // global registers software cannot change
  int serial_ldn = -1;                          // the logical device of the serial port
  std::vector<uint16_t> runtime_ports;
};

namespace super_io {

// Register numbers shared by the families.
inline constexpr uint8_t kConfigControl = 0x02;
inline constexpr uint8_t kConfigControlExit = 0x02;
inline constexpr uint8_t kLogicalDevice = 0x07;
inline constexpr uint8_t kChipId = 0x20;
inline constexpr uint8_t kChipIdLow = 0x21;
inline constexpr uint8_t kActivate = 0x30;
inline constexpr uint8_t kIoBaseHigh = 0x60;
inline constexpr uint8_t kIoBaseLow = 0x61;
inline constexpr uint8_t kIrq = 0x70;

// ID 0x86 0x28 at 0x2E, entered with 0x87 0x01 0x55 0x55, left through the
// configuration control register; serial ports at logical devices 1 and 2.
SuperIoFamily Chip8628();
// The chip entered with 0x55 and left with 0xAA, with ID 0x20 in register
// 0x0D: at 0x164E (with its runtime port 0x68C), or at 0x4E.
SuperIoFamily Chip55AA(uint16_t index_port);
// ID 0xF4 at 0x2E, no entry key; serial ports at logical devices 3 and 2.
SuperIoFamily ChipF4();
// ID 0xF1, serial port at logical device 3: at 0x4E entered with 0x55 and
// left with 0xAA, or at 0x2E without a key.
SuperIoFamily ChipF1(uint16_t index_port);
// ID 0x03 at 0x4E, entered with 0x5A and left with 0xA5; serial port at logical device 2.
SuperIoFamily Chip03();
// ID 0xEA at 0x2E, no entry key; serial port at logical device 3; runtime
// ports 0x68E and 0x690.
SuperIoFamily ChipEa();

}  // namespace super_io

class SuperIoChip : public Device {
 public:
  // uart, when given, is the board's serial port behind this chip.
  SuperIoChip(const SuperIoFamily &family, LpcBus &bus, Uart16550 *uart);
  ~SuperIoChip() override;

  void Reset();
  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  const SuperIoFamily &family() const { return family_; }
  bool in_config_mode() const { return config_mode_; }
  uint8_t Global(uint8_t reg) const { return global_[reg]; }
  // A logical device's register (0x30..0xFF); 0 for one never written.
  uint8_t LdnRegister(uint8_t ldn, uint8_t reg) const;
  uint16_t IoBase(uint8_t ldn) const {
    return static_cast<uint16_t>(LdnRegister(ldn, super_io::kIoBaseHigh) << 8 | LdnRegister(ldn, super_io::kIoBaseLow));
  }
  bool Active(uint8_t ldn) const { return (LdnRegister(ldn, super_io::kActivate) & 0x01) != 0; }
  // Every (register, value) written to the data port, with the logical device selected then.
  struct DataWrite {
    uint8_t ldn, reg, value;
    bool operator==(const DataWrite &) const = default;
  };
  const std::vector<DataWrite> &data_writes() const { return data_writes_; }
  struct PortWrite {
    uint16_t port;
    uint8_t value;
    bool operator==(const PortWrite &) const = default;
  };
  // Every write that reached a runtime port, in order.
  const std::vector<PortWrite> &runtime_writes() const { return runtime_.writes; }

 private:
  void WriteIndex(uint8_t value);
  void WriteData(uint8_t value);
  uint8_t ReadData() const;
  void PlaceSerialPort();

  class RuntimePort : public Device {
   public:
    uint32_t Read(uint64_t, unsigned) override { return value; }
    void Write(uint64_t, unsigned, uint32_t written) override;
    std::vector<PortWrite> *writes = nullptr;
    uint16_t port = 0;
    uint8_t value = 0;
  };
  struct Runtime {
    std::vector<RuntimePort> ports;
    std::vector<PortWrite> writes;
  };

  SuperIoFamily family_;
  LpcBus &bus_;
  Runtime runtime_;
  Uart16550 *uart_;
  bool config_mode_ = false;
  size_t key_position_ = 0;
  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::map<uint8_t, std::array<uint8_t, 0x100>> devices_;
  std::vector<DataWrite> data_writes_;
  uint16_t serial_mapped_at_ = 0;
};

}  // namespace sim
