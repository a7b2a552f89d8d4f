// The verdict of tcg-sim: the TPM's PCRs against the log replayed. A log that
// no longer replays to the TPM (an event logged without its extend) must be
// reported as a mismatch of exactly that PCR.
#include <gtest/gtest.h>

#include "tools/board/board_setup.h"
#include "tools/calls/legacy_calls.h"
#include "tools/log/log_decoder.h"
#include "tools/cli/report.h"

namespace tcgsim {
namespace {

TEST(Verify, AnEventLoggedWithoutItsExtendIsAMismatchOfItsPcr) {
  Board board{BoardOptions{}};
  Caller caller(board);
  ASSERT_EQ(caller.HashLogEvent(10, 0x0D, Sha1({'x'}), {'x'}).after.eax, 0u);

  uint64_t lasa = 0;
  const DecodedLog log = DecodeLog(caller.ReadLog(&lasa));
  const json verify = VerifyJson(caller, log);
  EXPECT_FALSE(verify["agree"].get<bool>());
  bool pcr10_seen = false;
  for (const json &pcr : verify["pcrs"]) {
    const bool is10 = pcr["pcr"].get<uint32_t>() == 10;
    pcr10_seen = pcr10_seen || is10;
    EXPECT_EQ(pcr["agree"].get<bool>(), !is10) << pcr.dump();
  }
  EXPECT_TRUE(pcr10_seen);
}

}  // namespace
}  // namespace tcgsim
