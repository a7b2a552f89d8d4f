// The simulated devices under the TPM transport, driven through the bus as
// the TCG PC Client TIS and the ACPI PM timer describe them.
#include <gtest/gtest.h>

#include <string>

#include "tpm_test_board.h"

namespace {

using sim::Space;
using test::kGetPermanentFlags;
using test::kTis;

// Bits written to the status register at offset 0x18. The same bit can mean something else when
// read: 0x40 read back is commandReady.
constexpr uint8_t kReady = 0x40, kGo = 0x20, kRetry = 0x02;

// GoogleTest builds a new fixture for each test, so times, commands and locality changed in one
// test don't reach the next.
class TisDeviceTest : public ::testing::Test {
 protected:
  // The registers as such: a device that answers at once, unless a test sets its times.
  TisDeviceTest() : board(sim::kInstantTis) {
    // With no execution time, a response is there at the first status read after tpmGo, with no
    // clock advance in between.
    board.tpm->config.execution_ns = 0;
    board.engine->response = sim::TpmResponseOfSize(36);
  }

  uint32_t Read(uint64_t offset, unsigned width = 1) {
    return board.machine.bus.Read(Space::Mmio, kTis + offset, width);
  }
  void Write(uint64_t offset, uint32_t value) { board.machine.bus.Write(Space::Mmio, kTis + offset, 1, value); }
  uint32_t Status() { return Read(0x18); }
  // burstCount lies in bits 8 to 23 of the status register, hence two bytes from 0x19: at rest
  // 0x00100044 gives 0x1000, or 4096.
  uint32_t Burst() { return Read(0x19, 2); }
  // Sends back to back, without looking at burstCount or Expect and without advancing the clock.
  void Send(const std::vector<uint8_t> &bytes) {
    for (const uint8_t byte : bytes) Write(0x24, byte);
  }
  // Doesn't check dataAvail, so the caller must know how many bytes are left; an empty FIFO reads
  // 0xFF.
  std::vector<uint8_t> Receive(size_t count) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(Read(0x24)));
    return bytes;
  }

  test::TpmBoard board;
};

TEST_F(TisDeviceTest, RegistersAtRestReadAsOnTheObservedDevice) {
  struct Case {
    uint64_t offset;
    unsigned width;
    uint32_t value;
  };
  const Case cases[] = {
      {0x00, 1, 0xA1},          // TPM_ACCESS: tpmRegValidSts, activeLocality, tpmEstablishment
      {0x08, 4, 0x00000008},    // TPM_INT_ENABLE
      {0x14, 4, 0x20000697},    // TPM_INTF_CAPABILITY
      {0x18, 4, 0x00100044},    // TPM_STS: commandReady, bit 2; burstCount 4096
      {0xF00, 4, 0x00011014},   // TPM_DID_VID
      {0xF04, 1, 0x01},         // TPM_RID
      {0x1018, 4, 0xFFFFFFFF},  // locality 1 is not there
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    EXPECT_EQ(Read(c.offset, c.width), c.value);
  }
}

TEST_F(TisDeviceTest, ExpectStaysSetUntilTheCommandHoldsItsParamSize) {
  for (size_t i = 0; i < kGetPermanentFlags.size(); ++i) {
    Write(0x24, kGetPermanentFlags[i]);
    // 0x8C is stsValid (0x80), Expect (0x08) and bit 2 (0x04). Byte 22 completes the command and
    // only Expect drops out, leaving 0x84.
    EXPECT_EQ(Status(), i + 1 < kGetPermanentFlags.size() ? 0x8Cu : 0x84u) << "after byte " << i + 1;
  }
  EXPECT_EQ(Burst(), 4096u - 22u);
  Write(0x24, 0xEE);
  EXPECT_EQ(board.tpm->command(), kGetPermanentFlags) << "a byte beyond paramSize is dropped";
}

TEST_F(TisDeviceTest, TpmGoStartsOnlyACompleteCommand) {
  // One byte short: tpmGo must be ignored without losing the 21 bytes, since the last byte alone
  // then completes the command.
  Send({kGetPermanentFlags.begin(), kGetPermanentFlags.end() - 1});
  Write(0x18, kGo);
  EXPECT_EQ(board.tpm->state(), sim::TisState::Reception);
  Send({kGetPermanentFlags.back()});
  Write(0x18, kGo);
  EXPECT_EQ(board.engine->commands, std::vector<std::vector<uint8_t>>{kGetPermanentFlags});
  EXPECT_EQ(Status(), 0x94u);  // stsValid, dataAvail
  EXPECT_EQ(Burst(), 36u) << "the whole response";
  EXPECT_EQ(Receive(36), *board.engine->response);
  EXPECT_EQ(Status(), 0x84u) << "dataAvail clears with the last byte";
  EXPECT_EQ(Read(0x24), 0xFFu);
}

