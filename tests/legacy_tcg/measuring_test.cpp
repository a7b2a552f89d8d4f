// The measuring functions, reached as a legacy caller reaches them:
// HashLogExtendEvent (AH 1), HashLogEvent (AH 4), HashAll (AH 5) and
// CompactHashLogExtendEvent (AH 7), with the process's libtpms TPM behind the
// TIS unless a case needs a TPM that misbehaves. The TPM is shared by every
// test of the process, so a test reads a PCR before it extends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "firmware/tcg_service_state.h"
#include "sim/board_layout.h"
#include "sim/smm_core.h"
#include "sim/tpm/scripted_engine.h"
#include "support/bytes.h"
#include "support/tcg_board.h"

namespace {

using sim::LegacyRegisters;
using sim::layout::kCallerReservedBase;
using sim::layout::kCallerScratchBase;
using sim::layout::kSmramBase;
using sim::layout::kSmramSize;
using test::Digest;
using test::Extended;
using test::Sha1Of;

constexpr uint8_t kHashLogExtendEvent = 1;
constexpr uint8_t kHashLogEvent = 4;
constexpr uint8_t kHashAll = 5;
constexpr uint8_t kCompact = 7;

constexpr uint32_t kSuccess = 0x00000000;
constexpr uint32_t kInvalidParameter = 0x00190001;
constexpr uint32_t kUnsupported = 0x00000003;
constexpr uint32_t kDeviceError = 0x00040001;
constexpr uint32_t kOutOfResources = 0x00000002;
constexpr uint32_t kTimeout = 0x00130001;

constexpr uint32_t kEventType = 0x0D;
constexpr uint32_t kTpmAlgSha = 4;
constexpr uint8_t kSentinel = 0xA5;
constexpr uint32_t kUntouchedEdx = 0xD0D0D0D0;

// Memory right below SMRAM, where a caller's blocks may end at its first byte.
constexpr uint64_t kBelowSmramSize = 0x10000;
constexpr uint64_t kBelowSmramBase = kSmramBase - kBelowSmramSize;

std::vector<uint8_t> Pattern(size_t length, uint8_t seed = 0) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 9) + seed);
  return bytes;
}

Digest Filled(uint8_t byte) {
  Digest digest;
  digest.fill(byte);
  return digest;
}

Digest DigestOf(const std::vector<uint8_t> &bytes, size_t at) {
  Digest digest{};
  std::copy(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + 20), digest.begin());
  return digest;
}

// Where a test's caller keeps its blocks: low memory before the lock, the
// board's reserved caller memory after it.
struct Blocks {
  uint64_t ipb, opb, record, data;
};
constexpr Blocks kLowBlocks{kCallerScratchBase, kCallerScratchBase + 0x100, kCallerScratchBase + 0x200,
                            kCallerScratchBase + 0x1000};
constexpr Blocks kReservedBlocks{kCallerReservedBase, kCallerReservedBase + 0x100, kCallerReservedBase + 0x200,
                                 kCallerReservedBase + 0x1000};

// The input block of AH 1 and AH 4; Field16 is AH 1's Reserved and AH 4's LogEventType.
struct EventRequest {
  uint32_t hash_data_ptr, hash_data_len, pcr_index, field16, log_data_ptr, log_data_len;

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> bytes;
    test::PutLe32(bytes, 28);  // IPBLength 28, Reserved 0
    for (uint32_t field : {hash_data_ptr, hash_data_len, pcr_index, field16, log_data_ptr, log_data_len}) {
      test::PutLe32(bytes, field);
    }
    return bytes;
  }
};

class MeasuringTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(); }

  void Boot(test::TcgBoardSetup setup = {}) {
    board.reset();
    board = std::make_unique<test::TcgBoard>(std::move(setup));
    for (const Blocks &blocks : {kLowBlocks, kReservedBlocks}) machine().memory.Fill(blocks.ipb, 0x2000, kSentinel);
    pool_at_rest = pool().bytes_in_use();
  }

  sim::Machine &machine() { return board->machine; }
  sim::Pool &pool() { return machine().smm().smram_pool(); }
  void Put(uint64_t address, const std::vector<uint8_t> &bytes) { board->caller->WriteBlock(address, bytes); }
  std::vector<uint8_t> Get(uint64_t address, uint64_t length) { return board->caller->ReadBlock(address, length); }

  // One SMI; no call may leave SMRAM pool in use.
  LegacyRegisters Call(uint8_t function, LegacyRegisters in) {
    const LegacyRegisters out = board->caller->CallFunction(function, in);
    EXPECT_EQ(pool().bytes_in_use(), pool_at_rest) << "SMRAM pool left in use by AH " << int{function};
    return out;
  }

  // AH 1 or AH 4 with a record and data at the given blocks.
  LegacyRegisters CallEvent(uint8_t function, const Blocks &at, const EventRequest &request) {
    Put(at.ipb, request.Bytes());
    return Call(function, {.esi = static_cast<uint32_t>(at.opb), .edi = static_cast<uint32_t>(at.ipb)});
  }
  LegacyRegisters CallHashAll(const Blocks &at, uint32_t data, uint32_t length, uint32_t algorithm = kTpmAlgSha) {
    std::vector<uint8_t> ipb;
    for (uint32_t field : {16u, data, length, algorithm}) test::PutLe32(ipb, field);
    Put(at.ipb, ipb);
    return Call(kHashAll, {.esi = static_cast<uint32_t>(at.opb), .edi = static_cast<uint32_t>(at.ipb)});
  }
  LegacyRegisters CallCompact(uint32_t data, uint32_t length, uint32_t pcr, uint32_t informative = 0x102) {
    return Call(kCompact, {.ebx = 0x5EED5EED, .ecx = length, .edx = pcr, .esi = informative, .edi = data});
  }

  // A request for a record of `event_data` bytes at `at.record`, measuring `data` at `at.data`.
  EventRequest Measure(const Blocks &at, uint32_t pcr, const std::vector<uint8_t> &data,
                       const std::vector<uint8_t> &event_data = {1, 2, 3, 4}, uint32_t field16 = kEventType) {
    Put(at.data, data);
    Put(at.record, test::EventRecord(pcr, kEventType, 0xEE, event_data));
    return {static_cast<uint32_t>(at.data), static_cast<uint32_t>(data.size()), pcr, field16,
            static_cast<uint32_t>(at.record), static_cast<uint32_t>(32 + event_data.size())};
  }

  std::vector<sim::LogEvent> Logged() { return board->log.Events(); }
  std::vector<uint8_t> ErrorHeaderThenSentinel(size_t opb_size) {
    std::vector<uint8_t> bytes(opb_size, kSentinel);
    bytes[0] = 4, bytes[1] = 0, bytes[2] = 0, bytes[3] = 0;
    return bytes;
  }

  std::unique_ptr<test::TcgBoard> board;
  uint64_t pool_at_rest = 0;
};

