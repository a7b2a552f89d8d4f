// The driver loaded as firmware loads it (ModuleEntry on the whole board, the
// boot-time TCG driver's events already in the log), then every function 0 to
// 8 served as legacy callers use them, before and after the lock. What a
// caller logs with HashLogEvent it extends itself through PassThroughToTPM.
// At the end the log replays, from the TPM's reset values, to the PCRs the
// TPM holds.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sim/board_layout.h"
#include "sim/firmware/smm_variable.h"
#include "support/bytes.h"
#include "support/tcg_board.h"

namespace {

using sim::LegacyRegisters;
using test::Digest;

constexpr uint32_t kOk = 0;
constexpr uint32_t kUnsupported = 0x00000003;
constexpr uint32_t kNotStarted = 0x00210001;
constexpr uint32_t kEvIpl = 0x0D;
constexpr uint32_t kTpmAlgSha = 4;

// TPM_PCRRead or TPM_Extend of a PCR: tag, paramSize, ordinal, index.
std::vector<uint8_t> PcrCommand(uint32_t size, uint32_t ordinal, uint32_t pcr) {
  std::vector<uint8_t> command = {0x00, 0xC1};
  test::PutBe32(command, size);
  test::PutBe32(command, ordinal);
  test::PutBe32(command, pcr);
  return command;
}

// A legacy caller with its blocks in one arena: low conventional memory
// before the lock, the board's reserved caller memory after it.
class BootedCaller {
 public:
  explicit BootedCaller(test::TcgBoard &board) : board_(board) {}

  void UseArena(uint64_t base) { ipb_ = base, opb_ = base + 0x1000, data_ = base + 0x2000, event_ = base + 0x3000; }

  LegacyRegisters Call(uint8_t ah, LegacyRegisters in = {}) { return board_.caller->CallFunction(ah, in); }

  // AH 1: the SHA-1 of `data` extended into `pcr` and logged with `event_data`.
  Digest HashLogExtendEvent(uint32_t pcr, const std::vector<uint8_t> &data, const std::vector<uint8_t> &event_data) {
    const std::vector<uint8_t> event = test::EventRecord(pcr, kEvIpl, 0, event_data);
    Write(data_, data);
    Write(event_, event);
    std::vector<uint8_t> ipb;
    for (uint32_t field : {28u, static_cast<uint32_t>(data_), static_cast<uint32_t>(data.size()), pcr, 0u,
                           static_cast<uint32_t>(event_), static_cast<uint32_t>(event.size())}) {
      test::PutLe32(ipb, field);
    }
    Write(ipb_, ipb);
    EXPECT_EQ(Call(1, Blocks()).eax, kOk);
    const std::vector<uint8_t> opb = board_.caller->ReadBlock(opb_, 28);
    Digest digest{};
    std::copy(opb.begin() + 8, opb.end(), digest.begin());
    return digest;
  }

  // AH 2: a whole command; the response's bytes.
  std::vector<uint8_t> PassThrough(const std::vector<uint8_t> &command) {
    std::vector<uint8_t> ipb;
    test::PutLe16(ipb, static_cast<uint16_t>(8 + command.size()));
    test::PutLe16(ipb, 0);
    test::PutLe16(ipb, 4 + 1024);
    test::PutLe16(ipb, 0);
    ipb.insert(ipb.end(), command.begin(), command.end());
    Write(ipb_, ipb);
    EXPECT_EQ(Call(2, Blocks()).eax, kOk);
    const std::vector<uint8_t> header = board_.caller->ReadBlock(opb_, 2);
    return board_.caller->ReadBlock(opb_ + 4, header[0] + 256u * header[1] - 4u);
  }
  Digest ReadPcr(uint32_t pcr) {
    const std::vector<uint8_t> response = PassThrough(PcrCommand(14, 0x15, pcr));
    Digest value{};
    if (response.size() == 30) std::copy(response.begin() + 10, response.end(), value.begin());
    return value;
  }
  void Extend(uint32_t pcr, const Digest &digest) {
    std::vector<uint8_t> command = PcrCommand(34, 0x14, pcr);
    command.insert(command.end(), digest.begin(), digest.end());
    const std::vector<uint8_t> response = PassThrough(command);
    ASSERT_EQ(response.size(), 30u);
    EXPECT_EQ(response[9], 0) << "TPM_Extend's returnCode";
  }

  // AH 5: the digest of `data`, stored at the OPB's place.
  Digest HashAll(const std::vector<uint8_t> &data) {
    Write(data_, data);
    std::vector<uint8_t> ipb;
    for (uint32_t field : {16u, static_cast<uint32_t>(data_), static_cast<uint32_t>(data.size()), kTpmAlgSha}) {
      test::PutLe32(ipb, field);
    }
    Write(ipb_, ipb);
    EXPECT_EQ(Call(5, Blocks()).eax, kOk);
    const std::vector<uint8_t> bytes = board_.caller->ReadBlock(opb_, 20);
    Digest digest{};
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
  }

  // AH 4: an event that carries its digest logged, PCR untouched.
  void HashLogEvent(uint32_t pcr, const Digest &digest, const std::vector<uint8_t> &event_data) {
    std::vector<uint8_t> event = test::EventRecord(pcr, kEvIpl, 0, event_data);
    std::copy(digest.begin(), digest.end(), event.begin() + 8);
    Write(event_, event);
    std::vector<uint8_t> ipb;
    for (uint32_t field : {28u, 0u, 0u, pcr, kEvIpl, static_cast<uint32_t>(event_),
                           static_cast<uint32_t>(event.size())}) {
      test::PutLe32(ipb, field);
    }
    Write(ipb_, ipb);
    EXPECT_EQ(Call(4, Blocks()).eax, kOk);
    EXPECT_EQ(board_.caller->ReadBlock(opb_, 8), (std::vector<uint8_t>{8, 0, 0, 0, 0, 0, 0, 0}));
  }

