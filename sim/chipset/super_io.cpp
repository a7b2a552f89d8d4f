/*
 * Turns a SuperIoFamily, which is pure data, into a chip answering at an index and a data port.
 * WriteIndex matches the entry key and then latches register numbers; WriteData stores into the
 * global registers or into those of the logical device in ldn_, and ReadData follows the same
 * split. Each accepted data write ends in PlaceSerialPort, which keeps the UART's place on the LPC
 * bus in step with the registers. The constructor maps the runtime ports but not the chip's own
 * port pair, which is left to the caller.
 */
#include "sim/chipset/super_io.h"

#include "sim/chipset/lpc_bus.h"
#include "sim/chipset/uart16550.h"

namespace sim {

namespace super_io {

namespace {

constexpr uint8_t kFirstDeviceRegister = 0x30;
constexpr uint8_t kBusIdle = 0xFF;
constexpr uint16_t kSerialPortCount = 8;

}  // namespace

SuperIoFamily Chip8628() {
  return {"chip 0x8628 at 0x2E", 0x2E, {0x87, 0x01, 0x55, 0x55}, SuperIoFamily::Exit::ConfigControl, 0,
          {{kChipId, 0x86}, {kChipIdLow, 0x28}}, {kChipId, kChipIdLow}, 1};
}

SuperIoFamily Chip55AA(uint16_t index_port) {
  SuperIoFamily family = {"chip 0x20 (key 0x55)", index_port, {0x55}, SuperIoFamily::Exit::IndexKey, 0xAA,
                          {{0x0D, 0x20}}, {0x0D}, -1};
  if (index_port == 0x164E) family.runtime_ports = {0x68C};
  return family;
}

SuperIoFamily ChipF4() {
  return {"chip 0xF4 at 0x2E", 0x2E, {}, SuperIoFamily::Exit::None, 0, {{kChipId, 0xF4}}, {kChipId}, 3};
}

SuperIoFamily ChipF1(uint16_t index_port) {
  if (index_port == 0x4E) {
    return {"chip 0xF1 at 0x4E", 0x4E, {0x55}, SuperIoFamily::Exit::IndexKey, 0xAA, {{kChipId, 0xF1}}, {kChipId}, 3};
  }
  return {"chip 0xF1", index_port, {}, SuperIoFamily::Exit::None, 0, {{kChipId, 0xF1}}, {kChipId}, 3};
}

SuperIoFamily Chip03() {
  return {"chip 0x03 at 0x4E", 0x4E, {0x5A}, SuperIoFamily::Exit::IndexKey, 0xA5, {{kChipId, 0x03}}, {kChipId}, 2};
}

SuperIoFamily ChipEa() {
  return {"chip 0xEA at 0x2E", 0x2E, {}, SuperIoFamily::Exit::None, 0, {{kChipId, 0xEA}}, {kChipId}, 3, {0x68E, 0x690}};
}

}  // namespace super_io

using namespace super_io;

SuperIoChip::SuperIoChip(const SuperIoFamily &family, LpcBus &bus, Uart16550 *uart)
    : family_(family), bus_(bus), uart_(uart) {
  // The vector gets its final size before any address is taken, as the bus keeps pointers to its
  // elements and growing it would move them.
  runtime_.ports.resize(family_.runtime_ports.size());
  for (size_t i = 0; i < runtime_.ports.size(); ++i) {
    runtime_.ports[i].port = family_.runtime_ports[i];
    runtime_.ports[i].writes = &runtime_.writes;
    bus_.MapPorts(family_.runtime_ports[i], 1, &runtime_.ports[i]);
  }
  Reset();
}

SuperIoChip::~SuperIoChip() {
  for (RuntimePort &port : runtime_.ports) bus_.Unmap(&port);
  if (serial_mapped_at_ != 0) bus_.Unmap(uart_);
}

void SuperIoChip::RuntimePort::Write(uint64_t, unsigned, uint32_t written) {
  value = static_cast<uint8_t>(written);
  writes->push_back({port, value});
}

void SuperIoChip::Reset() {
  config_mode_ = family_.entry_key.empty();
  key_position_ = 0;
  index_ = 0;
  ldn_ = 0;
  global_.fill(0);
  for (const auto &[reg, value] : family_.global_registers) global_[reg] = value;
  devices_.clear();
  data_writes_.clear();
  for (RuntimePort &port : runtime_.ports) port.value = 0;
  runtime_.writes.clear();
  // With devices_ cleared no logical device is active, so this takes the UART off the bus.
  PlaceSerialPort();
}

uint8_t SuperIoChip::LdnRegister(uint8_t ldn, uint8_t reg) const {
  auto it = devices_.find(ldn);
  return it == devices_.end() ? 0 : it->second[reg];
}

void SuperIoChip::WriteIndex(uint8_t value) {
  if (!config_mode_) {
    const std::vector<uint8_t> &key = family_.entry_key;
    // A wrong byte restarts the match, but counts as the first key byte if it equals it: with key
    // 0x87 0x01 0x55 0x55, the bytes 0x87 0x87 0x01 0x55 0x55 still enter. A family that can leave
    // configuration mode needs a non-empty key here.
    key_position_ = value == key[key_position_] ? key_position_ + 1 : (value == key[0] ? 1 : 0);
    if (key_position_ == key.size()) {
      config_mode_ = true;
      key_position_ = 0;
      index_ = value;
    }
    return;
  }
  // The exit byte is not latched, so index_ keeps its old value.
  if (family_.exit == SuperIoFamily::Exit::IndexKey && value == family_.exit_key) {
    config_mode_ = false;
    return;
  }
  index_ = value;
}

void SuperIoChip::WriteData(uint8_t value) {
  if (!config_mode_) return;
  // Logged before it takes effect, so a write that selects a logical device carries the one
  // selected before.
  data_writes_.push_back({ldn_, index_, value});
  if (index_ == kLogicalDevice) {
    ldn_ = value;
  } else if (index_ >= kFirstDeviceRegister) {
    devices_[ldn_][index_] = value;
  } else if (!family_.read_only.contains(index_)) {
    global_[index_] = value;
  }
  if (family_.exit == SuperIoFamily::Exit::ConfigControl && index_ == kConfigControl &&
      (value & kConfigControlExit) != 0) {
    config_mode_ = false;
  }
  PlaceSerialPort();
}

uint8_t SuperIoChip::ReadData() const {
  if (index_ == kLogicalDevice) return ldn_;
  if (index_ >= kFirstDeviceRegister) return LdnRegister(ldn_, index_);
  return global_[index_];
}

void SuperIoChip::PlaceSerialPort() {
  if (uart_ == nullptr || family_.serial_ldn < 0) return;
  const auto ldn = static_cast<uint8_t>(family_.serial_ldn);
  // Registers change a byte at a time: on an active device with base 0, writing 0x03 to 0x60
  // places the UART at 0x300, and 0xF8 to 0x61 then moves it to 0x3F8.
  const uint16_t at = Active(ldn) ? IoBase(ldn) : 0;
  if (at == serial_mapped_at_) return;
  bus_.Unmap(uart_);
  if (at != 0) bus_.MapPorts(at, kSerialPortCount, uart_);
  serial_mapped_at_ = at;
}

uint32_t SuperIoChip::Read(uint64_t offset, unsigned) {
  if (!config_mode_) return kBusIdle;
  return offset == 0 ? index_ : ReadData();
}

void SuperIoChip::Write(uint64_t offset, unsigned, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  if (offset == 0) {
    WriteIndex(byte);
  } else {
    WriteData(byte);
  }
}

}  // namespace sim
