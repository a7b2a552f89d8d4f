// TpmCommand against a scripted TPM: what goes on the wire, what comes back
// into the destinations, and which errors stop it before or after the TPM.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "tpm/tis.h"
#include "tpm/tpm_command.h"
#include "tpm_test_board.h"

namespace {

using sim::Direction;
using test::kTis;

// Destinations are filled with this before a call, so a byte the driver leaves alone can be told
// from one it writes as 0.
constexpr uint8_t kSentinel = 0xA5;

// Reads 4 bytes most significant first: 0A 0B 0C 0D gives 0x0A0B0C0D. The casts come before the
// shifts because a byte promoted to int could overflow when shifted by 24.
uint32_t Be32(const uint8_t *bytes) {
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

class TpmCommandTest : public ::testing::Test {
 protected:
  // Answers are ready at once, so tests don't spend simulated time waiting; the handshake test
  // sets its own execution time.
  TpmCommandTest() { board.tpm->config.execution_ns = 0; }

  // The answer stays in place for later commands until it is replaced, so one call can serve
  // several exchanges.
  void Answer(const std::vector<uint8_t> &response) { board.engine->response = response; }
  // This is the first command the engine received, not the latest. at() throws if none arrived, so
  // a test checks the call's status first.
  const std::vector<uint8_t> &Sent() const { return board.engine->commands.at(0); }
  bool TisUntouched() const { return test::TisAccesses(board.machine.trace).empty(); }

  test::TpmBoard board;
};

TEST_F(TpmCommandTest, CommandFieldsGoOutBigEndianAndTheCallersHeaderIsKept) {
  // 17 = 10 header bytes + 1 + 2 + 4 for the b, w and d fields.
  const TpmHeaderRecord request = {0x00C1, 17, 0x0000ABCD};
  Answer(sim::TpmResponseOfSize(10));
  // Integers contribute their low bits only.
  ASSERT_EQ(TpmCommand(kTis, "%h%b%w%d", &request, 0x1FF, 0x12345, UINT64{0x100000002}), EFI_SUCCESS);
  // 0x1FF is cut to FF, 0x12345 to 23 45 and 0x100000002 to 00 00 00 02, each sent high byte
  // first.
  EXPECT_EQ(Sent(), (std::vector<uint8_t>{0x00, 0xC1, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0xAB, 0xCD, 0xFF, 0x23, 0x45,
                                          0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(test::FifoBytes(board.machine.trace, Direction::Write), Sent());
  // The byte swapping must happen in the driver's buffer; a swap in place would leave the caller's
  // record reversed for its next use.
  EXPECT_EQ(test::FieldsOf(request), (test::Header{0x00C1, 17, 0xABCD}));
}

TEST_F(TpmCommandTest, ResponseFieldsComeBackInHostOrderUntilTheResponseEnds) {
  struct Case {
    const char *name;
    uint32_t response_size;
    bool header, b, w, d;  // which destinations are served
  };
  // Response body bytes count up from 0: b = 00, w = 01 02, d = 03 04 05 06.
  const Case cases[] = {
      {"all fields present", 17, true, true, true, true},
      {"one byte short of the last", 16, true, true, true, false},
      {"header only", 10, true, false, false, false},
  };
  // With 16 bytes the d field would need offsets 13 to 16, but only 13 to 15 exist. It is then
  // left whole, not half filled, and the call still succeeds.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TpmHeaderRecord request = {0x00C1, 10, 0x65};
    TpmHeaderRecord response;
    std::memset(&response, kSentinel, sizeof(response));
    UINT8 b = kSentinel;
    UINT16 w = 0xA5A5;
    UINT32 d = 0xA5A5A5A5;
    Answer(sim::TpmResponseOfSize(c.response_size, 0x0000001E));
    ASSERT_EQ(TpmCommand(kTis, "%h/%h%b%w%d", &request, &response, &b, &w, &d), EFI_SUCCESS);
    EXPECT_EQ(test::FieldsOf(response), (test::Header{0x00C4, c.response_size, 0x1E}));
    EXPECT_EQ(b, c.b ? 0x00 : kSentinel);
    EXPECT_EQ(w, c.w ? 0x0102 : 0xA5A5);
    EXPECT_EQ(d, c.d ? 0x03040506u : 0xA5A5A5A5u);
  }
}

TEST_F(TpmCommandTest, ResponseRawCopiesAtMostItsSizeAndStopsAtAShortResponse) {
  struct Case {
    const char *name;
    const char *format;
    UINTN size;
    size_t copied;
    // Tells whether the d after the raw area still finds 4 bytes. An area of exactly 30 bytes is
    // served in full but uses up the response, so d gets nothing.
    bool later_served;
  };
  const Case cases[] = {
      {"an area larger than the response", "%r%/%r%d", 100, 30, false},
      {"an area smaller than the response", "%r%/%r%d", 20, 20, true},
      {"an area of 0 bytes", "%r%/%r%d", 0, 0, true},
      {"an area ending where the response ends", "%r%/%r%d", 30, 30, false},
  };
  const std::vector<uint8_t> response = sim::TpmResponseOfSize(30);
  // A raw field can carry the complete command, header included, so these bytes go out as they are
  // and no separate header record is needed.
  const std::vector<uint8_t> command = sim::TpmResponseOfSize(12);  // any well-formed 12 bytes
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 128> area;
    area.fill(kSentinel);
    UINT32 after = 0xA5A5A5A5;
    Answer(response);
    ASSERT_EQ(TpmCommand(kTis, c.format, command.data(), command.size(), area.data(), c.size, &after), EFI_SUCCESS);
    // The first check covers what was copied, the next one that nothing behind it was touched, up
    // to the end of the 128-byte area.
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + c.copied, response.begin()));
    EXPECT_TRUE(std::all_of(area.begin() + c.copied, area.end(), [](uint8_t v) { return v == kSentinel; }));
    // The d behind the r takes the next 4 bytes when the r was served in full.
    EXPECT_EQ(after, c.later_served ? Be32(&response[c.copied]) : 0xA5A5A5A5u);
  }
}

TEST_F(TpmCommandTest, FormatAndSizeErrorsTouchNoRegister) {
  const TpmHeaderRecord header = {0x00C1, 14, 0x15};
  UINT32 value = 0;
  // Larger than the 1024-byte limit, so the 1025-byte case describes memory the caller really has
  // and is refused for its size alone.
  std::vector<uint8_t> big(2000, 0);
  struct Case {
    const char *name;
    EFI_STATUS status;
    // The calls differ in number and type of arguments, so each is wrapped in a callable that the
    // loop can run in the same way.
    std::function<EFI_STATUS()> call;
  };
  // The limits are checked on the total: 10 + 1015 = 1025 is one byte too many. With ~UINTN{0} the
  // sum 10 + count wraps round to 9, which a plain comparison of the sum with 1024 would let
  // through.
  const Case cases[] = {
      {"a letter outside the five", EFI_INVALID_PARAMETER, [&] { return TpmCommand(kTis, "%h%q", &header); }},
      {"a format ending in %", EFI_INVALID_PARAMETER, [&] { return TpmCommand(kTis, "%h%", &header); }},
      {"a second %", EFI_INVALID_PARAMETER, [&] { return TpmCommand(kTis, "%%h", &header); }},
      {"a missing argument", EFI_INVALID_PARAMETER, [&] { return TpmCommand(kTis, "%h%d", &header); }},
      {"an address for an integer", EFI_INVALID_PARAMETER, [&] { return TpmCommand(kTis, "%h%d", &header, &value); }},
      {"an integer for the header", EFI_INVALID_PARAMETER, [&] { return TpmCommand(kTis, "%h", 0x00C1); }},
      {"a record of the wrong size for the header", EFI_INVALID_PARAMETER,
       [&] { return TpmCommand(kTis, "%h", &value); }},
      {"a raw field of 1025 bytes", EFI_BUFFER_TOO_SMALL,
       [&] { return TpmCommand(kTis, "%r", big.data(), UINTN{1025}); }},
      {"a header and 1015 raw bytes", EFI_BUFFER_TOO_SMALL,
       [&] { return TpmCommand(kTis, "%h%r", &header, big.data(), UINTN{1015}); }},
      {"a raw count that wraps the offset", EFI_BUFFER_TOO_SMALL,
       [&] { return TpmCommand(kTis, "%h%r", &header, big.data(), ~UINTN{0}); }},
      {"a TpmBase of 0", EFI_INVALID_PARAMETER, [&] { return TpmCommand(0, "%h%d", &header, value); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board.machine.trace.Clear();
    EXPECT_EQ(c.call(), c.status);
    // This checks the whole trace and not just the TIS page, so no other register may be touched
    // before the command part is found valid.
    EXPECT_TRUE(board.machine.trace.accesses.empty());
  }
  EXPECT_TRUE(board.engine->commands.empty());
}

TEST_F(TpmCommandTest, ACommandOfExactly1024BytesIsSent) {
  // 1014 bytes behind a 10-byte header fill the buffer exactly, the counterpart of the 1015 bytes
  // refused above.
  std::vector<uint8_t> body(1014, 0x5A);
  const TpmHeaderRecord request = {0x00C1, 1024, 0x00000015};
  Answer(sim::TpmResponseOfSize(10));
  ASSERT_EQ(TpmCommand(kTis, "hr", &request, body.data(), body.size()), EFI_SUCCESS);
  ASSERT_EQ(Sent().size(), 1024u);
  EXPECT_EQ(std::vector<uint8_t>(Sent().begin() + 10, Sent().end()), body);
}

TEST_F(TpmCommandTest, ResponsePartErrorsComeAfterTheTpmHasExecutedTheCommand) {
  const TpmHeaderRecord request = {0x00C1, 10, 0x65};
  TpmHeaderRecord response = {};
  UINT16 narrow = 0xA5A5;
  struct Case {
    const char *name;
    std::function<EFI_STATUS()> call;
  };
  // The part behind the slash is interpreted only while the response is being handed out. The same
  // mistakes that stop a command before it is sent are therefore reported here after the TPM has
  // acted, so a caller must not take EFI_INVALID_PARAMETER as proof that nothing ran.
  const Case cases[] = {
      {"a % ending the format", [&] { return TpmCommand(kTis, "%h/%h%", &request, &response); }},
      {"a letter outside the five", [&] { return TpmCommand(kTis, "%h/%h%q", &request, &response); }},
      {"a second /", [&] { return TpmCommand(kTis, "%h/%h/", &request, &response); }},
      {"a second %", [&] { return TpmCommand(kTis, "%h/%h%%d", &request, &response); }},
      {"a missing destination", [&] { return TpmCommand(kTis, "%h/%h%d", &request, &response); }},
      {"a destination of the wrong size", [&] { return TpmCommand(kTis, "%h/%h%d", &request, &response, &narrow); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board.engine->commands.clear();
    board.machine.trace.Clear();
    // Reset for each case, so a matching header below can only come from this call.
    response = {};
    // 14 bytes leave 4 behind the header, enough for a d. The bad destination is thus really
    // reached and not skipped because the response ended.
    Answer(sim::TpmResponseOfSize(14, 0x22));
    EXPECT_EQ(c.call(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(board.engine->commands.size(), 1u);
    EXPECT_EQ(test::FieldsOf(response), (test::Header{0x00C4, 14, 0x22}))
        << "the destination served before keeps its value";
    // 0x40 is commandReady: the TPM is released even when the caller's format is at fault.
    EXPECT_EQ(test::StatusWrites(board.machine.trace).back(), 0x40u);
  }
  EXPECT_EQ(narrow, 0xA5A5);
}

TEST_F(TpmCommandTest, AFormatWithoutResponsePartStillRunsTheWholeExchange) {
  const TpmHeaderRecord request = {0x00C1, 10, 0x65};
  Answer(sim::TpmResponseOfSize(30));
  ASSERT_EQ(TpmCommand(kTis, "h", &request), EFI_SUCCESS);
  ASSERT_EQ(TpmCommand(kTis, "h/", &request), EFI_SUCCESS);
  EXPECT_EQ(board.engine->commands.size(), 2u);
  // Two responses of 30 bytes are read in full although no destination takes them.
  EXPECT_EQ(test::FifoBytes(board.machine.trace, Direction::Read).size(), 60u);
}

TEST_F(TpmCommandTest, TheBufferIsClearedBeforeTheResponseArrives) {
  // The command leaves 100 bytes in the buffer that the response shares. Without clearing, 0x77
  // would remain at offsets 10 to 99 behind the 10-byte answer.
  std::vector<uint8_t> body(90, 0x77);
  const TpmHeaderRecord request = {0x00C1, 100, 0x65};
  Answer(sim::TpmResponseOfSize(10));
  ASSERT_EQ(TpmCommand(kTis, "hr", &request, body.data(), body.size()), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(TpmCommandBuffer, TpmCommandBuffer + 10), sim::TpmResponseOfSize(10));
  EXPECT_TRUE(
      std::all_of(TpmCommandBuffer + 10, TpmCommandBuffer + TPM_COMMAND_BUFFER_SIZE, [](uint8_t v) { return v == 0; }));
}

TEST_F(TpmCommandTest, TheHandshakeRunsInTisOrderAndEndsWithCommandReady) {
  // A time above 0 makes the driver really wait between go and the response.
  board.tpm->config.execution_ns = 300'000;
  const TpmHeaderRecord request = {0x00C1, 10, 0x65};
  TpmHeaderRecord response = {};
  Answer(sim::TpmResponseOfSize(10));
  ASSERT_EQ(TpmCommand(kTis, "%h%/%h", &request, &response), EFI_SUCCESS);
  // Bursts of 8 bytes: the 10 bytes each way take two.
  const std::vector<std::string> expected = {"ready!", "sts?",  "burst?", "fifo<", "burst?", "fifo<", "sts?",
                                             "go!",    "sts?",  "burst?", "fifo>", "burst?", "fifo>", "ready!"};
  EXPECT_EQ(test::Handshake(board.machine.trace), expected);
  // The final commandReady takes effect only after ready_ns, so the clock has to move before the
  // state is checked.
  board.machine.clock.Advance(board.tpm->config.ready_ns);
  EXPECT_EQ(board.tpm->state(), sim::TisState::Ready) << "the response was read whole and released";
}

TEST_F(TpmCommandTest, EveryFailedExchangeEndsWithCommandReady) {
  struct Case {
    const char *name;
    sim::TisFaults faults;
    // Without a value the scripted TPM takes the command and never answers.
    std::optional<std::vector<uint8_t>> response;
    EFI_STATUS status;
    std::vector<uint32_t> status_writes;
  };
  // The first 0x40 asks for the ready state and the second is the clean-up. A command that could
  // not be sent whole must not be started.
  const std::vector<uint32_t> send_failed = {0x40, 0x40};  // no tpmGo
  // 0x20 is tpmGo, so these exchanges fail after the command was started and still close with
  // 0x40.
  const std::vector<uint32_t> receive_failed = {0x40, 0x20, 0x40};
  // A paramSize of 9 is less than the header itself, and 1025 is one more than the buffer holds;
  // both are known once the header is read, so the body is never fetched into the buffer.
  const Case cases[] = {
      {"registers of all zeros", {.block = sim::RegisterBlockFault::AllZeros}, {}, EFI_TIMEOUT, send_failed},
      {"registers of all ones", {.block = sim::RegisterBlockFault::AllOnes}, {}, EFI_TIMEOUT, send_failed},
      {"Expect stuck", {.expect_stuck = true}, {}, EFI_TIMEOUT, send_failed},
      {"burstCount 0 while sending", {.burst_zero = sim::BurstPhase::Send}, {}, EFI_TIMEOUT, send_failed},
      {"a TPM that never answers", {}, std::nullopt, EFI_TIMEOUT, receive_failed},
      {"dataAvail never set", {.data_avail_never = true}, sim::TpmResponseOfSize(10), EFI_TIMEOUT, receive_failed},
      {"paramSize 9", {}, sim::TpmResponseOfSize(9), EFI_DEVICE_ERROR, receive_failed},
      {"paramSize 1025", {}, sim::TpmResponseOfSize(1025), EFI_BUFFER_TOO_SMALL, receive_failed},
      {"burstCount 0 in the header",
       {.burst_zero = sim::BurstPhase::ResponseHeader},
       sim::TpmResponseOfSize(30),
       EFI_TIMEOUT,
       receive_failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One board serves all cases, so the TPM is reset and the trace emptied before each; otherwise
    // the status writes of an earlier case would be counted here.
    board.tpm->Reset();
    board.tpm->faults = c.faults;
    board.machine.trace.Clear();
    board.engine->response = c.response;
    const TpmHeaderRecord request = {0x00C1, 10, 0x65};
    TpmHeaderRecord response = {};
    EXPECT_EQ(TpmCommand(kTis, "%h%/%h", &request, &response), c.status);
    // The complete list is compared, so an extra or missing write fails as well as a wrong one.
    EXPECT_EQ(test::StatusWrites(board.machine.trace), c.status_writes);
  }
}

}  // namespace