// ---------------------------------------------------------------- successes

TEST_F(MeasuringTest, HashLogExtendEventExtendsLogsAndReturnsTheDigest) {
  constexpr uint32_t kPcr = 10;
  const std::vector<uint8_t> data = Pattern(100);
  const EventRequest request = Measure(kLowBlocks, kPcr, data, {9, 8, 7}, /*Reserved, not examined*/ 0xFFFFFFFF);
  Put(kLowBlocks.opb + 2, {0x12, 0x34});  // the caller's Reserved bytes
  const Digest before = board->ReadPcr(kPcr);

  const LegacyRegisters out = CallEvent(kHashLogExtendEvent, kLowBlocks, request);

  ASSERT_EQ(out.eax, kSuccess);
  const Digest digest = Sha1Of(data);
  EXPECT_EQ(board->ReadPcr(kPcr), Extended(before, digest));
  std::vector<uint8_t> record = test::EventRecord(kPcr, kEventType, 0, {9, 8, 7});
  std::copy(digest.begin(), digest.end(), record.begin() + 8);
  EXPECT_EQ(Get(kLowBlocks.record, record.size()), record) << "the caller's record carries the new digest";
  EXPECT_EQ(Get(TcgServiceState.TcpaTable.Lasa, record.size()), record) << "the log holds the caller's record";
  ASSERT_EQ(Logged().size(), 1u);

  std::vector<uint8_t> opb = {28, 0, 0x12, 0x34, 0, 0, 0, 0};
  opb.insert(opb.end(), digest.begin(), digest.end());
  opb.push_back(kSentinel);
  EXPECT_EQ(Get(kLowBlocks.opb, 29), opb) << "OPBLength 28, Reserved kept, EventNumber 0, HashValue";
}

TEST_F(MeasuringTest, HashLogEventLogsWithoutTouchingThePcr) {
  constexpr uint32_t kPcr = 11;
  const std::vector<uint8_t> data = Pattern(40);
  const Digest before = board->ReadPcr(kPcr);
  const LegacyRegisters out = CallEvent(kHashLogEvent, kLowBlocks, Measure(kLowBlocks, kPcr, data));
  ASSERT_EQ(out.eax, kSuccess);
  EXPECT_EQ(board->ReadPcr(kPcr), before);
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_EQ(Logged()[0].digest, Sha1Of(data));
  EXPECT_EQ(Logged()[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(DigestOf(Get(kLowBlocks.record, 28), 8), Sha1Of(data));
  EXPECT_EQ(Get(kLowBlocks.opb, 9), (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0, kSentinel}));
}

TEST_F(MeasuringTest, HashLogEventTakesPcrIndexAllOnes) {
  const EventRequest request = Measure(kLowBlocks, 0xFFFFFFFF, {}, {});
  EXPECT_EQ(CallEvent(kHashLogEvent, kLowBlocks, request).eax, kSuccess);
  EXPECT_EQ(TcgServiceState.LogBytesUsed, 32u);
  EXPECT_EQ(Get(TcgServiceState.TcpaTable.Lasa, 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(MeasuringTest, CompactBuildsItsOwnRecordAndReportsEdxOne) {
  constexpr uint32_t kPcr = 8;
  const std::vector<uint8_t> data = Pattern(77);
  Put(kLowBlocks.data, data);
  Digest expected_pcr = board->ReadPcr(kPcr);
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    const LegacyRegisters out = CallCompact(static_cast<uint32_t>(kLowBlocks.data), 77, kPcr, 0x102);
    ASSERT_EQ(out.eax, kSuccess);
    EXPECT_EQ(out.edx, 1u) << "1 after every success, not a count";
    EXPECT_EQ(out.ebx, 0x5EED5EEDu);
    expected_pcr = Extended(expected_pcr, Sha1Of(data));
  }
  EXPECT_EQ(board->ReadPcr(kPcr), expected_pcr);
  const auto events = Logged();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].address - events[0].address, 36u);
  EXPECT_EQ(events[1].pcr_index, kPcr);
  EXPECT_EQ(events[1].event_type, 11u);
  EXPECT_EQ(events[1].digest, Sha1Of(data));
  EXPECT_EQ(events[1].data, (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x00}));
}

// The record of a Compact call with ECX 0 carries the digest of empty input,
// never what its fresh SMRAM pool block held.
TEST_F(MeasuringTest, CompactWithoutDataMeasuresTheDigestOfEmptyInput) {
  constexpr uint32_t kPcr = 9;
  const Digest before = board->ReadPcr(kPcr);
  ASSERT_EQ(CallCompact(0x12345678, 0, kPcr).eax, kSuccess);
  const Digest empty = Sha1Of({});
  ASSERT_EQ(Logged().size(), 1u);
  EXPECT_EQ(Logged()[0].digest, empty);
  EXPECT_EQ(board->ReadPcr(kPcr), Extended(before, empty));
}

