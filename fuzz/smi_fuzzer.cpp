// Hostile legacy callers against the whole SMI path of a board booted once
// through the driver's entry (support/hostile_board.h): per input, the board
// goes back to its booted state, the input sets the interface's state, the
// TPM's behaviour and platform faults, lays out caller memory and the log,
// and raises up to four SMIs for any function, each checked by the checks of
// support/smi_oracles.h; caller memory may change while an SMI runs.
//
// Input, read front to back (fuzz_input.h; zeros once it runs out):
//   set-up       state byte, fault byte (fuzz::Setup), TPM byte
//   memory       a count, then per operation a kind and its fields: raw
//                bytes, an input block of AH 1/4, 2, 5 or 8 with pointers
//                and lengths picked, an event record, bytes in the log area
//   SMIs         a count, then per SMI: AH, AL, EDI, ESI, ECX, EDX, CPU
//   changes      a count, then per change: the access it follows, where, bytes
//                (six bytes in all at most)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/bytes.h"

namespace {

using fuzz::Input;
using test::PutBe32;
using test::PutLe16;

fuzz::SmiCount smi_count{"smi_fuzzer"};

// TPM commands a pass-through may carry (the TPM refuses any other ordinal).
std::vector<uint8_t> Command(Input &in) {
  std::vector<uint8_t> command = {0x00, 0xC1};
  const uint8_t kind = in.Byte();
  std::vector<uint8_t> body;
  uint32_t ordinal = in.U32();
  switch (kind % 5) {
    case 0: ordinal = 0x14; test::PutLe32(body, 0); body.resize(24, in.Byte()); body[3] = in.Byte() % 24; break;
    case 1: ordinal = 0x15; PutBe32(body, in.Byte() % 26); break;
    case 2: ordinal = 0x46; PutBe32(body, in.U16()); break;
    case 3: ordinal = 0x65; PutBe32(body, 5); PutBe32(body, 4); PutBe32(body, 0x101); break;
    default: body = in.Bytes(in.Byte() % 48); break;
  }
  const uint32_t size = static_cast<uint32_t>(10 + body.size());
  PutBe32(command, in.Byte() < 240 ? size : in.U32());
  PutBe32(command, ordinal);
  command.insert(command.end(), body.begin(), body.end());
  return command;
}

void LayOutMemory(Input &in, hostile::HostileBoard &board, fuzz::Places &places) {
  const unsigned operations = in.Byte() % 9;
  for (unsigned i = 0; i < operations; ++i) {
    const uint8_t kind = in.Byte() % 8;
    const uint32_t at = places.InWindow(in);
    std::vector<uint8_t> bytes;
    switch (kind) {
      case 0:  // HashLogExtendEvent or HashLogEvent input block
        PutLe16(bytes, in.U16());
        PutLe16(bytes, in.U16());
        test::PutLe32(bytes, places.Any(in));  // HashDataPtr
        test::PutLe32(bytes, fuzz::Length(in));
        test::PutLe32(bytes, in.Byte() % 26);  // PCRIndex
        test::PutLe32(bytes, in.Byte());       // LogEventType
        test::PutLe32(bytes, places.Any(in));  // LogDataPtr
        test::PutLe32(bytes, in.Byte() < 200 ? 32 + in.Byte() % 16 : fuzz::Length(in));
        break;
      case 1: {  // an event record
        const uint8_t pcr = in.Byte();
        test::PutLe32(bytes, pcr < 250 ? pcr % 26 : 0xFFFFFFFF);
        test::PutLe32(bytes, in.Byte());
        std::vector<uint8_t> digest = in.Bytes(20);
        digest.resize(20);
        bytes.insert(bytes.end(), digest.begin(), digest.end());
        const uint8_t size = in.Byte();
        test::PutLe32(bytes, size < 240 ? size % 16 : fuzz::Length(in));
        const std::vector<uint8_t> data = in.Bytes(size % 16);
        bytes.insert(bytes.end(), data.begin(), data.end());
        break;
      }
      case 2: {  // PassThroughToTPM input block
        const std::vector<uint8_t> command = Command(in);
        const uint8_t lengths = in.Byte();
        PutLe16(bytes, lengths < 220 ? static_cast<uint16_t>(8 + command.size()) : in.U16());
        PutLe16(bytes, in.U16());
        PutLe16(bytes, static_cast<uint16_t>(lengths < 200 ? 4 + in.Byte() : fuzz::Length(in)));
        PutLe16(bytes, in.U16());
        bytes.insert(bytes.end(), command.begin(), command.end());
        break;
      }
      case 3:  // HashAll input block
        test::PutLe32(bytes, in.U32());
        test::PutLe32(bytes, places.Any(in));
        test::PutLe32(bytes, fuzz::Length(in));
        test::PutLe32(bytes, in.Byte() < 230 ? 4 : in.U32());
        break;
      case 4:  // MemoryOverwriteRequest input block
        test::PutLe32(bytes, in.U32());
        bytes.push_back(in.Byte());
        break;
      case 5: {  // bytes in the log area, behind its events or over them
        const std::vector<uint8_t> log = in.Bytes(in.Byte() % 64);
        const uint32_t offset = in.U16() % (sim::layout::kTcgLogAreaSize - 64);
        board.Write(sim::layout::kTcgLogAreaBase + offset, log.data(), log.size());
        continue;
      }
      default:
        bytes = in.Bytes(in.Byte() % 64);
        break;
    }
    board.Write(at, bytes.data(), bytes.size());
  }
}

// At most this many caller bytes change in a run: the checks weigh both
// values of each.
constexpr size_t kChangedBytes = 6;

std::vector<hostile::CallerChange> Changes(Input &in, fuzz::Places &places) {
  std::vector<hostile::CallerChange> changes;
  const unsigned count = in.Byte() % 4;
  size_t budget = kChangedBytes;
  for (unsigned i = 0; i < count && budget != 0; ++i) {
    const uint64_t after = 1 + in.Byte() % 64;
    // Another processor changes caller memory; the log is the TCG driver's.
    const uint32_t at = places.InWindow(in, true);
    std::vector<uint8_t> bytes = in.Bytes(1 + in.Byte() % 8);
    if (bytes.size() > budget) bytes.resize(budget);
    budget -= bytes.size();
    changes.push_back({after, at, bytes});
  }
  return changes;
}

// The bytes the changes would give a value they do not hold now.
std::vector<hostile::RacingByte> Weighed(const hostile::HostileBoard &board,
                                         const std::vector<hostile::CallerChange> &changes) {
  std::vector<hostile::RacingByte> weighed;
  for (const hostile::CallerChange &change : changes) {
    const std::vector<uint8_t> now = board.Read(change.address, change.bytes.size());
    for (size_t i = 0; i < change.bytes.size(); ++i) {
      if (now[i] != change.bytes[i]) weighed.push_back({change.address + i, change.bytes[i]});
    }
  }
  return weighed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  hostile::HostileBoard &board = fuzz::SharedBoard();
  ++smi_count.inputs;
  Input in(data, size);
  hostile::RunSetup setup = fuzz::Setup(in);
  const uint8_t tpm = in.Byte();
  // The TPM faults that make a wait run out cost a whole poll count: the rarer choices.
  switch (tpm % 64) {
    case 0:
    case 4:
    case 5: setup.tpm = hostile::TpmMode::Refusing; break;
    case 1: setup.tpm = hostile::TpmMode::Scripted; break;  // never answers
    case 2: setup.tis_faults.burst_zero = static_cast<sim::BurstPhase>(tpm / 16 % 3); break;
    case 3: setup.tis_faults.block = tpm & 0x10 ? sim::RegisterBlockFault::AllOnes : sim::RegisterBlockFault::AllZeros;
      break;
    default: break;
  }
  setup.burst_limit = tpm >= 0xF0 ? 0xFFFF : static_cast<uint16_t>(1 + tpm % 8);
  board.BeginRun(setup);
  fuzz::Places places(board);
  LayOutMemory(in, board, places);

  struct Call {
    sim::LegacyRegisters registers;
    unsigned cpu;
  };
  std::vector<Call> calls;
  const unsigned count = 1 + in.Byte() % 4;
  for (unsigned i = 0; i < count; ++i) {
    const uint8_t function = in.Byte();
    const uint32_t ah = function < 224 ? function % 10 : function;
    const uint32_t al = in.Byte();
    Call call{{.eax = ah << 8 | al}, 0};
    call.registers.edi = places.Any(in);
    call.registers.esi = places.Any(in);
    call.registers.ecx = fuzz::Length(in);
    call.registers.edx = in.Byte() < 200 ? in.Byte() % 26 : in.U32();
    call.cpu = in.Byte();
    calls.push_back(call);
  }
  const std::vector<hostile::CallerChange> changes = Changes(in, places);
  for (const Call &call : calls) {
    ++smi_count.smis;
    const hostile::SmiResult result = board.Raise(call.registers, call.cpu, changes, Weighed(board, changes));
    if (result.unbacked) return 0;
    if (!result.violations.empty()) {
      std::fprintf(stderr, "SMI: EAX 0x%x EBX 0x%x ECX 0x%x EDX 0x%x ESI 0x%x EDI 0x%x on CPU %u, %zu caller changes\n",
                   call.registers.eax, call.registers.ebx, call.registers.ecx, call.registers.edx, call.registers.esi,
                   call.registers.edi, call.cpu, changes.size());
      fuzz::Report(result.violations.front());
    }
  }
  for (const std::string &violation : board.EndRun()) fuzz::Report(violation);
  return 0;
}
