/*
 * Routes each access to the device whose mapping covers the address, handing it an offset from the
 * start of that mapping. Reads and writes both advance the clock first and end with on_access. A
 * read is traced after the device answers, because the trace needs its value; a write is traced
 * before the device acts, so accesses the device causes in turn follow it in the trace.
 */
#include "sim/io_bus.h"

#include <algorithm>
#include <cstdio>

#include "sim/clock.h"

namespace sim {

std::string Describe(const Access &access) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s %s%u 0x%llx = 0x%x", access.space == Space::Port ? "port" : "mmio",
                access.direction == Direction::Read ? "read" : "write", access.width * 8,
                static_cast<unsigned long long>(access.address), access.value);
  return text;
}

std::vector<Access> Trace::Within(Space space, uint64_t first, uint64_t count) const {
  std::vector<Access> out;
  for (const Access &access : accesses) {
    if (access.space == space && access.address >= first && access.address < first + count) out.push_back(access);
  }
  return out;
}

void IoBus::MapPorts(uint64_t first, uint64_t count, Device *device) {
  mappings_.push_back({Space::Port, first, count, device});
}

void IoBus::MapMmio(uint64_t base, uint64_t size, Device *device) {
  mappings_.push_back({Space::Mmio, base, size, device});
}

void IoBus::Unmap(Device *device) {
  std::erase_if(mappings_, [device](const Mapping &mapping) { return mapping.device == device; });
}

const IoBus::Mapping *IoBus::Find(Space space, uint64_t address) const {
  // Searches backwards so that the newest mapping wins; unmapping its device uncovers the older
  // one.
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    // Comparing the offset with count avoids computing first + count, which could wrap for a range
    // at the top of the address space.
    if (it->space == space && address >= it->first && address - it->first < it->count) return &*it;
  }
  return nullptr;
}

uint32_t IoBus::Read(Space space, uint64_t address, unsigned width) {
  clock_.Advance(access_ns);
  const Mapping *mapping = Find(space, address);
  // Width 4 needs its own case because shifting a 32-bit value by 32 is undefined; width 2 gives
  // (1 << 16) - 1 = 0xFFFF.
  const uint32_t all_ones = width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
  const uint32_t value = mapping ? mapping->device->Read(address - mapping->first, width) & all_ones : all_ones;
  const Access access{space, Direction::Read, address, width, value};
  trace_.Record(access);
  if (on_access) on_access(access);
  return value;
}

void IoBus::Write(Space space, uint64_t address, unsigned width, uint32_t value) {
  clock_.Advance(access_ns);
  const Access access{space, Direction::Write, address, width, value};
  trace_.Record(access);
  if (const Mapping *mapping = Find(space, address)) mapping->device->Write(address - mapping->first, width, value);
  if (on_access) on_access(access);
}

}  // namespace sim