// Legacy callers have met firmware that failed on lengths ending on a 512-byte
// boundary; every length hashes in every function.
TEST_F(MeasuringTest, EveryLengthHashesCorrectly) {
  constexpr uint64_t kBigData = 0x00400000;  // conventional RAM, below the boot-services pool
  for (size_t length : {size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{3} << 20}) {
    SCOPED_TRACE(length);
    Boot();
    const std::vector<uint8_t> data = Pattern(length, static_cast<uint8_t>(length));
    const Digest digest = Sha1Of(data);
    Blocks at = kLowBlocks;
    at.data = kBigData;

    EventRequest request = Measure(at, 12, data);
    const Digest before = board->ReadPcr(12);
    ASSERT_EQ(CallEvent(kHashLogExtendEvent, at, request).eax, kSuccess);
    EXPECT_EQ(DigestOf(Get(at.opb, 28), 8), digest);
    EXPECT_EQ(board->ReadPcr(12), Extended(before, digest));

    request = Measure(at, 12, data);
    ASSERT_EQ(CallEvent(kHashLogEvent, at, request).eax, kSuccess);
    EXPECT_EQ(DigestOf(Get(at.record, 28), 8), digest);

    ASSERT_EQ(CallHashAll(at, static_cast<uint32_t>(at.data), static_cast<uint32_t>(length)).eax, kSuccess);
    EXPECT_EQ(DigestOf(Get(at.opb, 20), 0), digest);

    ASSERT_EQ(CallCompact(static_cast<uint32_t>(at.data), static_cast<uint32_t>(length), 12).eax, kSuccess);
    const auto events = Logged();
    ASSERT_EQ(events.size(), 3u);
    for (const auto &event : events) EXPECT_EQ(event.digest, digest);
  }
}

// HashDataLen 0 keeps the caller's digest (AH 1 and 4, the data pointer not
// even validated); a null pointer with a length is empty input for AH 1, 5 and
// 7, while AH 4 keeps the caller's digest when either field is 0.
TEST_F(MeasuringTest, ZeroLengthAndNullPointer) {
  const Digest callers = Filled(0xEE);
  const Digest empty = Sha1Of({});
  const uint32_t in_smram = static_cast<uint32_t>(kSmramBase + 0x100);
  struct Case {
    const char *name;
    uint32_t data, length;
    Digest ah1, ah4;
  } cases[] = {
      {"length 0, pointer into SMRAM", in_smram, 0, callers, callers},
      {"null pointer with a length", 0, 64, empty, callers},
  };
  // A null pointer names no data: its range is not validated, so the lock,
  // which refuses page 0, changes nothing.
  for (bool locked : {false, true}) {
    const Blocks &at = locked ? kReservedBlocks : kLowBlocks;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (locked ? ", locked" : ""));
      Boot({.locked = locked});
      EventRequest request = Measure(at, 13, {});
      request.hash_data_ptr = c.data;
      request.hash_data_len = c.length;
      const Digest before = board->ReadPcr(13);
      ASSERT_EQ(CallEvent(kHashLogExtendEvent, at, request).eax, kSuccess);
      EXPECT_EQ(DigestOf(Get(at.opb, 28), 8), c.ah1);
      EXPECT_EQ(board->ReadPcr(13), Extended(before, c.ah1));

      Measure(at, 13, {});
      ASSERT_EQ(CallEvent(kHashLogEvent, at, request).eax, kSuccess);
      ASSERT_EQ(Logged().size(), 2u);
      EXPECT_EQ(Logged()[0].digest, c.ah1);
      EXPECT_EQ(Logged()[1].digest, c.ah4);
    }
  }
  Boot();
  ASSERT_EQ(CallHashAll(kLowBlocks, 0, 64).eax, kSuccess);
  EXPECT_EQ(DigestOf(Get(kLowBlocks.opb, 20), 0), empty);
  ASSERT_EQ(CallHashAll(kLowBlocks, static_cast<uint32_t>(kLowBlocks.data), 0).eax, kSuccess);
  EXPECT_EQ(DigestOf(Get(kLowBlocks.opb, 20), 0), empty);
  ASSERT_EQ(CallCompact(0, 64, 13).eax, kSuccess);
  EXPECT_EQ(Logged().back().digest, empty);
}

TEST_F(MeasuringTest, HashAllChecksItsAlgorithmAndMayStoreNowhere) {
  Put(kLowBlocks.data, Pattern(10));
  EXPECT_EQ(CallHashAll(kLowBlocks, static_cast<uint32_t>(kLowBlocks.data), 10, 1).eax, kUnsupported);
  EXPECT_EQ(Get(kLowBlocks.opb, 20), std::vector<uint8_t>(20, kSentinel)) << "nothing written at ESI";
  // A digest buffer whose last byte is SMRAM's first is refused.
  Blocks at = kLowBlocks;
  at.opb = kSmramBase - 19;
  machine().memory.Fill(at.opb, 19, kSentinel);
  EXPECT_EQ(CallHashAll(at, static_cast<uint32_t>(at.data), 10).eax, kInvalidParameter);
  EXPECT_EQ(Get(at.opb, 19), std::vector<uint8_t>(19, kSentinel));
  // The data range is validated even when it is empty, and before the algorithm.
  EXPECT_EQ(CallHashAll(kLowBlocks, static_cast<uint32_t>(kSmramBase + 0x100), 0).eax, kInvalidParameter);
  EXPECT_EQ(CallHashAll(kLowBlocks, static_cast<uint32_t>(kSmramBase + 0x100), 10, 1).eax, kInvalidParameter);
  EXPECT_EQ(Get(kLowBlocks.opb, 20), std::vector<uint8_t>(20, kSentinel));
  // ESI 0 passes the test before the lock: the digest is stored nowhere.
  at.opb = 0;
  EXPECT_EQ(CallHashAll(at, static_cast<uint32_t>(at.data), 10).eax, kSuccess);
  EXPECT_TRUE(Logged().empty());
}

