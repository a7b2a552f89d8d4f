// TpmCommand against a real TPM 1.2 (libtpms behind the simulated TIS): the
// formats the driver uses, byte for byte on the wire, and their effect. The
// TPM is shared by the whole process, so each test reads before it acts.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "sim/tpm/tpm_bring_up.h"
#include "tpm/tpm_command.h"
#include "tpm_test_board.h"

namespace {

using sim::Direction;
using test::kGetPermanentFlags;
using test::kTis;

constexpr UINT16 kTagRequest = 0x00C1;   // TPM_TAG_RQU_COMMAND
constexpr UINT16 kTagResponse = 0x00C4;  // TPM_TAG_RSP_COMMAND
constexpr UINT32 kOrdinalExtend = 0x14;
constexpr UINT32 kOrdinalPcrRead = 0x15;
constexpr UINT32 kOrdinalGetCapability = 0x65;
constexpr UINT32 kBadIndex = 0x02;     // TPM_BADINDEX
constexpr UINT32 kDeactivated = 0x06;  // TPM_DEACTIVATED
constexpr UINT32 kDisabled = 0x07;     // TPM_DISABLED

using Digest = std::array<uint8_t, 20>;

class LibtpmsCommandTest : public ::testing::Test {
 protected:
  // The TPM outlives each fixture, so every test starts by bringing it up with the default setup,
  // whatever state the previous test left behind.
  void SetUp() override { sim::BringUpTpm(board.tpm->engine()); }

  // TPM_PCRRead through the driver; returns the TPM's return code.
  UINT32 ReadPcr(UINT32 index, Digest &value) {
    // The size field counts the whole command: 10 header bytes plus the 4-byte PCR index give 14.
    const TpmHeaderRecord request = {kTagRequest, 14, kOrdinalPcrRead};
    TpmHeaderRecord response = {};
    // EFI_SUCCESS only says that the exchange worked; the TPM's own verdict is in returnCode. When
    // the TPM refuses, the response ends after its header and value keeps what the caller put
    // there.
    EXPECT_EQ(TpmCommand(kTis, "%h%d%/%h%r", &request, index, &response, value.data(), value.size()), EFI_SUCCESS);
    return response.returnCode;
  }

  test::TpmBoard board{test::TpmBoard::Libtpms{}};
};

TEST_F(LibtpmsCommandTest, ExtendGoesOutAsTheWorkedFormatAndExtendsThePcr) {
  // The percent signs are optional, so both spellings must put the same bytes on the wire.
  for (const char *format : {"%h%d%r%/%h%r", "hdr/hr"}) {
    SCOPED_TRACE(format);
    // PCR 7 holds whatever ran earlier in the process, and on the second pass the result of the
    // first, so the expected value is chained from a fresh read.
    Digest before{};
    ASSERT_EQ(ReadPcr(7, before), 0u);
    Digest digest;
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0x40 + i);

    // ReadPcr has already written a command to the FIFO; without this its bytes would come before
    // the extend's in the comparison.
    board.machine.trace.Clear();
    // 34 = 10 header bytes + 4 of index + 20 of digest.
    const TpmHeaderRecord request = {kTagRequest, 34, kOrdinalExtend};
    TpmHeaderRecord response = {};
    Digest out{};
    ASSERT_EQ(
        TpmCommand(kTis, format, &request, UINT32{7}, digest.data(), digest.size(), &response, out.data(), out.size()),
        EFI_SUCCESS);

    std::vector<uint8_t> wire = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x07};
    wire.insert(wire.end(), digest.begin(), digest.end());
    EXPECT_EQ(test::FifoBytes(board.machine.trace, Direction::Write), wire);
    EXPECT_EQ(test::FieldsOf(response), (test::Header{kTagResponse, 30, 0}));

    // An extend stores SHA-1 over the old value followed by the new digest, 40 bytes in that
    // order, and returns it.
    std::vector<uint8_t> chained(before.begin(), before.end());
    chained.insert(chained.end(), digest.begin(), digest.end());
    EXPECT_EQ(out, test::Sha1(chained));
    Digest after{};
    ASSERT_EQ(ReadPcr(7, after), 0u);
    EXPECT_EQ(after, out);
  }
}

TEST_F(LibtpmsCommandTest, ExtendOfPcr24ComesBackAsTheTpmsErrorInAHeaderOnlyResponse) {
  const TpmHeaderRecord request = {kTagRequest, 34, kOrdinalExtend};
  TpmHeaderRecord response = {};
  const Digest digest{};
  Digest out;
  // The fill shows whether the raw destination was written: with a 10-byte response nothing is
  // left for it.
  out.fill(0xA5);
  ASSERT_EQ(TpmCommand(kTis, "%h%d%r%/%h%r", &request, UINT32{24}, digest.data(), digest.size(), &response, out.data(),
                       out.size()),
            EFI_SUCCESS);
  EXPECT_EQ(test::FieldsOf(response), (test::Header{kTagResponse, 10, kBadIndex}));
  Digest untouched;
  untouched.fill(0xA5);
  EXPECT_EQ(out, untouched);
}

TEST_F(LibtpmsCommandTest, GetCapabilityReturnsThePermanentFlags) {
  // 22 = 10 header bytes + three 4-byte integers. The answer is 10 + 4 for the size + 22 flag
  // bytes = 36.
  const TpmHeaderRecord request = {kTagRequest, 22, kOrdinalGetCapability};
  TpmHeaderRecord response = {};
  UINT32 resp_size = 0;
  std::array<uint8_t, 22> flags;
  flags.fill(0xA5);
  ASSERT_EQ(
      TpmCommand(kTis, "%h%d%d%d%/%h%d%r", &request, 4, 4, 0x108, &response, &resp_size, flags.data(), flags.size()),
      EFI_SUCCESS);
  // The trace is not cleared first, so this also holds SetUp's bring-up to writing nothing through
  // the FIFO.
  EXPECT_EQ(test::FifoBytes(board.machine.trace, Direction::Write), kGetPermanentFlags);
  EXPECT_EQ(test::FieldsOf(response), (test::Header{kTagResponse, 36, 0}));
  EXPECT_EQ(resp_size, 22u);
  EXPECT_EQ(flags[0], 0x00);
  EXPECT_EQ(flags[1], 0x1F) << "TPM_PERMANENT_FLAGS' structure tag";
  EXPECT_EQ(flags[2], 0x00) << "disable";
  EXPECT_EQ(flags[4], 0x00) << "deactivated";
}

TEST_F(LibtpmsCommandTest, BringUpCanLeaveTheTpmDisabledOrDeactivated) {
  struct Case {
    const char *name;
    sim::TpmBootSetup setup;
    UINT32 pcr_read;
  };
  // Ends usable, for whatever runs next in this process.
  const Case cases[] = {
      {"disabled", {.enabled = false}, kDisabled},
      {"deactivated", {.activated = false}, kDeactivated},
      {"usable", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // This replaces the state SetUp established, on the same engine and without a new board.
    sim::BringUpTpm(board.tpm->engine(), c.setup);
    Digest value{};
    EXPECT_EQ(ReadPcr(0, value), c.pcr_read);
  }
}

}  // namespace
