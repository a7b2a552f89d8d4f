// PassThroughToTPM (AH 2) through the real SMI path: the caller's command
// goes over the TIS to the TPM (the process's libtpms TPM, or a scripted one
// for odd responses) and the response comes back into the output block.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sim/board_layout.h"
#include "sim/tpm/scripted_engine.h"
#include "support/bytes.h"
#include "support/tcg_board.h"

namespace {

using sim::LegacyRegisters;
using sim::TpmBytes;
using test::PutBe32;
using test::PutLe16;
using sim::layout::kCallerReservedBase;
using sim::layout::kCallerScratchBase;
using sim::layout::kSmramBase;
using sim::layout::kTisBase;

constexpr uint8_t kPassThrough = 2;
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidParameter = 0x00190001;
constexpr uint32_t kBufferTooSmall = 0x00170001;
constexpr uint32_t kDeviceError = 0x00040001;
constexpr uint32_t kTimeout = 0x00130001;

constexpr uint64_t kIpb = kCallerScratchBase;
constexpr uint64_t kOpb = kCallerScratchBase + 0x1000;
constexpr uint64_t kBlocksSize = 0x2000;
constexpr uint8_t kSentinel = 0xA5;
const std::vector<uint8_t> kErrorHeader = {0x04, 0x00, 0x00, 0x00};

// The caller's OPB Reserved field, which success leaves alone.
constexpr uint8_t kOpbReserved[2] = {0xBE, 0xEF};


// A TPM 1.2 request: TPM_TAG_RQU_COMMAND, paramSize, ordinal, parameters.
TpmBytes Request(uint32_t ordinal, const TpmBytes &parameters = {}) {
  TpmBytes bytes = {0x00, 0xC1};
  PutBe32(bytes, static_cast<uint32_t>(10 + parameters.size()));
  PutBe32(bytes, ordinal);
  bytes.insert(bytes.end(), parameters.begin(), parameters.end());
  return bytes;
}
TpmBytes Be32(uint32_t value) {
  TpmBytes bytes;
  PutBe32(bytes, value);
  return bytes;
}

constexpr uint32_t kOrdExtend = 0x14;
constexpr uint32_t kOrdPcrRead = 0x15;
constexpr uint32_t kOrdContinueSelfTest = 0x53;
constexpr uint32_t kOrdGetCapability = 0x65;
constexpr uint32_t kCapProperty = 5;
constexpr uint32_t kCapPropPcr = 0x101;
constexpr uint8_t kTpmBadIndex = 0x02;
constexpr uint8_t kTpmBadParamSize = 0x19;

const TpmBytes kContinueSelfTest = Request(kOrdContinueSelfTest);  // 10 bytes

TpmBytes PcrRead(uint32_t pcr) { return Request(kOrdPcrRead, Be32(pcr)); }

// An input block: IPBLength, OPBLength and non-zero Reserved fields, then the command.
std::vector<uint8_t> InputBlock(uint16_t ipb_length, uint16_t opb_length, const TpmBytes &command) {
  std::vector<uint8_t> bytes;
  PutLe16(bytes, ipb_length);
  PutLe16(bytes, 0x5A5A);
  PutLe16(bytes, opb_length);
  PutLe16(bytes, 0xC3C3);
  bytes.insert(bytes.end(), command.begin(), command.end());
  return bytes;
}
std::vector<uint8_t> InputBlock(const TpmBytes &command, uint16_t opb_length) {
  return InputBlock(static_cast<uint16_t>(8 + command.size()), opb_length, command);
}

// A board whose caller keeps its blocks in sentinel-filled memory.
class PassThrough {
 public:
  explicit PassThrough(test::TcgBoardSetup setup = {}) : board(std::move(setup)) {}
  // With a scripted TPM that gives every command this response (none: never answers).
  static std::unique_ptr<PassThrough> Scripted(std::optional<TpmBytes> response, test::TcgBoardSetup setup = {}) {
    auto engine = std::make_unique<sim::ScriptedEngine>(std::move(response));
    sim::ScriptedEngine *kept = engine.get();
    setup.engine = std::move(engine);
    auto made = std::make_unique<PassThrough>(std::move(setup));
    made->scripted = kept;
    return made;
  }

