// The board's I/O bus: port and memory-mapped accesses go to the device model
// that claims the address, and every access lands in the trace. An address no
// device claims reads all ones and drops writes, as an idle LPC bus does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Clock;

enum class Space : uint8_t { Port, Mmio };
enum class Direction : uint8_t { Read, Write };

struct Access {
  Space space;
  Direction direction;
  uint64_t address;
  unsigned width;  // bytes: 1, 2 or 4
  uint32_t value;

  bool operator==(const Access &) const = default;
};

// Convenience constructors for expected sequences in tests.
inline Access PortRead(uint64_t address, unsigned width, uint32_t value) {
  return {Space::Port, Direction::Read, address, width, value};
}
inline Access PortWrite(uint64_t address, unsigned width, uint32_t value) {
  return {Space::Port, Direction::Write, address, width, value};
}
inline Access MmioRead(uint64_t address, unsigned width, uint32_t value) {
  return {Space::Mmio, Direction::Read, address, width, value};
}
inline Access MmioWrite(uint64_t address, unsigned width, uint32_t value) {
  return {Space::Mmio, Direction::Write, address, width, value};
}
std::string Describe(const Access &access);

class Trace {
 public:
  void Record(const Access &access) {
    if (enabled) accesses.push_back(access);
  }
  void Clear() { accesses.clear(); }
  // The accesses inside [first, first + count) of one space, in order.
  std::vector<Access> Within(Space space, uint64_t first, uint64_t count) const;

  bool enabled = true;
  std::vector<Access> accesses;
};

// One shape for every device model: Read and Write at an offset from the
// start of the range the device is mapped at, with the access width in bytes.
class Device {
 public:
  virtual ~Device() = default;
  virtual uint32_t Read(uint64_t offset, unsigned width) = 0;
  virtual void Write(uint64_t offset, unsigned width, uint32_t value) = 0;
};

class IoBus {
 public:
  IoBus(Clock &clock, Trace &trace) : clock_(clock), trace_(trace) {}

  // A later mapping over the same addresses takes precedence.
  void MapPorts(uint64_t first, uint64_t count, Device *device);
  void MapMmio(uint64_t base, uint64_t size, Device *device);
  void Unmap(Device *device);

  uint32_t Read(Space space, uint64_t address, unsigned width);
  void Write(Space space, uint64_t address, unsigned width, uint32_t value);

  // Virtual time every bus access takes, as a real bus cycle does.
  uint64_t access_ns = 0;
  // Called after every access, as another processor or a device acting at
  // that moment would be: tests change memory from here while the driver
  // talks to a device.
  std::function<void(const Access &)> on_access;

 private:
  struct Mapping {
    Space space;
    uint64_t first;
    uint64_t count;
    Device *device;
  };
  const Mapping *Find(Space space, uint64_t address) const;

  Clock &clock_;
  Trace &trace_;
  std::vector<Mapping> mappings_;
};

}  // namespace sim
