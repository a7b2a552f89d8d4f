/*
 * Maps host memory at fixed addresses and checks accesses against the list of regions it has
 * mapped. Map adds to that list, RegionAt and IsMapped search it, and the copying and filling
 * calls consult it before they touch memory. A request that breaks the rules ends the process
 * instead of returning an error, so callers have no status to test.
 */
#include "sim/memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

[[noreturn]] void Fail(const std::string &message) {
  std::fprintf(stderr, "simulated memory: %s\n", message.c_str());
  std::abort();
}

}  // namespace

Memory::~Memory() { UnmapAll(); }

void Memory::Map(const std::string &name, uint64_t base, uint64_t size, bool accessible) {
  if (base % kPageSize != 0 || size % kPageSize != 0 || size == 0) Fail(name + ": not whole pages");
  void *want = reinterpret_cast<void *>(base);
  // MAP_FIXED_NOREPLACE makes the kernel refuse an occupied range rather than replace what is
  // there. A kernel that does not know the flag takes the address as a hint, hence the comparison
  // of got with want.
  void *got = mmap(want, size, accessible ? PROT_READ | PROT_WRITE : PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) munmap(got, size);
    char text[160];
    std::snprintf(text, sizeof(text), "cannot map %s at 0x%llx (%llu bytes): %s", name.c_str(),
                  static_cast<unsigned long long>(base), static_cast<unsigned long long>(size),
                  got == MAP_FAILED ? std::strerror(errno) : "the host placed it elsewhere");
    Fail(text);
  }
  regions_.push_back({name, base, size});
}

void Memory::UnmapAll() {
  for (const Region &region : regions_) munmap(reinterpret_cast<void *>(region.base), region.size);
  regions_.clear();
}

void Memory::Protect(uint64_t base, uint64_t size, bool accessible) {
  if (!IsMapped(base, size)) Fail("protect outside mapped memory");
  // Widens to whole pages: base 0x1800 with size 0x1000 becomes 0x1000 up to 0x3000. Regions
  // consist of whole pages, so the widened range stays inside the region just checked.
  const uint64_t first = base & ~(kPageSize - 1);
  const uint64_t last = (base + size + kPageSize - 1) & ~(kPageSize - 1);
  if (mprotect(reinterpret_cast<void *>(first), last - first, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) != 0)
    Fail("mprotect failed");
}

const Region *Memory::RegionAt(uint64_t address) const {
  for (const Region &region : regions_) {
    if (address >= region.base && address - region.base < region.size) return &region;
  }
  return nullptr;
}

bool Memory::IsMapped(uint64_t address, uint64_t length) const {
  const Region *region = RegionAt(address);
  // Comparing with the room left in the region avoids an address + length that could overflow. A
  // range that runs on into an adjacent region counts as unmapped.
  return region != nullptr && length <= region->size - (address - region->base);
}

void Memory::Write(uint64_t address, const void *data, uint64_t length) {
  if (length == 0) return;
  if (!IsMapped(address, length)) Fail("write outside mapped memory");
  std::memcpy(Pointer(address), data, length);
}

void Memory::Read(uint64_t address, void *data, uint64_t length) const {
  // Returns before the range check and memcpy, so Bytes can pass the possibly null data pointer of
  // an empty vector.
  if (length == 0) return;
  if (!IsMapped(address, length)) Fail("read outside mapped memory");
  std::memcpy(data, Pointer(address), length);
}

void Memory::Fill(uint64_t address, uint64_t length, uint8_t value) {
  if (!IsMapped(address, length)) Fail("fill outside mapped memory");
  std::memset(Pointer(address), value, length);
}

std::vector<uint8_t> Memory::Bytes(uint64_t address, uint64_t length) const {
  std::vector<uint8_t> bytes(length);
  Read(address, bytes.data(), length);
  return bytes;
}

uint32_t Memory::Read32(uint64_t address) const {
  uint32_t value;
  Read(address, &value, sizeof(value));
  return value;
}

void Memory::Write32(uint64_t address, uint32_t value) { Write(address, &value, sizeof(value)); }

}  // namespace sim