  // Lays out the blocks and raises AH 2; the trace then holds this call's accesses only.
  LegacyRegisters Call(const std::vector<uint8_t> &ipb, uint64_t ipb_at = kIpb, uint64_t opb_at = kOpb) {
    memory.Fill(kCallerScratchBase, kBlocksSize, kSentinel);
    memory.Write(ipb_at, ipb.data(), ipb.size());
    if (memory.IsMapped(opb_at + 2, 2)) memory.Write(opb_at + 2, kOpbReserved, 2);
    board.machine.trace.Clear();
    return board.caller->CallFunction(kPassThrough, {.esi = static_cast<uint32_t>(opb_at),
                                                     .edi = static_cast<uint32_t>(ipb_at)});
  }

  // The command bytes the TIS took from the driver's FIFO writes.
  std::vector<uint8_t> Sent() const {
    std::vector<uint8_t> bytes;
    for (const sim::Access &access : board.machine.trace.accesses) {
      if (access.space == sim::Space::Mmio && access.direction == sim::Direction::Write &&
          access.address >= kTisBase + sim::tis::kDataFifo && access.address < kTisBase + sim::tis::kDataFifoEnd) {
        bytes.push_back(static_cast<uint8_t>(access.value));
      }
    }
    return bytes;
  }
  bool TpmUntouched() const {
    return board.machine.trace.Within(sim::Space::Mmio, kTisBase, sim::tis::kLocalitySize).empty();
  }

  // OPBLength as the driver left it, and the TPMOperandOut bytes it claims.
  uint16_t OpbLength(uint64_t opb_at = kOpb) const {
    const std::vector<uint8_t> bytes = memory.Bytes(opb_at, 2);
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  }
  std::vector<uint8_t> Out(size_t count, uint64_t opb_at = kOpb) const { return memory.Bytes(opb_at + 4, count); }
  // The OPB behind the first `count` bytes is as the caller left it.
  bool UntouchedFrom(size_t count, uint64_t opb_at = kOpb) const {
    const uint64_t end = kCallerScratchBase + kBlocksSize;
    return memory.Bytes(opb_at + count, end - opb_at - count) ==
           std::vector<uint8_t>(end - opb_at - count, kSentinel);
  }
  bool ReservedKept(uint64_t opb_at = kOpb) const {
    return memory.Bytes(opb_at + 2, 2) == std::vector<uint8_t>{kOpbReserved[0], kOpbReserved[1]};
  }

  test::TcgBoard board;
  sim::Memory &memory = board.machine.memory;
  sim::ScriptedEngine *scripted = nullptr;
};

TpmBytes Concat(const TpmBytes &a, const TpmBytes &b) {
  TpmBytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  return both;
}

// The 30-byte answer of TPM_Extend and TPM_PCRRead: header, TPM_SUCCESS, the PCR's value.
TpmBytes DigestResponse(const test::Digest &value) {
  return Concat({0x00, 0xC4, 0, 0, 0, 30, 0, 0, 0, 0}, TpmBytes(value.begin(), value.end()));
}

TEST(PassThroughToTpm, GetCapabilityIsAnsweredByTheTpm) {
  PassThrough call;
  const TpmBytes command = Request(kOrdGetCapability, Concat(Concat(Be32(kCapProperty), Be32(4)), Be32(kCapPropPcr)));
  const LegacyRegisters out = call.Call(InputBlock(command, 64));
  EXPECT_EQ(out.eax, kSuccess);
  EXPECT_EQ(call.Sent(), command);
  // TPM_TAG_RSP_COMMAND, 18 bytes, TPM_SUCCESS, respSize 4, 24 PCRs.
  const std::vector<uint8_t> response = {0x00, 0xC4, 0, 0, 0, 0x12, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 24};
  EXPECT_EQ(call.OpbLength(), 4 + response.size());
  EXPECT_EQ(call.Out(response.size()), response);
  EXPECT_TRUE(call.ReservedKept());
  EXPECT_TRUE(call.UntouchedFrom(4 + response.size()));
}

TEST(PassThroughToTpm, PcrReadAfterAnExtendGivesTheExtendedValue) {
  PassThrough call;
  constexpr uint32_t kPcr = 11;
  const test::Digest before = call.board.ReadPcr(kPcr);  // the process's TPM is shared: read before acting
  test::Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0x30 + i);
  const test::Digest expected = test::Extended(before, digest);

  const TpmBytes extend = Request(kOrdExtend, Concat(Be32(kPcr), TpmBytes(digest.begin(), digest.end())));
  ASSERT_EQ(call.Call(InputBlock(extend, 34)).eax, kSuccess);
  EXPECT_EQ(call.OpbLength(), 34);
  EXPECT_EQ(call.Out(30), DigestResponse(expected));