  // AH 7: register-only measuring.
  void CompactHashLogExtendEvent(uint32_t pcr, const std::vector<uint8_t> &data, uint32_t informative) {
    Write(data_, data);
    const LegacyRegisters out = Call(7, {.ecx = static_cast<uint32_t>(data.size()), .edx = pcr,
                                         .esi = informative, .edi = static_cast<uint32_t>(data_)});
    EXPECT_EQ(out.eax, kOk);
    EXPECT_EQ(out.edx, 1u);
  }

  // AH 8: the memory-overwrite request.
  uint32_t MemoryOverwriteRequest(uint8_t value) {
    Write(ipb_, {5, 0, 0, 0, value});
    return Call(8, {.edi = static_cast<uint32_t>(ipb_)}).eax;
  }

 private:
  LegacyRegisters Blocks() const { return {.esi = static_cast<uint32_t>(opb_), .edi = static_cast<uint32_t>(ipb_)}; }
  void Write(uint64_t address, const std::vector<uint8_t> &bytes) { board_.caller->WriteBlock(address, bytes); }

  test::TcgBoard &board_;
  uint64_t ipb_ = 0, opb_ = 0, data_ = 0, event_ = 0;
};

// The log's events extended from the TPM's reset values (all zeros for PCRs 0 to 15).
std::map<uint32_t, Digest> Replay(const std::vector<sim::LogEvent> &events) {
  std::map<uint32_t, Digest> pcrs;
  for (const sim::LogEvent &event : events) pcrs[event.pcr_index] = test::Extended(pcrs[event.pcr_index], event.digest);
  return pcrs;
}

// One round of every measuring path; returns how many events it logged.
size_t MeasureEverything(BootedCaller &caller, const std::vector<uint8_t> &tag) {
  std::vector<uint8_t> kernel = {'k', 'e', 'r', 'n', 'e', 'l'};
  kernel.insert(kernel.end(), tag.begin(), tag.end());
  EXPECT_EQ(caller.HashLogExtendEvent(4, kernel, {'i', 'p', 'l'}), test::Sha1Of(kernel));

  std::vector<uint8_t> config = {'c', 'o', 'n', 'f'};
  config.insert(config.end(), tag.begin(), tag.end());
  const Digest digest = caller.HashAll(config);
  EXPECT_EQ(digest, test::Sha1Of(config));
  caller.HashLogEvent(5, digest, {'c', 'f', 'g'});
  caller.Extend(5, digest);  // HashLogEvent logs; the caller extends

  caller.CompactHashLogExtendEvent(8, tag, 0x102);
  return 3;
}

TEST(WholeBoot, EveryFunctionServedBeforeAndAfterTheLockAndTheLogReplaysToTheTpm) {
  test::TcgBoardSetup setup;
  setup.tcg = sim::TcgProviderConfig{};  // the boot-time TCG driver's own pre-boot events
  setup.tcg.power_on_tpm = true;         // PCRs from their reset values
  test::TcgBoard board(std::move(setup));
  ASSERT_EQ(board.entry_status, EFI_SUCCESS);
  BootedCaller caller(board);
  const size_t pre_boot_events = board.log.Events().size();
  ASSERT_GT(pre_boot_events, 0u);

  size_t logged = 0;
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "after the lock" : "before the lock");
    if (locked) board.Lock();
    caller.UseArena(locked ? sim::layout::kCallerReservedBase : sim::layout::kCallerScratchBase);

    const LegacyRegisters status = caller.Call(0);
    EXPECT_EQ(status.eax, kOk);
    EXPECT_EQ(status.ebx, 0x41504354u);
    EXPECT_EQ(status.ecx & 0xFFFF, 0x0102u);
    EXPECT_EQ(status.esi, sim::layout::kTcgLogAreaBase);
    EXPECT_EQ(status.edi, board.log.Events().back().address);

    logged += MeasureEverything(caller, {locked ? uint8_t{'L'} : uint8_t{'U'}});
    EXPECT_EQ(caller.ReadPcr(4), board.ReadPcr(4)) << "PassThroughToTPM reads what the TPM holds";
    EXPECT_EQ(caller.Call(6).eax, kUnsupported);

    EXPECT_EQ(caller.MemoryOverwriteRequest(locked ? 1 : 0), kOk);
    const sim::UefiVariable *mor = board.firmware->smm_variable().Find(
        u"MemoryOverwriteRequestControl",
        {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}});
    ASSERT_NE(mor, nullptr);
    EXPECT_EQ(mor->data, std::vector<uint8_t>{static_cast<uint8_t>(locked ? 1 : 0)});
  }

  const std::vector<sim::LogEvent> events = board.log.Events();
  EXPECT_EQ(events.size(), pre_boot_events + logged);
  const std::map<uint32_t, Digest> replayed = Replay(events);
  for (const auto &[pcr, value] : replayed) {
    EXPECT_EQ(board.ReadPcr(pcr), value) << "PCR " << pcr;
    EXPECT_EQ(caller.ReadPcr(pcr), value) << "PCR " << pcr << " through PassThroughToTPM";
  }
  for (uint32_t pcr : {4u, 5u, 8u}) EXPECT_TRUE(replayed.count(pcr)) << pcr;

  EXPECT_EQ(caller.Call(3).eax, kOk);
  for (uint8_t ah = 0; ah <= 8; ++ah) EXPECT_EQ(caller.Call(ah).eax, kNotStarted) << int{ah};
  EXPECT_EQ(board.log.Events().size(), events.size());
}

}  // namespace
