/*
 * Puts the chipset's devices on the machine's I/O bus as the configuration asks. PCI functions are
 * reached through the configuration window, and the Super I/O chips, embedded controller and fixed
 * legacy UART go through the LPC bus, which is given the LPC bridge. The buses get raw pointers to
 * devices the Chipset owns, so the destructor unmaps them while they still exist.
 */
#include "sim/chipset/chipset.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

constexpr unsigned kLpcDevice = 31, kLpcFunction = 0, kPmcFunction = 2, kSerialIoDevice = 0x19;
constexpr uint16_t kUartPorts = 8;

}  // namespace

// Members are built in the order the class declares them, not the order written here: lpc_bridge
// has to precede lpc_bus, and machine_ comes late, which is why the bus is taken from the
// parameter.
Chipset::Chipset(Machine &machine, const ChipsetConfig &chipset_config)
    : config(chipset_config),
      legacy_uart(1, chipset_config.legacy_uart_model),
      serial_io_uart(chipset_config.serial_io_byte_registers ? 1 : 4),
      host_bridge(chipset_config.host_bridge_id),
      lpc_bridge(chipset_config.lpc_bridge_id),
      lpc_bus(machine.bus, lpc_bridge),
      private_registers(chipset_config.decode_locked, chipset_config.serial_io_byte_registers
                                                          ? ChipsetPrivateRegisters::kSerialIoSpacingBytes
                                                          : 0),
      machine_(machine) {
  IoBus &bus = machine.bus;
  bus.MapPorts(CmosRtc::kFirstPort, CmosRtc::kPortCount, &cmos);
  for (const auto &[location, value] : config.cmos) cmos.Set(location, value);

  bus.MapMmio(PcieWindow::kBase, PcieWindow::kSize, &pcie);
  pcie.Attach(0, 0, 0, &host_bridge);
  pcie.Attach(0, kLpcDevice, kLpcFunction, &lpc_bridge);
  for (unsigned index = 0; index < LpcBridge::kGenericDecodeCount; ++index) {
    lpc_bridge.Preset(static_cast<uint16_t>(LpcBridge::kGenericDecode + 4 * index), 4, config.generic_decode[index]);
  }
  if (config.pm_controller) {
    pm_controller = std::make_unique<PmController>(kPmControllerDeviceId, config.acpi_base);
    pcie.Attach(0, kLpcDevice, kPmcFunction, pm_controller.get());
  }

  bus.MapMmio(ChipsetPrivateRegisters::kBase, ChipsetPrivateRegisters::kSize, &private_registers);
  // Keeps the UART's register stride in step with the spacing bit after construction: 1 byte when
  // set, 4 when clear, the same choice the initializers make from the configuration.
  private_registers.on_spacing_change = [this](uint32_t value) {
    serial_io_uart.set_stride((value & ChipsetPrivateRegisters::kSerialIoSpacingBytes) ? 1 : 4);
  };
  switch (config.serial_io) {
    case SerialIoWiring::Pci:
      serial_io = std::make_unique<SerialIoFunction>(config.serial_io_vendor_id, kSerialIoDeviceId,
                                                     config.serial_io_bar64, config.serial_io_bar0, bus,
                                                     serial_io_uart);
      pcie.Attach(0, kSerialIoDevice, 0, serial_io.get());
      break;
    case SerialIoWiring::Hidden:
      bus.MapMmio(kSerialIoFixedBase, SerialIoFunction::kBarSize, &serial_io_uart);
      break;
    case SerialIoWiring::Absent:
    default:
      break;
  }

  // Only the first chip with a serial logical device gets the UART; the pointer is then cleared,
  // so a second such chip gets null. With fixed wiring it starts null, and the UART is mapped
  // directly after the loop.
  Uart16550 *uart_behind_chip = config.legacy_uart == LegacyUartWiring::SuperIo ? &legacy_uart : nullptr;
  for (const SuperIoFamily &family : config.super_io) {
    if (ChipAt(family.index_port) != nullptr) {
      std::fprintf(stderr, "sim: two Super I/O chips at port 0x%x\n", family.index_port);
      std::abort();
    }
    Uart16550 *uart = family.serial_ldn >= 0 ? uart_behind_chip : nullptr;
    if (uart != nullptr) uart_behind_chip = nullptr;
    super_io.push_back(std::make_unique<SuperIoChip>(family, lpc_bus, uart));
    lpc_bus.MapPorts(family.index_port, 2, super_io.back().get());
  }
  if (config.legacy_uart == LegacyUartWiring::Fixed) lpc_bus.MapPorts(kLegacyUartBase, kUartPorts, &legacy_uart);

  if (config.embedded_controller) {
    embedded_controller = std::make_unique<EmbeddedController>();
    for (uint16_t port : {EmbeddedController::kDataPort, EmbeddedController::kCommandPort}) {
      // An alias is mapped alone at one port, so it supplies the device offset itself: 0 for the
      // data port, the distance from it for the command port.
      aliases_.push_back(std::make_unique<PortAlias>(*embedded_controller, port - EmbeddedController::kDataPort));
      lpc_bus.MapPorts(port, 1, aliases_.back().get());
    }
  }
}

Chipset::~Chipset() {
  IoBus &bus = machine_.bus;
  // lpc_bus takes the devices behind the bridge off the bus.
  bus.Unmap(&serial_io_uart);
  bus.Unmap(&private_registers);
  bus.Unmap(&pcie);
  bus.Unmap(&cmos);
}

SuperIoChip *Chipset::ChipAt(uint16_t index_port) const {
  for (const auto &chip : super_io) {
    if (chip->family().index_port == index_port) return chip.get();
  }
  return nullptr;
}

Chipset &InstallChipset(Machine &machine, const ChipsetConfig &config) { return machine.Install<Chipset>(config); }

}  // namespace sim