// ------------------------------------------------------- refused before use

// Every length, PCR and range check of the two block functions: refused with
// the error header, nothing hashed, extended or logged.
TEST_F(MeasuringTest, BlockChecksRefuseBeforeAnythingHappens) {
  constexpr uint32_t kPcr = 14;
  const uint32_t smram = static_cast<uint32_t>(kSmramBase);
  // What a case changes of a valid call.
  struct Target {
    EventRequest request;
    uint64_t ipb, opb, record;
    uint64_t opb_size;
  };
  struct Case {
    const char *name;
    std::function<void(Target &)> change;
    bool header_written = true;
  } cases[] = {
      {"OPB inside SMRAM", [&](Target &c) { c.opb = smram + 0x100; }, false},
      {"OPB's last byte is SMRAM's first", [&](Target &c) { c.opb = smram - (c.opb_size - 1); }},
      {"IPB inside SMRAM", [&](Target &c) { c.ipb = smram + 0x200; }},
      {"IPB's last byte is SMRAM's first", [&](Target &c) { c.ipb = smram - 27; }},
      {"event header inside SMRAM", [&](Target &c) { c.request.log_data_ptr = smram + 0x40; }},
      {"event header reaching SMRAM", [&](Target &c) { c.request.log_data_ptr = smram - 31; }},
      {"whole event reaching SMRAM",
       [&](Target &c) {
         c.record = c.request.log_data_ptr = smram - 35;
         const auto record = test::EventRecord(kPcr, kEventType, 0xEE, {1, 2, 3, 4});
         Put(c.record, {record.begin(), record.begin() + 32});  // its data would be SMRAM's first bytes
       }},
      {"LogDataLen 31", [&](Target &c) { c.request.log_data_len = 31; }},
      {"LogDataLen one short", [&](Target &c) { c.request.log_data_len -= 1; }},
      {"LogDataLen one long", [&](Target &c) { c.request.log_data_len += 1; }},
      {"EventSize all ones",
       [&](Target &c) {
         Put(c.record + 28, {0xFF, 0xFF, 0xFF, 0xFF});
         c.request.log_data_len = 0xFFFFFFFF;
       }},
      {"EventSize all ones, LogDataLen its 32-bit sum",
       [&](Target &c) {
         Put(c.record + 28, {0xFF, 0xFF, 0xFF, 0xFF});
         c.request.log_data_len = 31;
       }},
      {"PCR of the block differs", [&](Target &c) { c.request.pcr_index = kPcr + 1; }},
  };
  for (uint8_t function : {kHashLogExtendEvent, kHashLogEvent}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "AH " << int{function} << ": " << c.name);
      Boot();
      Target call{Measure(kLowBlocks, kPcr, Pattern(50)), kLowBlocks.ipb, kLowBlocks.opb, kLowBlocks.record,
                  function == kHashLogExtendEvent ? 28u : 8u};
      c.change(call);
      if (call.ipb + 28 <= kSmramBase) Put(call.ipb, call.request.Bytes());
      // The bytes of a block that lie outside SMRAM.
      const auto outside = [](uint64_t at, uint64_t length) { return std::min(length, kSmramBase - at); };
      if (call.opb < kSmramBase) machine().memory.Fill(call.opb, outside(call.opb, call.opb_size), kSentinel);
      const auto record = Get(call.record, outside(call.record, 36));
      const Digest before = board->ReadPcr(kPcr);

      const LegacyRegisters out =
          Call(function, {.esi = static_cast<uint32_t>(call.opb), .edi = static_cast<uint32_t>(call.ipb)});

      EXPECT_EQ(out.eax, kInvalidParameter);
      if (c.header_written) EXPECT_EQ(Get(call.opb, 4), (std::vector<uint8_t>{4, 0, 0, 0}));
      EXPECT_EQ(Get(call.record, record.size()), record) << "not hashed";
      EXPECT_EQ(board->ReadPcr(kPcr), before);
      EXPECT_TRUE(Logged().empty());
    }
  }
}

TEST_F(MeasuringTest, HashLogEventComparesTheEventType) {
  for (uint32_t type : {kEventType - 1, kEventType + 1}) {
    SCOPED_TRACE(type);
    Boot();
    const EventRequest request = Measure(kLowBlocks, 15, Pattern(8), {1, 2, 3, 4}, type);
    EXPECT_EQ(CallEvent(kHashLogEvent, kLowBlocks, request).eax, kInvalidParameter);
    EXPECT_EQ(Get(kLowBlocks.opb, 8), ErrorHeaderThenSentinel(8));
    EXPECT_EQ(DigestOf(Get(kLowBlocks.record, 28), 8), Filled(0xEE)) << "not hashed";
    EXPECT_TRUE(Logged().empty());
  }
}

