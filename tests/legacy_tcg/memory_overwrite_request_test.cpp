// MemoryOverwriteRequest (AH 8) through the real SMI path: the caller's byte
// reaches the board's SMM variable service as "MemoryOverwriteRequestControl".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/board_layout.h"
#include "sim/firmware/smm_variable.h"
#include "support/tcg_board.h"

namespace {

using sim::LegacyRegisters;
using sim::layout::kCallerReservedBase;
using sim::layout::kCallerScratchBase;
using sim::layout::kSmramBase;

// Drives the MemoryOverwriteRequest function with a one-byte request and checks both the EAX it
// returns and what arrives at a simulated variable service. MorBoard fills caller memory with a
// sentinel, places the five-byte block, raises the call, and then lets a test compare that memory
// and look up the stored variable. The tests cover ignored lengths, refused addresses, status
// translation, shutdown, an absent service and the lock. Board state persists between calls on one
// MorBoard, so call counts and the stored value carry over from case to case.
constexpr uint8_t kMemoryOverwriteRequest = 8;
constexpr uint8_t kShutdownPreBootInterface = 3;
constexpr uint32_t kInvalidParameter = 0x00190001;
constexpr uint32_t kNotStarted = 0x00210001;
constexpr uint32_t kOther = 0x00010001;  // EFI_NOT_FOUND, and statuses with no code of their own

const std::u16string kMorName = u"MemoryOverwriteRequestControl";
// E20939BE-32D4-41BE-A150-897F85D49829, from the TCG Platform Reset Attack Mitigation standard.
constexpr EFI_GUID kMorGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
// Non-volatile, boot-service and runtime access: 1 + 2 + 4.
constexpr uint32_t kNvBsRt = 7;

constexpr uint64_t kIpb = kCallerScratchBase;
constexpr uint64_t kBlocksSize = 0x1000;
constexpr uint8_t kSentinel = 0xA5;

// Request() must come before CallerMemoryUntouched(), which compares against the fill and the
// block that Request() left behind.
class MorBoard {
 public:
  explicit MorBoard(test::TcgBoardSetup setup = {}) : board(std::move(setup)) {}

  // An IPB of IPBLength, Reserved and the value at `at`, in sentinel-filled memory.
  LegacyRegisters Request(uint8_t value, uint16_t ipb_length = 5, uint64_t at = kIpb) {
    board.machine.memory.Fill(kCallerScratchBase, kBlocksSize, kSentinel);
    // An address outside mapped memory gets no block, but the call is still made with it, so the
    // driver has to refuse the address itself.
    if (board.machine.memory.IsMapped(at, 5)) {
      // The length is little-endian and the value sits at offset 4, so the driver needs five
      // readable bytes whatever the length says.
      const std::vector<uint8_t> ipb = {static_cast<uint8_t>(ipb_length), static_cast<uint8_t>(ipb_length >> 8),
                                        0x5A, 0x5A, value};
      board.machine.memory.Write(at, ipb.data(), ipb.size());
      written = ipb;
    }
    return board.caller->CallFunction(kMemoryOverwriteRequest, {.esi = 0xDEAD0000, .edi = static_cast<uint32_t>(at)});
  }
  // Caller memory is as the caller left it: the block and the sentinels around it.
  bool CallerMemoryUntouched(uint64_t at = kIpb) const {
    std::vector<uint8_t> expected(kBlocksSize, kSentinel);
    // Only a block at kIpb lies at the start of the compared window; for another address the whole
    // window must still be sentinel.
    if (at == kIpb) std::copy(written.begin(), written.end(), expected.begin());
    return board.machine.memory.Bytes(kCallerScratchBase, kBlocksSize) == expected;
  }

  sim::SmmVariableService &variables() { return board.firmware->smm_variable(); }
  // Null until the variable exists. Look it up again after each call rather than keeping the
  // pointer.
  const sim::UefiVariable *Mor() { return variables().Find(kMorName, kMorGuid); }

  test::TcgBoard board;
  std::vector<uint8_t> written;
};

TEST(MemoryOverwriteRequest, StoresTheCallersByteWhateverTheIpbLength) {
  struct Case {
    uint8_t value;
    uint16_t ipb_length;
  };
  // Lengths 0 and 2 are shorter than the block and 0xFFFF is far longer, yet each is accepted.
  const std::vector<Case> cases = {{1, 5}, {0, 5}, {1, 0}, {0xFF, 0xFFFF}, {0x10, 2}};
  MorBoard mor;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(testing::Message() << "value " << int{c.value} << ", IPBLength " << c.ipb_length);
    EXPECT_EQ(mor.Request(c.value, c.ipb_length).eax, 0u);
    // One board serves every case, so the log grows by one per call; stopping here on a mismatch
    // also keeps back() off an empty log.
    ASSERT_EQ(mor.variables().set_calls().size(), i + 1);
    const sim::SetVariableCall &call = mor.variables().set_calls().back();
    EXPECT_EQ(call.name, kMorName);
    ASSERT_TRUE(call.guid.has_value());
    EXPECT_TRUE(sim::SameGuid(*call.guid, kMorGuid));
    EXPECT_EQ(call.attributes, kNvBsRt);
    EXPECT_EQ(call.data_size, 1u);
    EXPECT_EQ(call.data, std::vector<uint8_t>{c.value});
    EXPECT_FALSE(call.data_address >= kCallerScratchBase && call.data_address < kCallerScratchBase + kBlocksSize)
        << "the service is handed the byte the driver read, not caller memory another processor may change";
    ASSERT_NE(mor.Mor(), nullptr);
    EXPECT_EQ(mor.Mor()->data, std::vector<uint8_t>{c.value});
    EXPECT_EQ(mor.Mor()->attributes, kNvBsRt);
    // Repeated requests replace the one variable instead of adding more.
    EXPECT_EQ(mor.variables().variables().size(), 1u);
    EXPECT_TRUE(mor.CallerMemoryUntouched());
  }
}

