// LpcGenericDecodeAdd on random register states and requests, against a
// reference of how the hardware decodes (base and address mask) and of the
// steps as written: whatever the choice, no port opens that was not asked for
// (beyond the request's 4-port steps), no asked port stays closed on
// success, no open port closes; and wherever the steps as written give such
// a clean result, the code gives exactly that result.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "board/lpc_super_io.h"
#include "board_fixture.h"

namespace {

using Registers = std::array<uint32_t, 4>;
constexpr uint32_t kBase = 0x680;
constexpr uint64_t kLpc = 0xE00F8000, kMirror = 0xFDEF2730, kLock = 0xFDEF2234;

// The hardware: enabled, and bits 15..2 of the port equal to the base's
// outside the mask (bits 23..18 over address bits 7..2).
bool Decodes(uint32_t value, uint32_t port) {
  const uint32_t compared = 0xFFFC & ~((value >> 16) & 0xFC);
  return (value & 1) != 0 && ((port ^ value) & compared) == 0;
}
bool Decodes(const Registers &registers, uint32_t port) {
  return std::any_of(registers.begin(), registers.end(), [port](uint32_t value) { return Decodes(value, port); });
}

struct Outcome {
  EFI_STATUS status;
  Registers registers;
  bool operator==(const Outcome &) const = default;
};

// The steps as written, with the register read as base and length (mask + 4).
Outcome AsWritten(const Registers &before, uint32_t length, bool locked) {
  if (length > 0x100) return {EFI_INVALID_PARAMETER, before};
  auto encode = [](uint32_t base, uint32_t len) { return (((len - 1) << 16) & 0x00FC0000) | base | 1; };
  auto write = [&](unsigned slot, uint32_t value) {
    if (locked) return Outcome{EFI_UNSUPPORTED, before};
    Registers after = before;
    after[slot] = value;
    return Outcome{EFI_SUCCESS, after};
  };
  for (unsigned slot = 0; slot < 4; ++slot) {
    const uint32_t base = before[slot] & 0xFFFC;
    const uint32_t len = ((before[slot] & 0x00FC0000) >> 16) + 4;
    if (base == 0) continue;
    const bool overlaps = (base <= kBase && base + len > kBase) || (kBase + length > base && kBase + length <= base + len);
    if (!overlaps) continue;
    if (base <= kBase && length <= len) return {EFI_SUCCESS, before};
    const uint32_t merged_base = std::min(base, kBase), merged_end = std::max(base + len, kBase + length);
    return write(slot, encode(merged_base, merged_end - merged_base));
  }
  for (unsigned slot = 0; slot < 4; ++slot) {
    if ((before[slot] & 0xFFFC) == 0) return write(slot, encode(kBase, length));
  }
  return {EFI_OUT_OF_RESOURCES, before};
}

// The ports any of the registers can open (their blocks of 256) and the request's.
std::vector<uint32_t> PortsToCompare(const Registers &before, const Registers &after) {
  std::vector<uint32_t> blocks = {kBase & 0xFF00, (kBase + 0x100) & 0xFF00};  // a request reaches into the next
  for (const Registers *registers : {&before, &after}) {
    for (uint32_t value : *registers) blocks.push_back(value & 0xFF00);
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  std::vector<uint32_t> ports;
  for (uint32_t block : blocks) {
    for (uint32_t port = block; port < block + 0x100; ++port) ports.push_back(port);
  }
  return ports;
}

// What is wrong with an outcome, judged by the hardware's decoding; empty when clean.
std::string Fault(const Registers &before, uint32_t length, const Outcome &outcome) {
  if (outcome.status != EFI_SUCCESS) return outcome.registers == before ? "" : "written on failure";
  const uint32_t asked_end = kBase + ((length + 3) & ~3u);
  for (uint32_t port : PortsToCompare(before, outcome.registers)) {
    const bool was = Decodes(before, port), is = Decodes(outcome.registers, port);
    if (port >= kBase && port < kBase + length && !is) return "asked port closed: " + std::to_string(port);
    if (was && !is) return "open port closed: " + std::to_string(port);
    if (!was && is && (port < kBase || port >= asked_end)) return "port opened unasked: " + std::to_string(port);
  }
  return "";
}

uint32_t RandomRegister(std::mt19937 &rng) {
  switch (rng() % 8) {
    case 0:
      return rng() % 4 != 0 ? 0 : ((rng() % 64) << 18) | 1;  // free, or open at port 0 with base 0
    case 1:
      return rng() & 0x00FCFFFD;  // anything the register holds
    default: {
      const uint32_t base = rng() % 4 == 0 ? kBase : 0x600 + (rng() % 64) * 4;
      const uint32_t mask = rng() % 4 == 0 ? rng() % 64 : (1u << (rng() % 7)) - 1;  // mostly one window
      const uint32_t enable = rng() % 8 != 0 ? 1 : 0;
      return (mask << 18) | base | enable;
    }
  }
}

uint32_t RandomLength(std::mt19937 &rng) {
  switch (rng() % 4) {
    case 0:
      return 4u << (rng() % 7);
    case 1:
      return rng() % 0x105;
    case 2:
      return rng() % 0x24;
    default:
      return (4u << (rng() % 7)) - 3 + rng() % 7;
  }
}

TEST(LpcGenericDecodeAdd, OnRandomRegistersOpensExactlyWhatIsAskedAndFollowsTheStepsWhereverTheyAreClean) {
  test::Board board;
  sim::LpcBridge &bridge = board.chipset.lpc_bridge;
  std::mt19937 rng(24);
  unsigned as_written = 0, mended = 0, mended_success = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    Registers before;
    for (uint32_t &value : before) value = RandomRegister(rng);
    const uint32_t length = RandomLength(rng);
    const bool locked = rng() % 10 == 0;
    board.chipset.private_registers.Reset();
    if (locked) board.machine.bus.Write(sim::Space::Mmio, kLock, 4, 0x80000000);
    for (unsigned slot = 0; slot < 4; ++slot) bridge.Preset(static_cast<uint16_t>(0x84 + 4 * slot), 4, before[slot]);
    board.machine.trace.Clear();

    const EFI_STATUS status = LpcGenericDecodeAdd(length);
    Outcome outcome{status, {}};
    for (unsigned slot = 0; slot < 4; ++slot) outcome.registers[slot] = bridge.generic_decode(slot);

    SCOPED_TRACE(testing::Message() << std::hex << "registers " << before[0] << " " << before[1] << " " << before[2]
                                    << " " << before[3] << ", length " << length << (locked ? ", locked" : ""));
    ASSERT_EQ(Fault(before, length, outcome), "");
    // One register at most, and its mirror with it.
    unsigned changed = 0;
    for (unsigned slot = 0; slot < 4; ++slot) {
      const bool written = outcome.registers[slot] != before[slot];
      changed += written ? 1 : 0;
      ASSERT_EQ(board.chipset.private_registers.Register(kMirror + 4 * slot), written ? outcome.registers[slot] : 0u);
    }
    ASSERT_LE(changed, 1u);
    // The model decodes as the reference does.
    for (uint32_t port : PortsToCompare(before, outcome.registers)) {
      ASSERT_EQ(bridge.GenericDecodes(static_cast<uint16_t>(port)), Decodes(outcome.registers, port)) << port;
    }

    // A request a register can hold as one window is never refused while a
    // register is free (base 0, decoding nothing).
    const uint32_t window = (length + 3) & ~3u;
    const bool holdable = window >= 4 && window <= 0x80 && (window & (window - 1)) == 0;
    const bool free_register = std::any_of(before.begin(), before.end(), [](uint32_t v) { return (v & 0xFFFD) == 0; });
    if (holdable && free_register) ASSERT_TRUE(status == EFI_SUCCESS || (locked && status == EFI_UNSUPPORTED));

    const Outcome written = AsWritten(before, length, locked);
    const Outcome unlocked = AsWritten(before, length, false);
    if (Fault(before, length, unlocked).empty()) {
      ++as_written;
      ASSERT_EQ(outcome, written) << "the steps as written give a clean result here";
    } else {
      ++mended;
      mended_success += status == EFI_SUCCESS ? 1 : 0;
    }
  }
  // Both paths well exercised.
  EXPECT_GT(as_written, 5000u);
  EXPECT_GT(mended, 2000u);
  EXPECT_GT(mended_success, 500u);
  RecordProperty("as_written", as_written);
  RecordProperty("mended", mended);
  RecordProperty("mended_success", mended_success);
}

}  // namespace
