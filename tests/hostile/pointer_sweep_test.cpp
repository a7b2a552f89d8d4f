// The SMI pointer check as firmware auditors run it: every function number
// from 0 to 255, every register (and block field) that carries an address,
// each dangerous address in turn, every other byte of caller memory filled
// with a known value; after each SMI the checks of smi_oracles.h compare every
// watched byte and register. Before and after the lock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "support/bytes.h"
#include "support/hostile_board.h"

namespace {

using hostile::HostileBoard;

constexpr uint8_t kKnownByte = 0xA5;
constexpr uint64_t kSmram = sim::layout::kSmramBase;
constexpr uint64_t kSmramEnd = sim::layout::kSmramBase + sim::layout::kSmramSize;
constexpr uint64_t kAboveMax = hostile::kMaxPhysicalAddress + 1;
constexpr uint64_t kLog = sim::layout::kTcgLogAreaBase;

// Sound blocks in low memory for the registers that are not under test.
constexpr uint32_t kBase = 0x00040000;
constexpr uint32_t kInput = kBase + 0x100;
constexpr uint32_t kOutput = kBase + 0x200;
constexpr uint32_t kEvent = kBase + 0x300;
constexpr uint32_t kData = kBase + 0x400;
constexpr uint32_t kDataSize = 64;

// Addresses at the places where a buffer test goes wrong: both edges of
// SMRAM and of its pool blocks, the edges of MaxPhysicalAddress and of
// 4 GiB, the null page, the log area and the kinds of memory refused after
// the lock.
std::vector<uint64_t> DangerousAddresses(const HostileBoard &board) {
  std::vector<uint64_t> places = {
      kSmram - 36, kSmram - 28, kSmram - 20, kSmram - 9, kSmram - 5, kSmram - 4, kSmram - 1, kSmram, kSmram + 1,
      kSmram + 0x100000, kSmramEnd - 28, kSmramEnd - 5, kSmramEnd - 1, kSmramEnd,
      kAboveMax - 36, kAboveMax - 28, kAboveMax - 20, kAboveMax - 9, kAboveMax - 5, kAboveMax - 4, kAboveMax - 1,
      kAboveMax, 0xFFFFFFE4, 0xFFFFFFFB, 0xFFFFFFFC, 0xFFFFFFFF,
      0, 4, kLog - 20, kLog - 4, kLog, kLog + sim::layout::kTcgLogAreaSize - 20, kLog + sim::layout::kTcgLogAreaSize,
      0x11180000, 0x10200000,
      0x10210000 - 4, 0x00200000,
  };
  for (uint64_t block : board.BootBlockAddresses()) places.push_back(block);
  return places;
}

std::vector<uint8_t> Le32(uint32_t value) {
  std::vector<uint8_t> bytes;
  test::PutLe32(bytes, value);
  return bytes;
}

// The sound blocks of each function, with one field replaced.
void WriteBlocks(HostileBoard &board, uint8_t function, uint32_t data_ptr, uint32_t event_ptr) {
  std::vector<uint8_t> data(kDataSize, 0x3C);
  board.Write(kData, data.data(), data.size());
  const std::vector<uint8_t> event = test::EventRecord(4, 0x0D, 0, {1, 2, 3, 4});
  board.Write(kEvent, event.data(), event.size());
  std::vector<uint8_t> ipb;
  if (function == 2) {
    // TPM_GetRandom(16), answered into a 64-byte output block.
    ipb = {22, 0, 0, 0, 64, 0, 0, 0, 0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0, 0x46, 0, 0, 0, 16};
  } else if (function == 5) {
    ipb = {16, 0, 0, 0};
    for (uint32_t field : {data_ptr, kDataSize, 4u}) test::PutLe32(ipb, field);
  } else if (function == 8) {
    ipb = {5, 0, 0, 0, 1};
  } else {
    ipb = {28, 0, 0, 0};
    for (uint32_t field : {data_ptr, kDataSize, 4u, 0x0Du, event_ptr, uint32_t(event.size())}) test::PutLe32(ipb, field);
  }
  board.Write(kInput, ipb.data(), ipb.size());
}

struct Case {
  const char *what;
  uint32_t edi, esi, ecx, data_ptr, event_ptr;
};

class PointerSweep : public ::testing::TestWithParam<bool> {};

TEST_P(PointerSweep, EveryFunctionEveryAddressRegister) {
  HostileBoard board;
  board.Fill(kKnownByte);
  board.SetBaseline();
  const bool locked = GetParam();
  const std::vector<uint64_t> places = DangerousAddresses(board);
  uint64_t smis = 0, unbacked = 0;
  for (unsigned function = 0; function < 256; ++function) {
    std::vector<Case> cases;
    for (uint64_t place : places) {
      const auto d = static_cast<uint32_t>(place);
      cases.push_back({"EDI", d, kOutput, kDataSize, kData, kEvent});
      cases.push_back({"ESI", kInput, d, kDataSize, kData, kEvent});
      if (function == 1 || function == 4 || function == 5) cases.push_back({"HashDataPtr", kInput, kOutput, 0, d, kEvent});
      if (function == 1 || function == 4) cases.push_back({"LogDataPtr", kInput, kOutput, 0, kData, d});
      if (function == 7) {
        for (uint32_t length : {0u, 1u, 32u, 1024u, 0xFFFFFFFFu}) cases.push_back({"EDI, ECX", d, 0x102, length, 0, 0});
      }
    }
    for (const Case &c : cases) {
      board.BeginRun({.locked = locked});
      WriteBlocks(board, static_cast<uint8_t>(function), c.data_ptr, c.event_ptr);
      const hostile::SmiResult result =
          board.Raise({.eax = function << 8, .ecx = c.ecx, .edx = 8, .esi = c.esi, .edi = c.edi});
      ++smis;
      unbacked += result.unbacked;
      for (const std::string &violation : board.EndRun()) ADD_FAILURE() << violation;
      if (result.violations.empty()) continue;
      ADD_FAILURE() << "AH " << function << ", " << c.what << " EDI 0x" << std::hex << c.edi << " ESI 0x" << c.esi
                    << " ECX 0x" << c.ecx << " data 0x" << c.data_ptr << " event 0x" << c.event_ptr << ": "
                    << result.violations.front();
    }
  }
  RecordProperty("smis", std::to_string(smis));
  RecordProperty("unbacked", std::to_string(unbacked));
  std::printf("%llu SMIs, %llu touched memory the host cannot back\n", static_cast<unsigned long long>(smis),
              static_cast<unsigned long long>(unbacked));
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterTheLock, PointerSweep, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Locked" : "Unlocked"; });

}  // namespace