TEST_F(TisDeviceTest, CommandReadyAbortsAPartialCommandOrDropsAnUnreadResponse) {
  Send({kGetPermanentFlags.begin(), kGetPermanentFlags.begin() + 8});
  Write(0x18, kReady);
  EXPECT_EQ(Status(), 0x44u);
  EXPECT_TRUE(board.tpm->command().empty());

  Send(kGetPermanentFlags);
  Write(0x18, kGo);
  Receive(12);
  Write(0x18, kRetry);
  EXPECT_EQ(Receive(2), (std::vector<uint8_t>{0x00, 0xC4})) << "responseRetry starts over";
  Write(0x18, kReady);
  EXPECT_EQ(Status(), 0x44u);
  EXPECT_EQ(Read(0x24), 0xFFu);
  // Only the complete command reached the engine; neither the aborted one nor the responseRetry
  // caused a run.
  EXPECT_EQ(board.engine->commands.size(), 1u);
  Write(0x18, kReady | kGo);
  EXPECT_EQ(board.tpm->state(), sim::TisState::Ready) << "a write of two requests is ignored";
}

TEST_F(TisDeviceTest, ExecutionReadinessAndSettlingTakeVirtualTime) {
  // Replaces the whole config, including the zero execution time set by the fixture; fields not
  // named here take the defaults of the type.
  board.tpm->config = {.execution_ns = 10'000'000, .ready_ns = 50'000, .settle_ns = 2'000};
  // While stsValid is clear, Expect and dataAvail mislead: Expect clear, dataAvail set.
  Write(0x24, kGetPermanentFlags[0]);
  EXPECT_EQ(Status(), 0x14u) << "the byte is being taken in";
  board.machine.clock.Advance(2'000);
  EXPECT_EQ(Status(), 0x8Cu);
  Send({kGetPermanentFlags.begin() + 1, kGetPermanentFlags.end()});
  EXPECT_EQ(Status(), 0x14u) << "the last byte is being taken in";
  board.machine.clock.Advance(2'000);
  EXPECT_EQ(Status(), 0x84u);
  Write(0x18, kGo);
  EXPECT_EQ(Status(), 0x14u) << "executing: no response yet, whatever dataAvail says";
  EXPECT_EQ(Burst(), 0u);
  EXPECT_EQ(Read(0x24), 0xFFu);
  // Stops one nanosecond short of the 10 ms. The exact boundary holds only because the register
  // reads above leave the clock alone.
  board.machine.clock.Advance(9'999'999);
  EXPECT_EQ(Status(), 0x14u) << "still executing";
  board.machine.clock.Advance(1);
  EXPECT_EQ(Status(), 0x94u);

  Write(0x18, kReady);
  EXPECT_EQ(Status(), 0x04u) << "idle while getting ready";
  board.machine.clock.Advance(50'000);
  EXPECT_EQ(Status(), 0x44u);

  // commandReady during execution drops the pending response.
  Send(kGetPermanentFlags);
  board.machine.clock.Advance(2'000);
  Write(0x18, kGo);
  Write(0x18, kReady);
  // 20 ms is well past both the execution and the ready time, so a response that had survived
  // would show as dataAvail here.
  board.machine.clock.Advance(20'000'000);
  EXPECT_EQ(Status(), 0x44u);
}

TEST_F(TisDeviceTest, ARelinquishedLocalityHidesStatusAndFifo) {
  Write(0x00, 0x20);  // activeLocality: relinquish
  EXPECT_EQ(Read(0x00), 0x81u);
  EXPECT_EQ(Read(0x18, 4), 0xFFFFFFFFu);
  Send(kGetPermanentFlags);
  // The state is taken from the device itself, as the status register reads all ones while the
  // locality is given up.
  EXPECT_EQ(board.tpm->state(), sim::TisState::Ready) << "writes are dropped";
  Write(0x00, 0x02);  // requestUse
  EXPECT_EQ(Read(0x00), 0xA1u);
  // 0x44 rather than 0x8C or 0x84: none of the bytes sent meanwhile was kept as a command.
  EXPECT_EQ(Status(), 0x44u);
}

TEST(PmTimerTest, CountsAt3579545HzIn24BitsAndEachReadTakesBusTime) {
  sim::Machine machine;
  // Starts at the highest 24-bit count, so the first tick wraps to 0 and one second later the
  // counter holds 3,579,544.
  auto &timer = machine.Install<sim::PmTimer>(sim::PmTimerConfig{.initial_count = 0xFFFFFF});
  machine.clock.Advance(1'000'000'000 - 1000);  // the read's own microsecond completes the second
  EXPECT_EQ(machine.bus.Read(Space::Port, 0x1808, 4), (0xFFFFFFu + 3'579'545u) & 0xFFFFFFu);
  EXPECT_EQ(machine.clock.now_ns(), 1'000'000'000u);
  // The third byte of the register, bits 16 to 23. The read's microsecond moves the count by under
  // four ticks, from about 0x369E98, so this byte stays 0x36 whichever operand is evaluated first.
  EXPECT_EQ(machine.bus.Read(Space::Port, 0x180A, 1), (timer.Count() >> 16) & 0xFF);
  EXPECT_EQ(machine.bus.Read(Space::Port, 0x180B, 1), 0u) << "bits 31..24 read 0";
  timer.SetCount(0x123456);
  EXPECT_EQ(timer.Count(), 0x123456u);
}

}  // namespace
