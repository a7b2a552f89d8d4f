// The LPC bus behind the LPC bridge. A device on it sees a port access only
// while the bridge decodes that port at the moment of the access (its fixed
// decodes and generic ranges); the bridge drops every other access to the
// device as a real one does: the write is lost and the read finds an idle
// bus, all ones.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/io_bus.h"

namespace sim {

class LpcBridge;

class LpcBus {
 public:
  LpcBus(IoBus &bus, const LpcBridge &bridge) : bus_(bus), bridge_(bridge) {}
  ~LpcBus();
  LpcBus(const LpcBus &) = delete;
  LpcBus &operator=(const LpcBus &) = delete;

  // Places a device behind the bridge at ports [first, first + count).
  void MapPorts(uint16_t first, uint16_t count, Device *device);
  void Unmap(Device *device);

 private:
  class Gate : public Device {
   public:
    Gate(const LpcBridge &bridge, uint16_t first, Device *device) : bridge_(bridge), first_(first), device_(device) {}
    uint32_t Read(uint64_t offset, unsigned width) override;
    void Write(uint64_t offset, unsigned width, uint32_t value) override;
    Device *device() const { return device_; }

   private:
    bool Forwards(uint64_t offset) const;

    const LpcBridge &bridge_;
    uint16_t first_;
    Device *device_;
  };

  IoBus &bus_;
  const LpcBridge &bridge_;
  std::vector<std::unique_ptr<Gate>> gates_;
};

}  // namespace sim
