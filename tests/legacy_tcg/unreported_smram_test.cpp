// SMRAM that the firmware's SMRAM map leaves out (q35's at the default SMBASE,
// which its memory map calls reserved): the driver refuses caller blocks in
// exactly the SMRAM that GetCapabilities reports. Left out, such SMRAM is
// reserved memory to the locked driver, which writes a digest there; reported,
// it is refused and left untouched.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "sim/board_layout.h"
#include "sim/boot.h"
#include "sim/firmware/board_maps.h"
#include "sim/legacy_caller.h"
#include "sim/machine.h"
#include "tests/support/bytes.h"

namespace {

constexpr uint64_t kDefaultSmbase = 0x30000;
constexpr uint64_t kDefaultSmbaseSize = 0x20000;
constexpr uint64_t kDigestAt = 0x30100;
constexpr uint64_t kIpb = sim::layout::kCallerReservedBase;
constexpr uint64_t kData = kIpb + 0x100;
constexpr uint8_t kHashAll = 5;
constexpr uint32_t kTpmAlgSha = 4;
constexpr uint32_t kInvalidParameter = 0x00190001;

// The default board with low memory split around SMRAM at the default SMBASE.
sim::BoardDescription BoardWithDefaultSmbase() {
  sim::BoardDescription board = sim::DefaultBoard();
  sim::MemoryRange &low = board.memory.front();
  const sim::MemoryRange above = {"low memory above the default SMBASE", kDefaultSmbase + kDefaultSmbaseSize,
                                  low.base + low.size - (kDefaultSmbase + kDefaultSmbaseSize), low.type};
  low.size = kDefaultSmbase - low.base;
  board.memory.push_back(above);
  board.unreported_smram = {{"SMRAM at the default SMBASE", kDefaultSmbase, kDefaultSmbaseSize}};
  return board;
}

TEST(UnreportedSmramTest, TheDriverRefusesExactlyTheSmramItsMapReports) {
  const sim::BoardDescription board = BoardWithDefaultSmbase();
  ASSERT_EQ(sim::BoardProblem(board), "");
  struct Case {
    const char *name;
    bool reported;  // GetCapabilities lists the range too
  };
  for (const Case c : {Case{"left out of the SMRAM map", false}, Case{"in the SMRAM map", true}}) {
    SCOPED_TRACE(c.name);
    sim::Machine machine(sim::MachineConfig{board});
    sim::BootConfig config;
    if (c.reported) {
      std::vector<EFI_SMRAM_DESCRIPTOR> smram = sim::SmramDescriptorsOf(board);
      smram.push_back({kDefaultSmbase, kDefaultSmbase, kDefaultSmbaseSize, 0});
      config.firmware.smram = smram;
    }
    const sim::BootResult boot = sim::Boot(machine, std::move(config));
    ASSERT_TRUE(boot.smi_value.has_value());
    sim::LegacyCaller caller(machine, *boot.smi_value);
    const std::vector<uint8_t> data = {'d', 'a', 't', 'a'};
    std::vector<uint8_t> ipb;
    for (uint32_t field : {16u, static_cast<uint32_t>(kData), 4u, kTpmAlgSha}) test::PutLe32(ipb, field);
    caller.WriteBlock(kIpb, ipb);
    caller.WriteBlock(kData, data);
    machine.memory.Fill(kDigestAt, SHA_DIGEST_LENGTH, 0xA5);

    const uint32_t eax = caller.CallFunction(kHashAll, {.esi = static_cast<uint32_t>(kDigestAt),
                                                        .edi = static_cast<uint32_t>(kIpb)}).eax;
    std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());
    const std::vector<uint8_t> untouched(SHA_DIGEST_LENGTH, 0xA5);
    // Read as the machine holds it: to pre-OS code SMRAM reads all ones.
    const std::vector<uint8_t> there = machine.memory.Bytes(kDigestAt, SHA_DIGEST_LENGTH);
    if (c.reported) {
      EXPECT_EQ(eax, kInvalidParameter);
      EXPECT_EQ(there, untouched);
    } else {
      EXPECT_EQ(eax, 0u);  // the platform's gap: to the driver this is reserved memory
      EXPECT_EQ(there, digest);
    }
  }
}

}  // namespace
