// The TCG 1.2 event log area as the boot-time TCG driver keeps it: a block of
// reserved memory filled with 0xFF, events packed from its start. Used to lay
// down the pre-boot events and to read back what the log holds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/memory.h"

namespace sim {

struct LogEvent {
  uint64_t address = 0;
  uint32_t pcr_index = 0;
  uint32_t event_type = 0;
  std::array<uint8_t, 20> digest{};
  std::vector<uint8_t> data;
};

class TcgLogArea {
 public:
  TcgLogArea(Memory &memory, uint64_t base, uint64_t size) : memory_(memory), base_(base), size_(size) {}

  uint64_t base() const { return base_; }
  uint64_t size() const { return size_; }

  // Fills the whole area with 0xFF: an empty log.
  void Erase();
  // Appends an event behind the last one the area holds; returns its address.
  uint64_t Append(uint32_t pcr_index, uint32_t event_type, const std::array<uint8_t, 20> &digest,
                  const std::vector<uint8_t> &data);
  // The events as a reader of the log sees them: up to the end marker, or up
  // to the last record that lies wholly inside the area.
  std::vector<LogEvent> Events() const;
  // Bytes in use behind LASA, by the same reading.
  uint64_t BytesUsed() const;

 private:
  Memory &memory_;
  uint64_t base_;
  uint64_t size_;
};

}  // namespace sim