  ASSERT_EQ(call.Call(InputBlock(PcrRead(kPcr), 100)).eax, kSuccess);
  EXPECT_EQ(call.OpbLength(), 34);
  EXPECT_EQ(call.Out(30), DigestResponse(expected));
  EXPECT_TRUE(call.UntouchedFrom(34));
  EXPECT_EQ(call.board.ReadPcr(kPcr), expected);
}

TEST(PassThroughToTpm, AnErrorAnswerOfTheTpmIsASuccessfulPassThrough) {
  PassThrough call;
  const LegacyRegisters out = call.Call(InputBlock(PcrRead(24), 64));  // TPM 1.2 has PCRs 0 to 23
  EXPECT_EQ(out.eax, kSuccess);
  EXPECT_EQ(call.OpbLength(), 14);
  EXPECT_EQ(call.Out(10), (std::vector<uint8_t>{0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0, kTpmBadIndex}));
  EXPECT_TRUE(call.ReservedKept());
  EXPECT_TRUE(call.UntouchedFrom(14));
}

// The length tests, on the libtpms TPM. Refused requests get the error header
// and leave the TPM untouched; accepted ones reach it byte for byte.
TEST(PassThroughToTpm, LengthTests) {
  TpmBytes high_half = kContinueSelfTest;  // paramSize 0x0001000A: the TPM waits for more
  high_half[3] = 0x01;
  TpmBytes eleven = kContinueSelfTest;  // paramSize 11 on a 10-byte command
  eleven[5] = 11;
  TpmBytes longest(1024, 0);  // paramSize 1024, of which the TPM makes what it can
  TpmBytes too_long(1025, 0);
  for (TpmBytes *command : {&longest, &too_long}) {
    const uint32_t size = static_cast<uint32_t>(command->size());
    *command = Concat(Concat({0x00, 0xC1}, Be32(size)), Be32(kOrdContinueSelfTest));
    command->resize(size, 0);
  }
  TpmBytes empty = kContinueSelfTest;  // paramSize 0: IPBLength 8 would match it
  empty[5] = 0;
  TpmBytes with_extra = kContinueSelfTest;
  with_extra.push_back(0x77);

  const std::vector<uint8_t> ok = {0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0, 0};
  const std::vector<uint8_t> bad_param_size = {0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0, kTpmBadParamSize};
  struct Case {
    const char *name;
    std::vector<uint8_t> ipb;
    uint32_t eax;
    std::optional<TpmBytes> sent;  // none: the TPM is not touched
    std::vector<uint8_t> stored;   // TPMOperandOut after success
  };
  const std::vector<Case> cases = {
      {"IPBLength 8, paramSize 0", InputBlock(8, 64, empty), kInvalidParameter, std::nullopt, {}},
      {"IPBLength 0", InputBlock(0, 64, kContinueSelfTest), kInvalidParameter, std::nullopt, {}},
      {"10-byte command, IPBLength 18", InputBlock(18, 64, kContinueSelfTest), kSuccess, kContinueSelfTest, ok},
      {"10-byte command, IPBLength 19", InputBlock(19, 64, with_extra), kInvalidParameter, std::nullopt, {}},
      {"paramSize 11, IPBLength 18", InputBlock(18, 64, eleven), kInvalidParameter, std::nullopt, {}},
      {"paramSize 0x0001000A, IPBLength 18", InputBlock(18, 64, high_half), kTimeout, high_half, {}},
      {"a command of 1024 bytes", InputBlock(longest, 64), kSuccess, longest, bad_param_size},
      {"a command of 1025 bytes", InputBlock(too_long, 64), kBufferTooSmall, std::nullopt, {}},
      {"OPBLength 4", InputBlock(kContinueSelfTest, 4), kInvalidParameter, std::nullopt, {}},
      {"OPBLength 0", InputBlock(kContinueSelfTest, 0), kInvalidParameter, std::nullopt, {}},
      {"OPBLength 5", InputBlock(kContinueSelfTest, 5), kSuccess, kContinueSelfTest, {0x00}},
  };
  PassThrough call;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call.Call(c.ipb).eax, c.eax);
    if (c.sent) {
      EXPECT_EQ(call.Sent(), *c.sent);
    } else {
      EXPECT_TRUE(call.TpmUntouched());
    }
    if (c.eax == kSuccess) {
      EXPECT_EQ(call.OpbLength(), 4 + c.stored.size());
      EXPECT_TRUE(call.ReservedKept());
      EXPECT_EQ(call.Out(c.stored.size()), c.stored);
    } else {
      EXPECT_EQ(call.memory.Bytes(kOpb, 4), kErrorHeader);
    }
    EXPECT_TRUE(call.UntouchedFrom(4 + c.stored.size()));
  }
}

