// The chipset and the LPC devices of a board, installed on a machine from a
// small configuration: CMOS/RTC, the legacy UART, the PCI Express
// configuration window with the host bridge, LPC bridge, power-management
// controller and serial-IO UART, the chipset's private registers, the Super
// I/O chips and the embedded controller.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/chipset/cmos_rtc.h"
#include "sim/chipset/embedded_controller.h"
#include "sim/chipset/lpc_bus.h"
#include "sim/chipset/pci_config.h"
#include "sim/chipset/private_registers.h"
#include "sim/chipset/super_io.h"
#include "sim/chipset/uart16550.h"
#include "sim/machine.h"

namespace sim {

// Host bridge device IDs: one of each board group and one in neither.
inline constexpr uint16_t kHostBridgeGroupA = 0x1904;
inline constexpr uint16_t kHostBridgeGroupB = 0x1918;
inline constexpr uint16_t kHostBridgeOther = 0x3E30;
// LPC bridge device IDs: one of each chipset family and one in neither.
inline constexpr uint16_t kLpcFamily1 = 0xA145;
inline constexpr uint16_t kLpcFamily2 = 0x9D48;
inline constexpr uint16_t kLpcOther = 0xA1C8;

enum class LegacyUartWiring {
  Absent,   // nothing answers at 0x3F8
  Fixed,    // a UART at 0x3F8 whatever the Super I/O chips hold
  SuperIo,  // behind the serial logical device of the first chip that has one
};

enum class SerialIoWiring {
  Absent,  // no function at 0:19.0 and nothing at the fixed base
  Pci,     // function 0:19.0 with BAR0 placing the UART
  Hidden,  // the function does not answer; the UART sits at the fixed base 0xFE034000
};

struct ChipsetConfig {
  uint16_t host_bridge_id = kHostBridgeGroupB;
  uint16_t lpc_bridge_id = kLpcFamily1;
  bool pm_controller = true;
  uint16_t acpi_base = 0;  // as firmware before us left it; 0: not set
  bool decode_locked = false;
  // The LPC bridge's generic decode registers as firmware before us left them.
  std::array<uint32_t, 4> generic_decode = {};

  std::vector<SuperIoFamily> super_io = {super_io::ChipF1(0x4E)};
  LegacyUartWiring legacy_uart = LegacyUartWiring::SuperIo;
  Uart16550::Model legacy_uart_model = Uart16550::Model::Uart16550A;
  bool embedded_controller = true;

  SerialIoWiring serial_io = SerialIoWiring::Pci;
  uint16_t serial_io_vendor_id = 0x8086;
  bool serial_io_bar64 = false;
  uint64_t serial_io_bar0 = 0xFE030000;
  bool serial_io_byte_registers = false;  // spacing register bit 2

  // CMOS RAM as firmware before us left it (the console settings, say); every other byte 0.
  std::map<uint8_t, uint8_t> cmos;
};

class Chipset : public Component {
 public:
  static constexpr uint16_t kLegacyUartBase = 0x3F8;
  static constexpr uint64_t kSerialIoFixedBase = 0xFE034000;
  static constexpr uint16_t kPmControllerDeviceId = 0xA121;
  static constexpr uint16_t kSerialIoDeviceId = 0xA166;

  Chipset(Machine &machine, const ChipsetConfig &config);
  ~Chipset() override;

  const ChipsetConfig config;
  CmosRtc cmos;
  Uart16550 legacy_uart;
  Uart16550 serial_io_uart;
  PcieWindow pcie;
  HostBridge host_bridge;
  LpcBridge lpc_bridge;
  LpcBus lpc_bus;  // the devices behind lpc_bridge
  std::unique_ptr<PmController> pm_controller;  // null when absent
  std::unique_ptr<SerialIoFunction> serial_io;  // null unless wired to PCI
  ChipsetPrivateRegisters private_registers;
  std::vector<std::unique_ptr<SuperIoChip>> super_io;
  std::unique_ptr<EmbeddedController> embedded_controller;  // null when absent

  // The installed chip whose index port is this, or null.
  SuperIoChip *ChipAt(uint16_t index_port) const;

 private:
  // Maps one port of a device that answers at separate ports.
  class PortAlias : public Device {
   public:
    PortAlias(Device &target, uint64_t offset) : target_(target), offset_(offset) {}
    uint32_t Read(uint64_t, unsigned width) override { return target_.Read(offset_, width); }
    void Write(uint64_t, unsigned width, uint32_t value) override { target_.Write(offset_, width, value); }

   private:
    Device &target_;
    uint64_t offset_;
  };

  Machine &machine_;
  std::vector<std::unique_ptr<PortAlias>> aliases_;
};

Chipset &InstallChipset(Machine &machine, const ChipsetConfig &config = {});

}  // namespace sim
