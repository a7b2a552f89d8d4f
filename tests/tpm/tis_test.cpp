// The TIS FIFO exchange over the simulated TIS TPM and PM timer: the delay,
// the two polls and their time-outs in virtual time, the send and the receive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "firmware/base_lib.h"
#include "firmware/hardware.h"
#include "tpm/tis.h"
#include "tpm/tpm_command.h"
#include "tpm_test_board.h"

namespace {

using sim::Direction;
using test::kGetPermanentFlags;
using test::kTis;

constexpr uint32_t kMask24 = 0xFFFFFF;
// A poll is 107 ticks of delay plus the timer reads of the delay itself: at
// most 33 us with the board's 1 us port reads.
constexpr uint64_t kMaxPollNs = 33'000;

uint32_t Passed(uint32_t now, uint32_t start) { return (now - start) & kMask24; }

// The timer reads of one PmTimerDelay, cut into its chunks. On a board whose
// timer reads take no time and whose PAUSE takes 1 us (3.6 ticks), the reads
// of a chunk's loop always differ, while its start read and first check, with
// no PAUSE between them, read the same value (so do the end of one chunk and
// the start of the next): a chunk starts at the last equal pair of a run.
// Each chunk must end with the first read past its start plus its length.
void ExpectChunks(const std::vector<uint32_t> &reads, const std::vector<uint32_t> &chunks) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 1 < reads.size(); ++i) {
    if (reads[i] == reads[i + 1] && (i + 2 == reads.size() || reads[i + 2] != reads[i])) starts.push_back(i);
  }
  ASSERT_EQ(starts.size(), chunks.size());
  ASSERT_EQ(starts.front(), 0u);
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i) + " of " + std::to_string(chunks[i]) + " ticks");
    const size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : reads.size() - 1;  // its last read
    const uint32_t start = reads[starts[i]];
    EXPECT_GT(Passed(reads[end], start), chunks[i]);
    EXPECT_LE(Passed(reads[end - 1], start), chunks[i]) << "the wait went on past the target";
  }
}

class PmTimerDelayTest : public ::testing::Test {
 protected:
  sim::Machine machine{sim::MachineConfig{.pause_ns = 1000}};
  sim::PmTimer &timer = machine.Install<sim::PmTimer>(sim::PmTimerConfig{.read_ns = 0});
};

