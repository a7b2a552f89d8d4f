// A hostile TPM against the TPM transport: whatever bytes and paramSize the
// TPM answers with, in bursts of any size, TpmCommand must stay inside the
// command buffer and inside each destination it was given. Input layout:
//   byte 0      the command: 0 TPM_Extend, 1 TPM_GetCapability, 2 a raw pass-through
//   byte 1      the TIS burst limit (0 taken as 1)
//   bytes 2-3   the pass-through's output size (little-endian, at most 1100)
//   then        the response the TPM gives
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/machine.h"
#include "sim/pm_timer/pm_timer.h"
#include "sim/tpm/scripted_engine.h"
#include "sim/tpm/tis_tpm.h"
#include "tpm/tpm_command.h"

namespace {

constexpr UINTN kTis = 0xFED40000;
constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardSize = 16;

// A destination with guard bytes on both sides.
class Guarded {
 public:
  explicit Guarded(size_t size) : size_(size), bytes_(size + 2 * kGuardSize, kGuard) {}
  uint8_t *data() { return bytes_.data() + kGuardSize; }
  size_t size() const { return size_; }
  void CheckGuards() const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (bytes_[i] != kGuard || bytes_[kGuardSize + size_ + i] != kGuard) std::abort();
    }
  }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > 4 + 1100) return 0;
  const uint8_t command = data[0] % 3;
  sim::TisConfig config;
  config.burst_limit = data[1] == 0 ? 1 : data[1];
  config.execution_ns = 0;
  const size_t out_size = (data[2] | data[3] << 8) % 1101;

  sim::Machine machine;
  machine.trace.enabled = false;
  // Slow timer reads: a wait polls as often, but each delay between polls takes
  // few reads, so a response that runs into a time-out costs little host time.
  sim::PmTimerConfig timer;
  timer.read_ns = 15'000;
  machine.Install<sim::PmTimer>(timer);
  auto engine = std::make_unique<sim::ScriptedEngine>(sim::TpmBytes(data + 4, data + size));
  machine.Install<sim::TisTpm>(config, std::move(engine));

  TpmHeaderRecord header{};
  EFI_STATUS status = EFI_SUCCESS;
  switch (command) {
    case 0: {
      const TpmHeaderRecord request = {0x00C1, 34, 0x14};
      const UINT8 digest[20] = {};
      Guarded out_digest(20);
      status = TpmCommand(kTis, "%h%d%r%/%h%r", &request, UINT32{7}, digest, UINTN{20}, &header, out_digest.data(),
                          UINTN{20});
      out_digest.CheckGuards();
      break;
    }
    case 1: {
      const TpmHeaderRecord request = {0x00C1, 22, 0x65};
      UINT32 response_size = 0;
      Guarded flags(22);
      status = TpmCommand(kTis, "%h%d%d%d%/%h%d%r", &request, UINT32{4}, UINT32{4}, UINT32{0x108}, &header,
                          &response_size, flags.data(), UINTN{22});
      flags.CheckGuards();
      break;
    }
    default: {
      const UINT8 raw[10] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x99};
      Guarded out(out_size);
      status = TpmCommand(kTis, "%r%/%r", raw, UINTN{sizeof(raw)}, out.data(), UINTN{out.size()});
      out.CheckGuards();
      break;
    }
  }
  // Only the statuses of the transport come back.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT && status != EFI_DEVICE_ERROR && status != EFI_BUFFER_TOO_SMALL)
    std::abort();
  return 0;
}
