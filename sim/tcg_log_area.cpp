/*
 * Lays out and parses a packed log of records, each a 32-byte header followed by its data. No
 * length or write position is stored: Append finds the end by parsing the log again through
 * BytesUsed and Events. Erase must therefore come before the first Append, as the 0xFF fill
 * supplies the end marker.
 */
#include "sim/tcg_log_area.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

constexpr uint64_t kHeaderSize = 32;
constexpr uint32_t kEndMarker = 0xFFFFFFFF;

}  // namespace

void TcgLogArea::Erase() { memory_.Fill(base_, size_, 0xFF); }

std::vector<LogEvent> TcgLogArea::Events() const {
  std::vector<LogEvent> events;
  uint64_t offset = 0;
  while (size_ - offset >= kHeaderSize) {
    const uint64_t at = base_ + offset;
    const uint32_t pcr = memory_.Read32(at);
    if (pcr == kEndMarker) break;
    const uint32_t data_size = memory_.Read32(at + 28);
    // The 64-bit sum cannot wrap for a huge data_size, and passing this test keeps offset at or
    // below size_, so the subtraction in the loop condition cannot underflow.
    if (kHeaderSize + data_size > size_ - offset) break;
    LogEvent event;
    event.address = at;
    event.pcr_index = pcr;
    event.event_type = memory_.Read32(at + 4);
    memory_.Read(at + 8, event.digest.data(), event.digest.size());
    event.data = memory_.Bytes(at + kHeaderSize, data_size);
    events.push_back(std::move(event));
    offset += kHeaderSize + data_size;
  }
  return events;
}

uint64_t TcgLogArea::BytesUsed() const {
  const std::vector<LogEvent> events = Events();
  if (events.empty()) return 0;
  return events.back().address + kHeaderSize + events.back().data.size() - base_;
}

uint64_t TcgLogArea::Append(uint32_t pcr_index, uint32_t event_type, const std::array<uint8_t, 20> &digest,
                            const std::vector<uint8_t> &data) {
  // Records follow each other without padding: after one event with 10 data bytes, the next starts
  // at base_ + 42.
  const uint64_t at = base_ + BytesUsed();
  if (at + kHeaderSize + data.size() > base_ + size_) {
    std::fprintf(stderr, "sim: TCG log area full\n");
    std::abort();
  }
  memory_.Write32(at, pcr_index);
  memory_.Write32(at + 4, event_type);
  memory_.Write(at + 8, digest.data(), digest.size());
  memory_.Write32(at + 28, static_cast<uint32_t>(data.size()));
  if (!data.empty()) memory_.Write(at + kHeaderSize, data.data(), data.size());
  return at;
}

}  // namespace sim
