// The SHA-1 and the measurement of one event, called directly on a board with
// the process's libtpms TPM behind the TIS.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tcg_service_state.h"
#include "sim/smm_core.h"
#include "support/tcg_board.h"
#include "tcg_log/measure.h"
#include "tpm/tpm_test_board.h"

namespace {

using test::Digest;
using test::Sha1Of;

// Checks the hash helper and the extend-and-log step against sources outside the code under test:
// OpenSSL's own SHA-1, the bytes seen on the TPM's FIFO, a PCR read that bypasses the driver, and
// the SMRAM pool's counters. The booted board supplies the TPM, the log and the shared
// TcgServiceState that the measurement relies on. Counters and PCR values are sampled before a
// call and compared afterwards, as the boot and earlier calls have already moved them.
constexpr uint64_t kSha1ContextSize = 96;  // OpenSSL's SHA_CTX

class MeasureTest : public ::testing::Test {
 protected:
  sim::Pool &pool() { return board.machine.smm().smram_pool(); }

  test::TcgBoard board;
  const std::vector<uint8_t> data = {'m', 'e', 'a', 's', 'u', 'r', 'e', 'd'};
};

TEST_F(MeasureTest, Sha1HashDataTakesItsContextFromSmramPoolForOneCall) {
  const uint64_t in_use = pool().bytes_in_use();
  struct Case {
    const char *name;
    const void *data;
    uint64_t length;
    Digest expected;
  } cases[] = {
      {"data", data.data(), data.size(), Sha1Of(data)},
      {"length 0", data.data(), 0, Sha1Of({})},
      {"null data with a length", nullptr, 5, Sha1Of({})},
  };
  // Null data with length 5 must give the digest of an empty message, the same as length 0, so the
  // pointer is not followed. Each call makes one pool request and returns it before leaving,
  // whatever the input.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const size_t allocations = pool().requested_sizes().size();
    Digest digest{};
    ASSERT_EQ(Sha1HashData(c.data, c.length, digest.data()), EFI_SUCCESS);
    EXPECT_EQ(digest, c.expected);
    ASSERT_EQ(pool().requested_sizes().size(), allocations + 1);
    EXPECT_EQ(pool().requested_sizes().back(), kSha1ContextSize);
    EXPECT_EQ(pool().bytes_in_use(), in_use);
  }
  // A null digest pointer is accepted, and the context must still go back to the pool.
  EXPECT_EQ(Sha1HashData(data.data(), data.size(), nullptr), EFI_SUCCESS) << "stored nowhere";
  EXPECT_EQ(pool().bytes_in_use(), in_use);
  EXPECT_EQ(pool().invalid_frees(), 0u);
}

TEST_F(MeasureTest, Sha1HashDataWithoutAContextTouchesNothing) {
  auto &allocate = board.machine.smm().allocate_pool_fault;
  auto &release = board.machine.smm().free_pool_fault;
  // The fault is set by call number, so calls + 1 picks the next allocation, the one for the hash
  // context.
  allocate.FailOn(allocate.calls + 1, EFI_OUT_OF_RESOURCES);
  const uint64_t frees = release.calls;
  Digest untouched;
  // A fill of 0xA5 rather than zeros also reveals a digest that was merely cleared on the failure
  // path.
  untouched.fill(0xA5);
  Digest digest = untouched;
  EXPECT_EQ(Sha1HashData(data.data(), data.size(), digest.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(digest, untouched);
  EXPECT_EQ(release.calls, frees) << "nothing is freed";
}

// TPM_Extend goes out as the 34 bytes of the TPM 1.2 command; the digest
// computed lands in the header copy and, when asked, in the caller's record.
TEST_F(MeasureTest, TpmExtendAndLogSendsTheExtendAndAppends) {
  // Both rounds share one board, so PCR 7 and the log position carry over and are sampled anew
  // each time.
  for (bool hash : {false, true}) {
    SCOPED_TRACE(hash ? "hashing" : "the header's own digest");
    TCG_PCR_EVENT_HDR header{7, 0x0D, {}, 2};
    for (uint8_t i = 0; i < 20; ++i) header.Digest[i] = static_cast<uint8_t>(0x40 + i);
    const uint8_t event_data[2] = {0xE1, 0xE2};
    uint8_t record_digest[20] = {};
    const Digest before = board.ReadPcr(7);
    const uint64_t used = TcgServiceState.LogBytesUsed;
    // Drops the FIFO traffic of the boot and of the previous round, so that the comparison below
    // sees this command alone.
    board.machine.trace.Clear();

    // The length selects the mode: 0 extends with the digest already in the header, while a
    // nonzero length hashes the data and replaces it.
    ASSERT_EQ(TpmExtendAndLog(data.data(), hash ? data.size() : 0, &header, event_data, record_digest), EFI_SUCCESS);

    Digest measured;
    std::memcpy(measured.data(), header.Digest, 20);
    // Big-endian fields: tag 2, size 4, ordinal 4 and PCR index 4 bytes, then the 20-byte digest,
    // 34 (0x22) in all.
    std::vector<uint8_t> wire = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x07};
    wire.insert(wire.end(), measured.begin(), measured.end());
    EXPECT_EQ(test::FifoBytes(board.machine.trace, sim::Direction::Write), wire);
    // Holds if the TPM extended once with this digest; a second extend would give another value.
    EXPECT_EQ(board.ReadPcr(7), test::Extended(before, measured));
    if (hash) {
      EXPECT_EQ(measured, Sha1Of(data));
      EXPECT_EQ(std::memcmp(record_digest, header.Digest, 20), 0);
    } else {
      EXPECT_EQ(measured[0], 0x40) << "the header keeps its digest";
      EXPECT_EQ(record_digest[0], 0) << "the caller's record is not written";
    }
    // 32 header bytes plus 2 of event data.
    EXPECT_EQ(TcgServiceState.LogBytesUsed, used + 34);
    const auto events = board.log.Events();
    ASSERT_FALSE(events.empty());
    // The log must carry the digest that was extended, or replaying it would not reproduce the
    // PCR.
    EXPECT_EQ(events.back().digest, measured);
    EXPECT_EQ(events.back().data, (std::vector<uint8_t>{0xE1, 0xE2}));
  }
}

}  // namespace