TEST_F(PmTimerDelayTest, WaitsUntilTheCounterHasPassedTheTarget) {
  struct Case {
    const char *name;
    uint32_t start;
    uint32_t ticks;
  };
  const Case cases[] = {
      {"one poll interval", 0x001000, 107},
      {"no ticks", 0x001000, 0},
      {"across the 24-bit wrap", 0xFFFFFF - 20, 107},
      {"the largest single chunk", 0x000010, (1u << 22) - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    timer.SetCount(c.start);
    machine.trace.Clear();
    PmTimerDelay(c.ticks);
    const std::vector<uint32_t> reads = test::TimerReads(machine.trace);
    ExpectChunks(reads, {c.ticks});
    ASSERT_FALSE(reads.empty());
    if (c.start + c.ticks > kMask24) EXPECT_LT(reads.back(), c.start) << "the counter did not wrap";
  }
}

TEST_F(PmTimerDelayTest, Above2Pow22TicksWaitsTheRemainderFirstThenWholeChunks) {
  timer.SetCount(0xFFFFF0);  // the second chunk crosses the wrap
  PmTimerDelay((1u << 22) + 5);
  ExpectChunks(test::TimerReads(machine.trace), {5, 1u << 22});
  EXPECT_GE(machine.clock.now_ns(), sim::PmTicksToNs((1u << 22) + 5));
}

// A timer that does not count: its port not decoded (all ones), its counter
// stuck, or the ACPI base left elsewhere so that 0x1808 reads all ones. Each
// chunk of the delay ends after a bounded run of equal reads.
TEST(PmTimerDelayFaultTest, ATimerThatDoesNotCountEndsTheDelay) {
  struct Case {
    const char *name;
    sim::PmTimerFault fault;
    uint16_t port;
  };
  const Case cases[] = {
      {"port not decoded", sim::PmTimerFault::Absent, sim::kPmTimerPort},
      {"counter stuck", sim::PmTimerFault::Stuck, sim::kPmTimerPort},
      {"ACPI base left at 0x400", sim::PmTimerFault::None, 0x408},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::Machine machine;
    sim::PmTimer &timer = machine.Install<sim::PmTimer>(sim::PmTimerConfig{.port = c.port});
    timer.faults = {.fault = c.fault, .stuck_count = 0x123456};
    constexpr uint32_t kTwoChunks = (1u << 22) + 107;
    // First where a wait that never ends is cut off by the alarm, not the suite's time limit.
    ASSERT_EXIT(
        {
          alarm(10);
          PmTimerDelay(kTwoChunks);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    PmTimerDelay(kTwoChunks);
    const size_t reads = test::TimerReads(machine.trace).size() + machine.trace.Within(sim::Space::Port, 0x408, 4).size();
    EXPECT_EQ(reads, 2u * (1 + 32)) << "each chunk: its start, then 32 reads that did not move";
  }
}

// A wait that ran out after `timeout_us`// A wait that ran out after `timeout_us`: one poll per 30 us counted, each at
// least 107 ticks long.
void ExpectWaitedOut(uint64_t elapsed_ns, uint32_t timeout_us) {
  const uint64_t polls = (timeout_us + 29) / 30;
  EXPECT_GE(elapsed_ns, polls * sim::PmTicksToNs(107));
  EXPECT_LE(elapsed_ns, polls * kMaxPollNs);
}

// Exact poll counts and virtual times: an instant device, so that every wait
// the driver makes shows; TisStrictTest below meets the strict one.
class TisTest : public ::testing::Test {
 protected:
  explicit TisTest(const sim::TisConfig &config = sim::kInstantTis) : board(config) {}

  size_t StatusReads() const { return test::CountAccesses(board.machine.trace, Direction::Read, kTis + 0x18); }
  // Loads a command into the buffer and has the TPM take and start it, as TpmCommand does.
  void StartCommand(const std::vector<uint8_t> &command) {
    std::memcpy(TpmCommandBuffer, command.data(), command.size());
    ASSERT_EQ(TisSendCommand(kTis, static_cast<UINT32>(command.size())), EFI_SUCCESS);
    MmioWrite8(kTis + TPM_STS, TPM_STS_GO);
    SetMem(TpmCommandBuffer, sizeof(TpmCommandBuffer), 0);
  }

  test::TpmBoard board;
};

// TPM_PhysicalEnable: a complete 10-byte command.
const std::vector<uint8_t> kTenByteCommand = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x6F};

TEST_F(TisTest, TisWaitStatusPollsOncePer30MicrosecondsCounted) {
  struct Case {
    uint32_t timeout_us;
    size_t reads;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {30, 1}, {31, 2}, {750'000, 25'000}, {2'000'000, 66'667}};
  for (const Case &c : cases) {
    SCOPED_TRACE("time-out " + std::to_string(c.timeout_us) + " us");
    board.machine.trace.Clear();
    const uint64_t start_ns = board.now_ns();
    // A ready TPM never shows dataAvail.
    EXPECT_EQ(TisWaitStatus(kTis + TPM_STS, TPM_STS_DATA_AVAIL, 0, c.timeout_us), EFI_TIMEOUT);
    EXPECT_EQ(StatusReads(), c.reads);
    ExpectWaitedOut(board.now_ns() - start_ns, c.timeout_us);
  }
}

TEST_F(TisTest, TisWaitStatusEndsAtTheFirstReadThatMatchesBothMasks) {
  // At rest the status byte reads 0x44: commandReady and bit 2.
  EXPECT_EQ(TisWaitStatus(kTis + TPM_STS, TPM_STS_COMMAND_READY, TPM_STS_EXPECT, 2'000'000), EFI_SUCCESS);
  EXPECT_EQ(StatusReads(), 1u);
  EXPECT_EQ(board.now_ns(), 0u) << "no delay after a matching read";
  EXPECT_EQ(TisWaitStatus(kTis + TPM_STS, TPM_STS_COMMAND_READY, 0x04, 30), EFI_TIMEOUT) << "a bit of ClearMask set";
}

TEST_F(TisTest, TisReadBurstCountJoinsBothBytesOrTimesOutWithZero) {
  UINT16 burst = 0xAAAA;
  EXPECT_EQ(TisReadBurstCount(0, &burst), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TisReadBurstCount(kTis, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(board.machine.trace.accesses.empty());

  board.tpm->config.burst_limit = 0x0123;
  EXPECT_EQ(TisReadBurstCount(kTis, &burst), EFI_SUCCESS);
  EXPECT_EQ(burst, 0x0123);

  board.tpm->faults.burst_zero = sim::BurstPhase::Send;
  board.machine.trace.Clear();
  const uint64_t start_ns = board.now_ns();
  EXPECT_EQ(TisReadBurstCount(kTis, &burst), EFI_TIMEOUT);
  EXPECT_EQ(burst, 0);
  EXPECT_EQ(test::CountAccesses(board.machine.trace, Direction::Read, kTis + 0x19), 25'000u);
  EXPECT_EQ(test::CountAccesses(board.machine.trace, Direction::Read, kTis + 0x1A), 25'000u);
  ExpectWaitedOut(board.now_ns() - start_ns, 750'000);
}

TEST_F(TisTest, TisSendCommandOutcomes) {
  struct Case {
    const char *name;
    sim::TisFaults faults;
    uint16_t burst_limit;
    std::vector<uint8_t> command;
    EFI_STATUS status;
    size_t bytes_written;
    uint32_t wait_out_us;  // the wait that ran out, 0 for none
  };
  std::vector<uint8_t> promising_more = kGetPermanentFlags;
  promising_more[5] = 0x20;  // paramSize 32, 22 bytes sent
  const Case cases[] = {
      {"a TPM that takes the command", {}, 0xFFFF, kGetPermanentFlags, EFI_SUCCESS, 22, 0},
      {"a paramSize promising more", {}, 0xFFFF, promising_more, EFI_TIMEOUT, 22, 750'000},
      {"nothing to send", {}, 0xFFFF, {}, EFI_TIMEOUT, 0, 750'000},
      {"Expect stuck", {.expect_stuck = true}, 0xFFFF, kGetPermanentFlags, EFI_TIMEOUT, 22, 750'000},
      {"registers of all ones",
       {.block = sim::RegisterBlockFault::AllOnes},
       0xFFFF,
       kGetPermanentFlags,
       EFI_TIMEOUT,
       22,
       750'000},
      {"registers of all zeros",
       {.block = sim::RegisterBlockFault::AllZeros},
       0xFFFF,
       kGetPermanentFlags,
       EFI_TIMEOUT,
       0,
       2'000'000},
      {"burstCount stuck at 0",
       {.burst_zero = sim::BurstPhase::Send},
       0xFFFF,
       kGetPermanentFlags,
       EFI_TIMEOUT,
       0,
       750'000},
      {"a device whose burstCount is always 0", {}, 0, kGetPermanentFlags, EFI_TIMEOUT, 0, 750'000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board.tpm->Reset();
    board.tpm->faults = c.faults;
    board.tpm->config.burst_limit = c.burst_limit;
    board.machine.trace.Clear();
    std::copy(c.command.begin(), c.command.end(), TpmCommandBuffer);
    const uint64_t start_ns = board.now_ns();
    EXPECT_EQ(TisSendCommand(kTis, static_cast<UINT32>(c.command.size())), c.status);
    EXPECT_EQ(test::FifoBytes(board.machine.trace, Direction::Write).size(), c.bytes_written);
    ExpectWaitedOut(board.now_ns() - start_ns, c.wait_out_us);
    EXPECT_EQ(test::StatusWrites(board.machine.trace), std::vector<uint32_t>{0x40}) << "commandReady only";
  }
}

TEST_F(TisTest, TisSendCommandRefusesABadBaseOrLengthBeforeAnyAccess) {
  EXPECT_EQ(TisSendCommand(0, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TisSendCommand(kTis, TPM_COMMAND_BUFFER_SIZE + 1), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(board.machine.trace.accesses.empty());
}

// Runs of data-FIFO accesses between other register accesses.
std::vector<size_t> FifoRuns(const sim::Trace &trace) {
  std::vector<size_t> runs;
  bool in_run = false;
  for (const sim::Access &access : test::TisAccesses(trace)) {
    const bool fifo = access.address == kTis + 0x24;
    if (fifo && !in_run) runs.push_back(0);
    if (fifo) ++runs.back();
    in_run = fifo;
  }
  return runs;
}

class TisBurstTest : public TisTest {
 protected:
  TisBurstTest() : TisTest({.burst_limit = 8, .ready_ns = 0, .settle_ns = 0}) {}
};

TEST_F(TisBurstTest, EveryByteUsesUpOneCountOfTheBurstInBothDirections) {
  std::memcpy(TpmCommandBuffer, kGetPermanentFlags.data(), kGetPermanentFlags.size());
  ASSERT_EQ(TisSendCommand(kTis, 22), EFI_SUCCESS);
  EXPECT_EQ(FifoRuns(board.machine.trace), (std::vector<size_t>{8, 8, 6}));
  EXPECT_EQ(test::FifoBytes(board.machine.trace, Direction::Write), kGetPermanentFlags);

  // The header ends two bytes into the second burst; the body goes on with its other six.
  board.engine->response = sim::TpmResponseOfSize(30);
  MmioWrite8(kTis + TPM_STS, TPM_STS_GO);
  board.machine.trace.Clear();
  UINT32 length = 0;
  ASSERT_EQ(TisReceiveResponse(kTis, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 30u);
  EXPECT_EQ(FifoRuns(board.machine.trace), (std::vector<size_t>{8, 8, 8, 6}));
  EXPECT_EQ(std::vector<uint8_t>(TpmCommandBuffer, TpmCommandBuffer + 30), *board.engine->response);
}

TEST_F(TisTest, TisReceiveResponseOutcomes) {
  struct Case {
    const char *name;
    std::optional<std::vector<uint8_t>> response;
    sim::TisFaults faults;
    EFI_STATUS status;
    UINT32 length;  // kUnset when the header never arrived
    size_t bytes_read;
    uint32_t wait_out_us;
    uint16_t burst_limit = 0xFFFF;
  };
  constexpr UINT32 kUnset = 0xA5A5A5A5;
  std::vector<uint8_t> with_trailer = sim::TpmResponseOfSize(30);
  with_trailer.resize(40, 0xEE);
  const Case cases[] = {
      {"a header-only response", sim::TpmResponseOfSize(10), {}, EFI_SUCCESS, 10, 10, 0},
      {"paramSize 9", sim::TpmResponseOfSize(9), {}, EFI_DEVICE_ERROR, 9, 10, 0},
      {"paramSize 1024", sim::TpmResponseOfSize(1024), {}, EFI_SUCCESS, 1024, 1024, 0},
      {"paramSize 1025", sim::TpmResponseOfSize(1025), {}, EFI_BUFFER_TOO_SMALL, 1025, 10, 0},
      {"bytes behind paramSize", with_trailer, {}, EFI_SUCCESS, 30, 30, 0},
      {"a TPM that never answers", std::nullopt, {}, EFI_TIMEOUT, kUnset, 0, 2'000'000},
      {"dataAvail never set",
       sim::TpmResponseOfSize(30),
       {.data_avail_never = true},
       EFI_TIMEOUT,
       kUnset,
       0,
       2'000'000},
      {"burstCount 0 in the header",
       sim::TpmResponseOfSize(30),
       {.burst_zero = sim::BurstPhase::ResponseHeader},
       EFI_TIMEOUT,
       kUnset,
       0,
       750'000},
      {"burstCount 0 in the body",
       sim::TpmResponseOfSize(30),
       {.burst_zero = sim::BurstPhase::ResponseBody},
       EFI_DEVICE_ERROR,
       30,
       10,
       750'000,
       10},  // the header's burst ends with it
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    board.tpm->Reset();
    board.engine->response = c.response;
    board.tpm->config.execution_ns = 0;
    board.tpm->config.burst_limit = c.burst_limit;
    StartCommand(kTenByteCommand);
    board.tpm->faults = c.faults;
    board.machine.trace.Clear();
    UINT32 length = kUnset;
    const uint64_t start_ns = board.now_ns();
    EXPECT_EQ(TisReceiveResponse(kTis, &length), c.status);
    EXPECT_EQ(length, c.length);
    const std::vector<uint8_t> read = test::FifoBytes(board.machine.trace, Direction::Read);
    ASSERT_EQ(read.size(), c.bytes_read);
    if (c.response) EXPECT_TRUE(std::equal(read.begin(), read.end(), c.response->begin()));
    EXPECT_TRUE(std::equal(read.begin(), read.end(), TpmCommandBuffer));
    ExpectWaitedOut(board.now_ns() - start_ns, c.wait_out_us);
  }
}

TEST_F(TisTest, TisReceiveResponseWaitsOutTheTpmsExecutionTime) {
  board.tpm->config.execution_ns = 10'000'000;  // 10 ms
  board.engine->response = sim::TpmResponseOfSize(10);
  StartCommand(kTenByteCommand);
  const uint64_t go_ns = board.now_ns();
  UINT32 length = 0;
  EXPECT_EQ(TisReceiveResponse(kTis, &length), EFI_SUCCESS);
  EXPECT_GE(board.now_ns() - go_ns, 10'000'000u);
  EXPECT_LE(board.now_ns() - go_ns, 10'000'000u + kMaxPollNs);
}

// With a timer that does not count, every poll still counts its 30 us: the
// exchange ends with the time-out of the phase that waits, after as many
// polls as with a counting timer, and a TPM that answers is still heard.
TEST_F(TisTest, WithAStuckTimerEachWaitEndsAfterItsPollCount) {
  alarm(120);  // a wait that never ends stops the program here rather than stall the suite
  board.timer.faults = {.fault = sim::PmTimerFault::Stuck};
  board.machine.trace.enabled = false;  // millions of timer reads
  size_t status_reads = 0;
  board.machine.bus.on_access = [&](const sim::Access &access) {
    if (access.space == sim::Space::Mmio && access.direction == Direction::Read && access.address == kTis + 0x18)
      ++status_reads;
  };

  board.engine->response = sim::TpmResponseOfSize(30);
  StartCommand(kTenByteCommand);
  UINT32 length = 0;
  EXPECT_EQ(TisReceiveResponse(kTis, &length), EFI_SUCCESS) << "the TPM's time still passes";
  EXPECT_EQ(length, 30u);

  board.tpm->Reset();
  board.engine->response = std::nullopt;  // never answers
  StartCommand(kTenByteCommand);
  status_reads = 0;
  EXPECT_EQ(TisReceiveResponse(kTis, &length), EFI_TIMEOUT);
  EXPECT_EQ(status_reads, 66'667u);

  board.tpm->Reset();
  board.tpm->faults.expect_stuck = true;
  std::memcpy(TpmCommandBuffer, kGetPermanentFlags.data(), kGetPermanentFlags.size());
  status_reads = 0;
  EXPECT_EQ(TisSendCommand(kTis, 22), EFI_TIMEOUT);
  EXPECT_EQ(status_reads, 1u + 25'000u) << "commandReady at once, then the Expect wait";
  alarm(0);
}

// The driver against the device as strict as a real part (the default
// TisConfig): it gets ready slowly, settles after every FIFO write, moves 8
// bytes a burst, and shows Expect clear and dataAvail set while stsValid is.
class TisStrictTest : public TisTest {
 protected:
  TisStrictTest() : TisTest(sim::TisConfig{}) {}

  EFI_STATUS Exchange(const std::vector<uint8_t> &command, UINT32 *length) {
    std::memcpy(TpmCommandBuffer, command.data(), command.size());
    RETURN_ON_ERROR(TisSendCommand(kTis, static_cast<UINT32>(command.size())));
    MmioWrite8(kTis + TPM_STS, TPM_STS_GO);
    const EFI_STATUS status = TisReceiveResponse(kTis, length);
    MmioWrite8(kTis + TPM_STS, TPM_STS_COMMAND_READY);
    return status;
  }
};

TEST_F(TisStrictTest, CommandsGoThroughOneAfterAnother) {
  ASSERT_GT(board.tpm->config.ready_ns, 0u);
  ASSERT_GT(board.tpm->config.settle_ns, 0u);
  ASSERT_LE(board.tpm->config.burst_limit, 8u);
  for (uint32_t size : {10u, 30u, 1024u}) {
    SCOPED_TRACE(size);
    board.engine->response = sim::TpmResponseOfSize(size);
    UINT32 length = 0;
    EXPECT_EQ(Exchange(kGetPermanentFlags, &length), EFI_SUCCESS) << "the second waits for commandReady";
    EXPECT_EQ(length, size);
    EXPECT_EQ(std::vector<uint8_t>(TpmCommandBuffer, TpmCommandBuffer + size), *board.engine->response);
  }
  EXPECT_EQ(board.engine->commands.size(), 3u);
}

// dataAvail shows while the command executes; only stsValid tells it apart.
TEST_F(TisStrictTest, ACommandThatRunsLongerThanABurstWaitIsAnswered) {
  board.tpm->config.execution_ns = 1'500'000'000;
  board.engine->response = sim::TpmResponseOfSize(30);
  UINT32 length = 0;
  EXPECT_EQ(Exchange(kGetPermanentFlags, &length), EFI_SUCCESS);
  EXPECT_EQ(length, 30u);
}

// Expect reads clear while the last byte settles; only stsValid tells it apart.
TEST_F(TisStrictTest, ACommandShorterThanItsParamSizeTimesOutInTheSend) {
  std::vector<uint8_t> promising_more = kGetPermanentFlags;
  promising_more[5] = 0x20;
  std::memcpy(TpmCommandBuffer, promising_more.data(), promising_more.size());
  const uint64_t start_ns = board.now_ns();
  EXPECT_EQ(TisSendCommand(kTis, 22), EFI_TIMEOUT);
  ExpectWaitedOut(board.now_ns() - start_ns, 750'000);
}

}  // namespace
