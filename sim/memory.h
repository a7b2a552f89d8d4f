// Physical memory of the simulated board. Each RAM region is mapped into the
// host process at its own physical address, so the driver dereferences a
// physical address exactly as it does in firmware and the sanitizers see every
// access. A region can be left inaccessible (PROT_NONE), page by page, so a
// stray access into it faults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint64_t kPageSize = 4096;

struct Region {
  std::string name;
  uint64_t base;
  uint64_t size;
};

class Memory {
 public:
  Memory() = default;
  ~Memory();
  Memory(const Memory &) = delete;
  Memory &operator=(const Memory &) = delete;

  // Maps a zero-filled region; aborts with a message when the host cannot
  // give that address range.
  void Map(const std::string &name, uint64_t base, uint64_t size, bool accessible = true);
  void UnmapAll();

  // Page protection inside a mapped region (whole pages).
  void Protect(uint64_t base, uint64_t size, bool accessible);

  bool IsMapped(uint64_t address, uint64_t length) const;
  const Region *RegionAt(uint64_t address) const;
  const std::vector<Region> &regions() const { return regions_; }

  uint8_t *Pointer(uint64_t address) const { return reinterpret_cast<uint8_t *>(address); }
  void Write(uint64_t address, const void *data, uint64_t length);
  void Read(uint64_t address, void *data, uint64_t length) const;
  void Fill(uint64_t address, uint64_t length, uint8_t value);
  std::vector<uint8_t> Bytes(uint64_t address, uint64_t length) const;
  uint32_t Read32(uint64_t address) const;
  void Write32(uint64_t address, uint32_t value);

 private:
  std::vector<Region> regions_;
};

}  // namespace sim
