/*
 * Puts a Gate between the I/O bus and each mapped device. The gate asks the bridge on every
 * access, so a change to the decode registers takes effect without any remapping.
 */
#include "sim/chipset/lpc_bus.h"

#include <algorithm>

#include "sim/chipset/pci_config.h"

namespace sim {

LpcBus::~LpcBus() {
  for (const auto &gate : gates_) bus_.Unmap(gate.get());
}

void LpcBus::MapPorts(uint16_t first, uint16_t count, Device *device) {
  gates_.push_back(std::make_unique<Gate>(bridge_, first, device));
  bus_.MapPorts(first, count, gates_.back().get());
}

void LpcBus::Unmap(Device *device) {
  std::erase_if(gates_, [&](const std::unique_ptr<Gate> &gate) {
    if (gate->device() != device) return false;
    // The I/O bus was given a raw gate pointer, so the gate is unmapped before erase_if frees it.
    bus_.Unmap(gate.get());
    return true;
  });
}

bool LpcBus::Gate::Forwards(uint64_t offset) const {
  return bridge_.Decodes(static_cast<uint16_t>(first_ + offset));
}

uint32_t LpcBus::Gate::Read(uint64_t offset, unsigned width) {
  return Forwards(offset) ? device_->Read(offset, width) : 0xFFFFFFFFu;
}

void LpcBus::Gate::Write(uint64_t offset, unsigned width, uint32_t value) {
  if (Forwards(offset)) device_->Write(offset, width, value);
}

}  // namespace sim