// A handler that cannot read one of its input registers fails before it
// touches caller memory; Compact's record, taken before EDX is read, goes back.
TEST_F(MeasuringTest, AnUnreadableInputRegisterFailsTheCall) {
  struct Case {
    uint8_t function;
    EFI_SMM_SAVE_STATE_REGISTER unreadable;
  } cases[] = {
      {kHashLogExtendEvent, EFI_SMM_SAVE_STATE_REGISTER_RDI}, {kHashLogExtendEvent, EFI_SMM_SAVE_STATE_REGISTER_RSI},
      {kHashLogEvent, EFI_SMM_SAVE_STATE_REGISTER_RDI},       {kHashAll, EFI_SMM_SAVE_STATE_REGISTER_RSI},
      {kCompact, EFI_SMM_SAVE_STATE_REGISTER_RCX},            {kCompact, EFI_SMM_SAVE_STATE_REGISTER_RDX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "AH " << int{c.function} << ", register "
                                    << static_cast<unsigned>(c.unreadable));
    Boot();
    const EventRequest request = Measure(kLowBlocks, 2, Pattern(12));
    machine().memory.Fill(kLowBlocks.opb, 28, kSentinel);
    machine().smm().unreadable_registers = {c.unreadable};
    LegacyRegisters out;
    if (c.function == kCompact) {
      out = CallCompact(static_cast<uint32_t>(kLowBlocks.data), 12, 2);
    } else if (c.function == kHashAll) {
      out = CallHashAll(kLowBlocks, static_cast<uint32_t>(kLowBlocks.data), 12);
    } else {
      out = CallEvent(c.function, kLowBlocks, request);
    }
    EXPECT_EQ(out.eax, kInvalidParameter);
    const bool header =
        c.function != kCompact && c.function != kHashAll && c.unreadable != EFI_SMM_SAVE_STATE_REGISTER_RSI;
    EXPECT_EQ(Get(kLowBlocks.opb, 28), header ? ErrorHeaderThenSentinel(28) : std::vector<uint8_t>(28, kSentinel));
    EXPECT_EQ(Get(kLowBlocks.record, 36), test::EventRecord(2, kEventType, 0xEE, {1, 2, 3, 4}));
    EXPECT_TRUE(Logged().empty());
  }
}