// What is stored of a 30-byte response, by the size the IPB gives the OPB.
TEST(PassThroughToTpm, TheResponseIsCutToTheOutputBlock) {
  const TpmBytes response = sim::TpmResponseOfSize(30);
  struct Case {
    uint16_t opb_length;
    size_t stored;
  };
  const std::vector<Case> cases = {{100, 30}, {34, 30}, {33, 29}, {20, 16}, {13, 9}, {5, 1}};
  auto call = PassThrough::Scripted(response);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "OPBLength " << c.opb_length);
    ASSERT_EQ(call->Call(InputBlock(kContinueSelfTest, c.opb_length)).eax, kSuccess);
    EXPECT_EQ(call->OpbLength(), 4 + c.stored);
    EXPECT_EQ(call->Out(c.stored), TpmBytes(response.begin(), response.begin() + c.stored));
    EXPECT_TRUE(call->ReservedKept());
    EXPECT_TRUE(call->UntouchedFrom(4 + c.stored));
  }
  EXPECT_EQ(call->scripted->commands.size(), cases.size());
  EXPECT_EQ(call->scripted->commands.back(), kContinueSelfTest);
}

// Exchanges that fail: the TPM's status reaches EAX, and nothing of a
// response lands in the output block.
TEST(PassThroughToTpm, AFailedExchangeStoresNothing) {
  struct Case {
    const char *name;
    std::optional<TpmBytes> response;
    bool stops_offering;  // burstCount sticks at 0 behind the first 8 bytes
    uint32_t eax;
  };
  const std::vector<Case> cases = {
      {"no answer", std::nullopt, false, kTimeout},
      {"paramSize 1025", sim::TpmResponseOfSize(1025), false, kBufferTooSmall},
      {"paramSize 9", sim::TpmResponseOfSize(9), false, kDeviceError},
      {"the TPM stops offering bytes", sim::TpmResponseOfSize(30), true, kDeviceError},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::TcgBoardSetup setup;
    if (c.stops_offering) setup.tis.burst_limit = 8;
    auto call = PassThrough::Scripted(c.response, std::move(setup));
    if (c.stops_offering) call->board.tpm->faults.burst_zero = sim::BurstPhase::ResponseBody;
    EXPECT_EQ(call->Call(InputBlock(kContinueSelfTest, 100)).eax, c.eax);
    EXPECT_EQ(call->Sent(), kContinueSelfTest);
    EXPECT_EQ(call->memory.Bytes(kOpb, 4), kErrorHeader);
    EXPECT_TRUE(call->UntouchedFrom(4));
  }
}

// Blocks that reach into SMRAM. The page below SMRAM is mapped here, as RAM
// below TSEG is on a real board, so the blocks can start there.
TEST(PassThroughToTpm, BlocksReachingIntoSmramAreRefusedBeforeTheTpm) {
  constexpr uint64_t kBelowSmram = kSmramBase - sim::kPageSize;
  struct Case {
    const char *name;
    uint64_t ipb_at;
    uint64_t opb_at;
    uint16_t opb_length;
    bool header;  // the error header fits the OPB's 5 valid bytes
    TpmBytes command = Request(kOrdContinueSelfTest, TpmBytes(4, 0));
  };
  // Its lengths agree and its 17 bytes lie below SMRAM; its 10-byte command header does not.
  const TpmBytes nine_bytes = {0x00, 0xC1, 0, 0, 0, 9, 0, 0, 0};
  const std::vector<Case> cases = {
      {"OPB header in SMRAM", kIpb, kSmramBase - 4, 64, false},
      {"OPB valid for 5 bytes, not for OPBLength", kIpb, kSmramBase - 16, 17, true},
      {"IPB header in SMRAM", kSmramBase - 8, kOpb, 64, true},
      {"command header in SMRAM", kSmramBase - 12, kOpb, 64, true},
      {"IPB valid for 18 bytes, not for IPBLength", kSmramBase - 18, kOpb, 64, true},
      {"a 9-byte command whose header's last byte is SMRAM's first", kSmramBase - 17, kOpb, 64, true, nine_bytes},
  };
  PassThrough call;  // the board's reserved memory lies right below TSEG
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block = InputBlock(c.command, 64);
    block[4] = static_cast<uint8_t>(c.opb_length);
    block.resize(std::min<uint64_t>(block.size(), kSmramBase - c.ipb_at));  // what fits below SMRAM
    call.memory.Fill(kBelowSmram, sim::kPageSize, kSentinel);
    EXPECT_EQ(call.Call(block, c.ipb_at, c.opb_at).eax, kInvalidParameter);
    EXPECT_TRUE(call.TpmUntouched());
    if (c.header) {
      EXPECT_EQ(call.memory.Bytes(c.opb_at, 4), kErrorHeader);
    } else {
      EXPECT_EQ(call.memory.Bytes(c.opb_at, 2), std::vector<uint8_t>(2, kSentinel));
    }
    if (c.opb_at == kOpb) EXPECT_TRUE(call.UntouchedFrom(4));
  }
}

