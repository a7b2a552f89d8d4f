// A hostile TPM against the whole SMI path: a sound request from a legacy
// caller (HashLogExtendEvent, CompactHashLogExtendEvent or PassThroughToTPM),
// and a TPM that answers whatever the input says, in bursts of any size, with
// a status register that may lie; every SMI is checked by the checks of
// support/smi_oracles.h, so a response that the driver mishandles shows as
// memory or log damage, not only as a crash.
//
// Input: the request (byte 0), the pass-through's OPBLength (bytes 1-2), the
// TIS burst limit (byte 3, 0: 0xFFFF), the shape (byte 4: in its low five
// bits a TIS fault, a TPM that never answers or a response cut short of its
// header; bit 5 paramSize taken as it stands rather than made the response's
// length; bit 7 no settle time), then the response the TPM gives to every
// command, filled out with zeros to at least its 10-byte header unless cut.
// A wait that runs out costs its whole poll count, tens of thousands of bus
// accesses, so only the shape asks for one (a fault, no answer, a cut
// response, or a paramSize beyond the bytes offered), never a short input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/bytes.h"

namespace {

constexpr uint32_t kInput = 0x00040100;
constexpr uint32_t kOutput = 0x00040200;
constexpr uint32_t kEvent = 0x00040400;
constexpr uint32_t kData = 0x00040500;
constexpr size_t kMaxResponse = 1100;
constexpr size_t kHeaderSize = 10;
// Shapes beyond the TIS faults 1 to 3.
constexpr uint8_t kNeverAnswers = 4;
constexpr uint8_t kCutShort = 5;

fuzz::SmiCount smi_count{"tpm_fuzzer"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 5 + kMaxResponse) return 0;
  hostile::HostileBoard &board = fuzz::SharedBoard();
  ++smi_count.inputs;
  fuzz::Input in(data, size);
  const uint8_t request = in.Byte();
  const uint16_t output_length = in.U16();
  const uint8_t burst = in.Byte();
  const uint8_t shape = in.Byte();

  hostile::RunSetup setup;
  setup.tpm = hostile::TpmMode::Scripted;
  if (shape % 32 != kNeverAnswers) {
    sim::TpmBytes response = in.Bytes(kMaxResponse);
    if (shape % 32 == kCutShort) {
      response.resize(std::min(response.size(), kHeaderSize - 1));
    } else {
      if (response.size() < kHeaderSize) response.resize(kHeaderSize);
      if ((shape & 0x20) == 0) {
        const auto length = static_cast<uint32_t>(response.size());
        for (int i = 0; i < 4; ++i) response[2 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
      }
    }
    setup.response = std::move(response);
  }
  setup.burst_limit = burst == 0 ? 0xFFFF : burst;
  setup.settle_ns = shape & 0x80 ? 0 : 5'000;
  switch (shape % 32) {
    case 1: setup.tis_faults.expect_stuck = true; break;
    case 2: setup.tis_faults.data_avail_never = true; break;
    case 3: setup.tis_faults.burst_zero = static_cast<sim::BurstPhase>(shape / 64 % 3); break;
    default: break;
  }
  board.BeginRun(setup);

  const std::vector<uint8_t> measured = {'h', 'o', 's', 't', 'i', 'l', 'e'};
  board.Write(kData, measured.data(), measured.size());
  sim::LegacyRegisters registers;
  switch (request % 3) {
    case 0: {  // HashLogExtendEvent of the data into PCR 8
      const std::vector<uint8_t> event = test::EventRecord(8, 0x0D, 0, {1, 2, 3, 4});
      board.Write(kEvent, event.data(), event.size());
      std::vector<uint8_t> ipb = {28, 0, 0, 0};
      for (uint32_t field : {kData, uint32_t(measured.size()), 8u, 0x0Du, kEvent, uint32_t(event.size())}) {
        test::PutLe32(ipb, field);
      }
      board.Write(kInput, ipb.data(), ipb.size());
      registers = {.eax = 0x0100, .esi = kOutput, .edi = kInput};
      break;
    }
    case 1:  // CompactHashLogExtendEvent of the data into PCR 9
      registers = {.eax = 0x0700, .ecx = uint32_t(measured.size()), .edx = 9, .esi = 0x102, .edi = kData};
      break;
    default: {  // PassThroughToTPM of TPM_GetRandom(16)
      const uint16_t opb = static_cast<uint16_t>(5 + output_length % 1100);
      const std::vector<uint8_t> ipb = {22,   0, 0, 0, static_cast<uint8_t>(opb), static_cast<uint8_t>(opb >> 8),
                                        0,    0, 0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0, 0x46, 0, 0, 0, 16};
      board.Write(kInput, ipb.data(), ipb.size());
      registers = {.eax = 0x0200, .esi = kOutput, .edi = kInput};
      break;
    }
  }
  ++smi_count.smis;
  const hostile::SmiResult result = board.Raise(registers);
  if (result.unbacked) fuzz::Report("a sound request touched memory the host cannot back");
  fuzz::CheckResult(result);
  return 0;
}