// A data range touching SMRAM or passing the top of the address space is
// refused by every function before a byte of it is read (a read would fault:
// SMRAM and the top of a 32-bit address space are not mapped for the driver);
// one that ends right below SMRAM is measured.
TEST_F(MeasuringTest, DataRangesAtSmramAndTheTopOfTheAddressSpace) {
  const uint64_t smram = kSmramBase;
  struct Case {
    const char *name;
    uint64_t data, length;
    bool accepted;
  } cases[] = {
      {"ends right below SMRAM", smram - 0x100, 0x100, true},
      {"last byte is SMRAM's first", smram - 0xFF, 0x100, false},
      {"crosses SMRAM", smram - 0x10, kSmramSize + 0x20, false},
      {"starts inside SMRAM", smram + 0x2000, 0x10, false},
      {"passes MaxPhysicalAddress", 0xFFFFFF00, 0x101, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::TcgBoardSetup setup;
    setup.dispatcher.physical_address_bits = 32;
    Boot(std::move(setup));
    Put(kBelowSmramBase, Pattern(kBelowSmramSize));
    const uint32_t data = static_cast<uint32_t>(c.data);
    const uint32_t length = static_cast<uint32_t>(c.length);
    const uint32_t expected_eax = c.accepted ? kSuccess : kInvalidParameter;
    const Digest digest = c.accepted ? Sha1Of(Get(c.data, c.length)) : Digest{};

    for (uint8_t function : {kHashLogExtendEvent, kHashLogEvent}) {
      EventRequest request = Measure(kLowBlocks, 16, {});
      request.hash_data_ptr = data;
      request.hash_data_len = length;
      EXPECT_EQ(CallEvent(function, kLowBlocks, request).eax, expected_eax) << "AH " << int{function};
      if (c.accepted) EXPECT_EQ(DigestOf(Get(kLowBlocks.record, 28), 8), digest);
      if (!c.accepted) EXPECT_EQ(Get(kLowBlocks.opb, 4), (std::vector<uint8_t>{4, 0, 0, 0}));
    }
    machine().memory.Fill(kLowBlocks.opb, 20, kSentinel);
    EXPECT_EQ(CallHashAll(kLowBlocks, data, length).eax, expected_eax);
    EXPECT_EQ(DigestOf(Get(kLowBlocks.opb, 20), 0), c.accepted ? digest : Filled(kSentinel));
    const size_t allocations = pool().requested_sizes().size();
    const LegacyRegisters out = CallCompact(data, length, 16);
    EXPECT_EQ(out.eax, expected_eax);
    if (!c.accepted) {
      EXPECT_EQ(out.edx, 16u) << "EDX unchanged";
      EXPECT_EQ(pool().requested_sizes().size(), allocations) << "refused before anything is allocated";
    }
    EXPECT_EQ(Logged().size(), c.accepted ? 3u : 0u);
  }
}

// After the lock only memory the firmware keeps reserved is taken: a pre-OS
// caller's blocks there measure, the same blocks in conventional memory are
// refused (the OPB too, so it gets no error header).
TEST_F(MeasuringTest, AfterTheLockBlocksLiveInReservedMemory) {
  Boot({.locked = true});
  const std::vector<uint8_t> data = Pattern(600);
  const Digest before = board->ReadPcr(15);
  ASSERT_EQ(CallEvent(kHashLogExtendEvent, kReservedBlocks, Measure(kReservedBlocks, 15, data)).eax, kSuccess);
  EXPECT_EQ(board->ReadPcr(15), Extended(before, Sha1Of(data)));
  ASSERT_EQ(CallHashAll(kReservedBlocks, static_cast<uint32_t>(kReservedBlocks.data), 600).eax, kSuccess);
  EXPECT_EQ(DigestOf(Get(kReservedBlocks.opb, 20), 0), Sha1Of(data));
  ASSERT_EQ(CallCompact(static_cast<uint32_t>(kReservedBlocks.data), 600, 16).eax, kSuccess);

  EXPECT_EQ(CallEvent(kHashLogExtendEvent, kLowBlocks, Measure(kLowBlocks, 16, data)).eax, kInvalidParameter);
  EXPECT_EQ(Get(kLowBlocks.opb, 28), std::vector<uint8_t>(28, kSentinel));
  EXPECT_EQ(CallCompact(static_cast<uint32_t>(kLowBlocks.data), 600, 16).eax, kInvalidParameter);

  Blocks mixed = kReservedBlocks;
  mixed.data = kLowBlocks.data;
  machine().memory.Fill(mixed.opb, 28, kSentinel);
  EXPECT_EQ(CallEvent(kHashLogEvent, mixed, Measure(mixed, 16, data)).eax, kInvalidParameter);
  EXPECT_EQ(Get(mixed.opb, 8), ErrorHeaderThenSentinel(8));
  EXPECT_EQ(Logged().size(), 2u);
}

// ------------------------------------------------------ what the TPM does

// A measuring call returns whatever the TPM does, with the return code of its
// status; nothing is logged, and the caller's record keeps the digest already
// computed.
TEST_F(MeasuringTest, EveryTpmFailureComesBackAsItsReturnCode) {
  struct Case {
    const char *name;
    std::function<void(test::TcgBoardSetup &)> setup;
    std::function<void(test::TcgBoard &)> after;
    uint32_t eax;
    uint32_t pcr = 5;
  } cases[] = {
      {"refuses the extend",
       [](auto &s) { s.engine = std::make_unique<sim::ScriptedEngine>(sim::TpmResponseOfSize(10, 0x02)); },
       nullptr, kDeviceError},
      {"answers a paramSize below 10",
       [](auto &s) { s.engine = std::make_unique<sim::ScriptedEngine>(sim::TpmResponseOfSize(6)); }, nullptr,
       kDeviceError},
      {"never answers", [](auto &s) { s.engine = std::make_unique<sim::ScriptedEngine>(); }, nullptr, kTimeout},
      {"absent, the page reads all ones", nullptr,
       [](auto &b) { b.tpm->faults.block = sim::RegisterBlockFault::AllOnes; }, kTimeout},
      {"absent, the page reads all zeros", nullptr,
       [](auto &b) { b.tpm->faults.block = sim::RegisterBlockFault::AllZeros; }, kTimeout},
      {"libtpms refuses PCR 24", nullptr, nullptr, kDeviceError, 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::TcgBoardSetup setup;
    if (c.setup) c.setup(setup);
    Boot(std::move(setup));
    if (c.after) c.after(*board);
    const std::vector<uint8_t> data = Pattern(30);
    const uint32_t pcr = c.pcr;

    const LegacyRegisters out = CallEvent(kHashLogExtendEvent, kLowBlocks, Measure(kLowBlocks, pcr, data));
    EXPECT_EQ(out.eax, c.eax);
    EXPECT_EQ(Get(kLowBlocks.opb, 28), ErrorHeaderThenSentinel(28));
    EXPECT_EQ(DigestOf(Get(kLowBlocks.record, 28), 8), Sha1Of(data)) << "hashed before the TPM was asked";

    Put(kLowBlocks.data, data);
    const LegacyRegisters compact = CallCompact(static_cast<uint32_t>(kLowBlocks.data), 30, pcr);
    EXPECT_EQ(compact.eax, c.eax);
    EXPECT_EQ(compact.edx, pcr) << "EDX unchanged";
    EXPECT_TRUE(Logged().empty());
    EXPECT_EQ(TcgServiceState.LogBytesUsed, 0u);
  }
}

TEST_F(MeasuringTest, ATpmMarkedDeactivatedMeasuresNothing) {
  test::TcgBoardSetup setup;
  setup.dispatcher.capability.TPMDeactivatedFlag = 1;
  Boot(std::move(setup));
  constexpr uint32_t kPcr = 3;
  const std::vector<uint8_t> data = Pattern(20);
  const Digest before = board->ReadPcr(kPcr);

  EXPECT_EQ(CallEvent(kHashLogExtendEvent, kLowBlocks, Measure(kLowBlocks, kPcr, data)).eax, kDeviceError);
  EXPECT_EQ(Get(kLowBlocks.opb, 28), ErrorHeaderThenSentinel(28));
  EXPECT_EQ(Get(kLowBlocks.record, 36), test::EventRecord(kPcr, kEventType, 0xEE, {1, 2, 3, 4})) << "not hashed";

  // HashLogEvent asks only after hashing: the caller's digest is replaced.
  EXPECT_EQ(CallEvent(kHashLogEvent, kLowBlocks, Measure(kLowBlocks, kPcr, data)).eax, kDeviceError);
  EXPECT_EQ(Get(kLowBlocks.opb, 8), ErrorHeaderThenSentinel(8));
  EXPECT_EQ(DigestOf(Get(kLowBlocks.record, 28), 8), Sha1Of(data));

  const LegacyRegisters compact = CallCompact(static_cast<uint32_t>(kLowBlocks.data), 20, kPcr);
  EXPECT_EQ(compact.eax, kDeviceError);
  EXPECT_EQ(compact.edx, kPcr) << "EDX unchanged";
  EXPECT_EQ(board->ReadPcr(kPcr), before);
  EXPECT_TRUE(Logged().empty());

  EXPECT_EQ(CallHashAll(kLowBlocks, static_cast<uint32_t>(kLowBlocks.data), 20).eax, kSuccess) << "no TPM involved";
  EXPECT_EQ(DigestOf(Get(kLowBlocks.opb, 20), 0), Sha1Of(data));
}

// ---------------------------------------------------------- log and pool

// The log area is the boot's record: a caller may hand over an event record
// lying in it, to be read, but not have the driver write the record's Digest
// there. A call that would is refused before anything is hashed or extended.
TEST_F(MeasuringTest, AnEventRecordInTheLogAreaIsReadButGetsNoDigest) {
  constexpr uint32_t kPcr = 12;
  Blocks at = kLowBlocks;
  at.record = TcgServiceState.TcpaTable.Lasa + 0x8000;  // in the area's free space
  struct Case {
    const char *name;
    uint8_t function;
    uint32_t data_ptr, data_len;
    bool refused;
  };
  const uint32_t data = static_cast<uint32_t>(at.data);
  const Case cases[] = {
      {"HashLogExtendEvent with data", kHashLogExtendEvent, data, 16, true},
      {"HashLogExtendEvent with a length and no data", kHashLogExtendEvent, 0, 16, true},
      {"HashLogExtendEvent, the record's own digest", kHashLogExtendEvent, data, 0, false},
      {"HashLogEvent with data", kHashLogEvent, data, 16, true},
      {"HashLogEvent with a length and no data: nothing hashed", kHashLogEvent, 0, 16, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot();
    EventRequest request = Measure(at, kPcr, Pattern(16));
    request.hash_data_ptr = c.data_ptr;
    request.hash_data_len = c.data_len;
    const std::vector<uint8_t> record = Get(at.record, 36);
    const Digest before = board->ReadPcr(kPcr);
    const LegacyRegisters out = CallEvent(c.function, at, request);
    EXPECT_EQ(Get(at.record, 36), record) << "the record in the log area is as the caller left it";
    if (c.refused) {
      EXPECT_EQ(out.eax, kInvalidParameter);
      EXPECT_TRUE(Logged().empty());
      EXPECT_EQ(board->ReadPcr(kPcr), before);
    } else {
      EXPECT_EQ(out.eax, kSuccess);
      ASSERT_EQ(Logged().size(), 1u);
      EXPECT_EQ(Logged()[0].digest, Filled(0xEE)) << "the caller's own digest";
    }
  }
  // A record right below the area: its Digest field alone decides. Ending at
  // LASA it is filled; one byte later its last digest byte would land on the
  // first record's PCRIndex, and the call is refused. The rest of the record
  // lies in the area either way and is only read.
  const uint64_t lasa = TcgServiceState.TcpaTable.Lasa;
  for (uint8_t function : {kHashLogExtendEvent, kHashLogEvent}) {
    for (const uint64_t record : {lasa - 28, lasa - 27}) {
      SCOPED_TRACE(testing::Message() << "AH " << int{function} << ", record at LASA - " << lasa - record);
      Boot();
      at.record = record;
      const std::vector<uint8_t> data = Pattern(16);
      const EventRequest request = Measure(at, kPcr, data);
      const std::vector<uint8_t> before = Get(record, 36);
      const LegacyRegisters out = CallEvent(function, at, request);
      const bool filled = record + 28 == lasa;
      EXPECT_EQ(out.eax, filled ? kSuccess : kInvalidParameter);
      if (filled) {
        EXPECT_EQ(DigestOf(Get(record, 36), 8), Sha1Of(data));
        ASSERT_EQ(Logged().size(), 1u);
        EXPECT_EQ(Logged()[0].digest, Sha1Of(data));
      } else {
        EXPECT_EQ(Get(record, 36), before) << "the record and the log as the caller left them";
        EXPECT_TRUE(Logged().empty());
      }
    }
  }
}

// A full log is found out after the extend: the PCR moves, nothing is logged.
// An event that ends exactly at the end of the area fits.
TEST_F(MeasuringTest, AFullLogAfterTheExtend) {
  constexpr uint32_t kPcr = 4;
  const uint64_t area = board->log.size();
  for (uint64_t room : {35u, 36u}) {
    SCOPED_TRACE(room);
    for (uint8_t function : {kHashLogExtendEvent, kHashLogEvent, kCompact}) {
      SCOPED_TRACE(int{function});
      Boot();
      board->log.Append(0, 1, {}, std::vector<uint8_t>(area - 32 - room, 0));
      const uint64_t used = board->log.BytesUsed();
      const std::vector<uint8_t> data = Pattern(10);
      const EventRequest request = Measure(kLowBlocks, kPcr, data);
      const Digest before = board->ReadPcr(kPcr);
      const LegacyRegisters out = function == kCompact
                                      ? CallCompact(static_cast<uint32_t>(kLowBlocks.data), 10, kPcr)
                                      : CallEvent(function, kLowBlocks, request);
      const bool fits = room == 36;
      EXPECT_EQ(out.eax, fits ? kSuccess : kOutOfResources);
      EXPECT_EQ(board->log.BytesUsed(), fits ? area : used);
      EXPECT_EQ(TcgServiceState.LogBytesUsed, fits ? area : used);
      EXPECT_EQ(board->ReadPcr(kPcr), function == kHashLogEvent ? before : Extended(before, Sha1Of(data)));
      if (function != kCompact) EXPECT_EQ(DigestOf(Get(kLowBlocks.record, 28), 8), Sha1Of(data));
      if (function == kCompact) EXPECT_EQ(out.edx, fits ? 1u : kPcr);
      if (!fits && function == kHashLogExtendEvent) EXPECT_EQ(Get(kLowBlocks.opb, 28), ErrorHeaderThenSentinel(28));
    }
  }
}

// SMRAM pool exhausted at the SHA-1 context, or at Compact's record: the
// call fails with EFI_OUT_OF_RESOURCES, before the TPM is asked.
TEST_F(MeasuringTest, SmramPoolExhausted) {
  struct Case {
    const char *name;
    uint8_t function;
    uint64_t failing_allocation;  // 1: the call's first
  } cases[] = {
      {"AH 1, SHA-1 context", kHashLogExtendEvent, 1}, {"AH 4, SHA-1 context", kHashLogEvent, 1},
      {"AH 5, SHA-1 context", kHashAll, 1},            {"AH 7, its record", kCompact, 1},
      {"AH 7, SHA-1 context", kCompact, 2},
  };
  constexpr uint32_t kPcr = 6;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot();
    const std::vector<uint8_t> data = Pattern(33);
    const EventRequest request = Measure(kLowBlocks, kPcr, data);
    const Digest before = board->ReadPcr(kPcr);
    auto &fault = machine().smm().allocate_pool_fault;
    fault.FailOn(fault.calls + c.failing_allocation, EFI_OUT_OF_RESOURCES);

    LegacyRegisters out;
    if (c.function == kCompact) {
      out = CallCompact(static_cast<uint32_t>(kLowBlocks.data), 33, kPcr);
      EXPECT_EQ(out.edx, kPcr);
    } else if (c.function == kHashAll) {
      out = CallHashAll(kLowBlocks, static_cast<uint32_t>(kLowBlocks.data), 33);
      EXPECT_EQ(Get(kLowBlocks.opb, 20), std::vector<uint8_t>(20, kSentinel)) << "digest buffer untouched";
    } else {
      out = CallEvent(c.function, kLowBlocks, request);
      EXPECT_EQ(Get(kLowBlocks.opb, 8), ErrorHeaderThenSentinel(8));
      EXPECT_EQ(Get(kLowBlocks.record, 36), test::EventRecord(kPcr, kEventType, 0xEE, {1, 2, 3, 4}));
    }
    EXPECT_EQ(out.eax, kOutOfResources);
    EXPECT_EQ(fault.calls, fault.fail_on_call) << "no allocation after the failing one";
    EXPECT_EQ(board->ReadPcr(kPcr), before);
    EXPECT_TRUE(Logged().empty());
  }
}

// --------------------------------------------- the record checked is the record used

// A second processor rewrites the caller's record while the driver talks to
// the TPM: a larger EventSize (the record sits right below SMRAM, so the
// bytes behind it are SMRAM's), another PCR, type and digest. The log gets
// the record as it was checked and measured.
TEST_F(MeasuringTest, ARecordChangedDuringTheTpmExchangeIsLoggedAsChecked) {
  constexpr uint32_t kPcr = 13;
  Blocks at = kLowBlocks;
  at.record = kSmramBase - 36;
  const std::vector<uint8_t> data = Pattern(64);
  const EventRequest request = Measure(at, kPcr, data, {0xC1, 0xC2, 0xC3, 0xC4});
  const Digest before = board->ReadPcr(kPcr);
  const Digest other_before = board->ReadPcr(kPcr - 1);

  bool rewritten = false;
  machine().bus.on_access = [&](const sim::Access &access) {
    if (rewritten || access.space != sim::Space::Mmio) return;
    rewritten = true;
    machine().memory.Write(at.record, test::EventRecord(kPcr - 1, 0x99, 0x77, {}).data(), 28);
    machine().memory.Write32(at.record + 28, 0x1000);
  };
  const LegacyRegisters out = CallEvent(kHashLogExtendEvent, at, request);
  machine().bus.on_access = nullptr;
  ASSERT_TRUE(rewritten);

  ASSERT_EQ(out.eax, kSuccess);
  const Digest digest = Sha1Of(data);
  EXPECT_EQ(board->ReadPcr(kPcr), Extended(before, digest));
  EXPECT_EQ(board->ReadPcr(kPcr - 1), other_before);
  const auto events = Logged();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pcr_index, kPcr);
  EXPECT_EQ(events[0].event_type, kEventType);
  EXPECT_EQ(events[0].digest, digest) << "the log replays to the PCR";
  EXPECT_EQ(events[0].data, (std::vector<uint8_t>{0xC1, 0xC2, 0xC3, 0xC4}));
  EXPECT_EQ(board->log.BytesUsed(), 36u);
  EXPECT_EQ(Get(TcgServiceState.TcpaTable.Lasa + 36, 64), std::vector<uint8_t>(64, 0xFF)) << "nothing more copied";
  EXPECT_EQ(DigestOf(Get(at.opb, 28), 8), digest);
}

// HashLogEvent talks to no device, so here the second processor is a thread
// that keeps rewriting the record just below SMRAM between a valid state and
// one with a larger EventSize and another PCR, while the SMIs run. Each call
// either refuses (it caught the record torn or changed) or logs the valid
// record; none copies a byte beyond the record it checked.
TEST_F(MeasuringTest, HashLogEventLogsTheRecordItCheckedWhileItIsRewritten) {
  constexpr uint32_t kPcr = 7;
  Blocks at = kLowBlocks;
  at.record = kSmramBase - 36;
  const EventRequest request = Measure(at, kPcr, Pattern(16), {0xC1, 0xC2, 0xC3, 0xC4});
  Put(at.ipb, request.Bytes());
  auto *pcr_field = reinterpret_cast<volatile uint32_t *>(at.record);
  auto *size_field = reinterpret_cast<volatile uint32_t *>(at.record + 28);
  std::atomic<bool> stop{false};
  std::thread second_processor([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      *size_field = 0x1000;
      *pcr_field = kPcr + 1;
      *pcr_field = kPcr;
      *size_field = 4;
    }
  });
  int logged = 0;
  for (int round = 0; round < 3000; ++round) {
    if (TcgServiceState.LogBytesUsed > 0x8000) board->log.Erase();
    const uint64_t used = board->log.BytesUsed();
    const LegacyRegisters out =
        board->caller->CallFunction(kHashLogEvent, {.esi = static_cast<uint32_t>(at.opb),
                                                    .edi = static_cast<uint32_t>(at.ipb)});
    if (out.eax == kInvalidParameter) continue;
    ASSERT_EQ(out.eax, kSuccess) << "round " << round;
    ++logged;
    const auto events = board->log.Events();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().pcr_index, kPcr) << "round " << round;
    ASSERT_EQ(events.back().data.size(), 4u) << "round " << round;
    ASSERT_EQ(board->log.BytesUsed(), used + 36) << "round " << round;
  }
  stop = true;
  second_processor.join();
  EXPECT_GT(logged, 0);
  EXPECT_EQ(pool().bytes_in_use(), pool_at_rest);
}

}  // namespace