// Another processor rewrites the IPB's lengths, its command and the OPB while
// the TPM works: the driver keeps to what it read and validated.
TEST(PassThroughToTpm, ACallerChangingTheBlocksMidwayCannotWidenThem) {
  const TpmBytes response = sim::TpmResponseOfSize(30);
  auto call = PassThrough::Scripted(response);
  const std::vector<uint8_t> ipb = InputBlock(kContinueSelfTest, 20);
  bool changed = false;
  call->board.machine.bus.on_access = [&](const sim::Access &access) {
    if (changed || access.space != sim::Space::Mmio || access.address < kTisBase) return;
    changed = true;
    std::vector<uint8_t> wider = InputBlock(0x0400, 0x0400, Request(kOrdContinueSelfTest, TpmBytes(0x3F6, 0x77)));
    call->memory.Write(kIpb, wider.data(), wider.size());
    call->memory.Fill(kOpb, 4, 0xFF);  // OPBLength and Reserved
  };
  ASSERT_EQ(call->Call(ipb).eax, kSuccess);
  ASSERT_TRUE(changed);
  EXPECT_EQ(call->Sent(), kContinueSelfTest);
  EXPECT_EQ(call->scripted->commands, std::vector<TpmBytes>{kContinueSelfTest});
  EXPECT_EQ(call->OpbLength(), 20);
  EXPECT_EQ(call->Out(16), TpmBytes(response.begin(), response.begin() + 16));
  EXPECT_TRUE(call->UntouchedFrom(20));
}

// After the lock a caller's blocks must lie in memory the firmware keeps
// reserved; the same request from conventional memory is refused.
TEST(PassThroughToTpm, AfterTheLockBlocksLiveInReservedMemory) {
  PassThrough call({.locked = true});
  const std::vector<uint8_t> ipb = InputBlock(PcrRead(0), 64);
  constexpr uint64_t kReservedIpb = kCallerReservedBase;
  constexpr uint64_t kReservedOpb = kCallerReservedBase + 0x1000;
  call.memory.Fill(kReservedOpb, 64, kSentinel);
  ASSERT_EQ(call.Call(ipb, kReservedIpb, kReservedOpb).eax, kSuccess);
  EXPECT_EQ(call.OpbLength(kReservedOpb), 34);
  const test::Digest pcr0 = call.board.ReadPcr(0);
  EXPECT_EQ(call.Out(30, kReservedOpb), DigestResponse(pcr0));
  EXPECT_EQ(call.memory.Bytes(kReservedOpb + 34, 30), std::vector<uint8_t>(30, kSentinel));

  EXPECT_EQ(call.Call(ipb, kIpb, kReservedOpb).eax, kInvalidParameter);
  EXPECT_TRUE(call.TpmUntouched());
  EXPECT_EQ(call.memory.Bytes(kReservedOpb, 4), kErrorHeader);
  EXPECT_EQ(call.Call(ipb, kReservedIpb, kOpb).eax, kInvalidParameter);
  EXPECT_TRUE(call.TpmUntouched());
  EXPECT_EQ(call.memory.Bytes(kOpb, 2), std::vector<uint8_t>(2, kSentinel)) << "no error header in a refused OPB";
  EXPECT_TRUE(call.ReservedKept());
  EXPECT_TRUE(call.UntouchedFrom(4));
}

}  // namespace