TEST(MemoryOverwriteRequest, AnIpbWhoseFifthByteCannotBeUsedIsRefused) {
  struct Case {
    const char *name;
    unsigned address_bits;
    uint64_t at;
  };
  // Four bytes are acceptable and the fifth is not: it falls on kSmramBase itself, or on
  // 0xFFFFFFFC + 4 = 0x100000000, the first address beyond 32 bits.
  const std::vector<Case> cases = {
      {"fifth byte in SMRAM", 39, kSmramBase - 4},
      {"fifth byte past MaxPhysicalAddress", 32, 0xFFFFFFFC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The address width is fixed when the board is built, so each case needs its own.
    MorBoard mor({.dispatcher = {.physical_address_bits = c.address_bits}});
    EXPECT_EQ(mor.Request(1, 5, c.at).eax, kInvalidParameter);
    EXPECT_TRUE(mor.variables().set_calls().empty());
    EXPECT_TRUE(mor.CallerMemoryUntouched(c.at));
  }
}

// Each status of the variable service, one per call in order, reaches EAX
// through the return-code table; an error leaves the variable as it was.
TEST(MemoryOverwriteRequest, TheVariableServiceStatusIsTheAnswer) {
  constexpr EFI_STATUS kWarnWriteFailure = 3;  // a warning: bit 63 clear
  struct Case {
    const char *name;
    EFI_STATUS status;
    uint32_t eax;
  };
  // Order matters: the seven errors run first against the preset 0x00, then the warning stores
  // 0x47 and success stores 0x48.
  const std::vector<Case> cases = {
      {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED, 0x00010001},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED, 0x000A0001},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES, 0x00000002},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR, 0x00040001},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER, kInvalidParameter},
      {"EFI_END_OF_MEDIA (28)", EFI_END_OF_MEDIA, kOther},
      {"EFI_COMPROMISED_DATA (33)", EFI_COMPROMISED_DATA, kOther},
      {"a warning", kWarnWriteFailure, 0x00000003},
      {"success", EFI_SUCCESS, 0},
  };
  MorBoard mor;
  for (const Case &c : cases) mor.variables().answers.push_back(c.status);
  // Gives the variable a value before the first error, so Mor() is not null when the loop reads
  // it.
  mor.variables().Preset({kMorName, kMorGuid, kNvBsRt, {0x00}});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const uint8_t value = static_cast<uint8_t>(0x40 + i);
    // Copied before the call, since the call may change the variable. A warning is not an
    // EFI_ERROR, so its new value is expected to be stored.
    const std::vector<uint8_t> held = EFI_ERROR(cases[i].status) ? mor.Mor()->data : std::vector<uint8_t>{value};
    EXPECT_EQ(mor.Request(value).eax, cases[i].eax);
    EXPECT_TRUE(mor.CallerMemoryUntouched());
    EXPECT_EQ(mor.Mor()->data, held);
  }
  EXPECT_EQ(mor.variables().set_calls().size(), cases.size());
  EXPECT_EQ(mor.Mor()->data, std::vector<uint8_t>{static_cast<uint8_t>(0x40 + cases.size() - 1)});
}

TEST(MemoryOverwriteRequest, AfterShutdownNothingIsWritten) {
  MorBoard mor;
  // The shutdown itself has to succeed, or the refusal below would prove nothing about the state
  // after it.
  ASSERT_EQ(mor.board.caller->CallFunction(kShutdownPreBootInterface).eax, 0u);
  EXPECT_EQ(mor.Request(1).eax, kNotStarted);
  EXPECT_TRUE(mor.variables().set_calls().empty());
  EXPECT_EQ(mor.Mor(), nullptr);
}

TEST(MemoryOverwriteRequest, WithoutAVariableServiceNothingIsCalled) {
  // The driver cannot locate the service, but the board still has the object, so its empty call
  // log can be checked.
  MorBoard mor({.dispatcher = {.locate_smm_variable = false}});
  EXPECT_EQ(mor.Request(1).eax, kOther);  // EFI_NOT_FOUND
  EXPECT_TRUE(mor.variables().set_calls().empty());
  EXPECT_TRUE(mor.CallerMemoryUntouched());
}

TEST(MemoryOverwriteRequest, AfterTheLockTheIpbLivesInReservedMemory) {
  MorBoard mor({.locked = true});
  EXPECT_EQ(mor.Request(1).eax, kInvalidParameter) << "conventional memory is refused after the lock";
  EXPECT_TRUE(mor.variables().set_calls().empty());

  // Same byte and length as the refused request; only the address differs, so the location alone
  // decides the outcome.
  EXPECT_EQ(mor.Request(1, 5, kCallerReservedBase).eax, 0u);
  ASSERT_NE(mor.Mor(), nullptr);
  EXPECT_EQ(mor.Mor()->data, std::vector<uint8_t>{1});
}

}  // namespace
