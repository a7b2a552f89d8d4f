#include "tpm/tis.h"

#include "firmware/hardware.h"
#include "tpm/tpm_command.h"

namespace {

// The timer's 24-bit count compared as a signed difference: a wait ends once
// bit 23 of (target - now) is set, also across the counter's wrap. A chunk
// stays far below 2^23 ticks, half the counter's range.
constexpr UINT32 PM_TIMER_CHUNK_SHIFT = 22;
constexpr UINT32 PM_TIMER_CHUNK_TICKS = 1u << PM_TIMER_CHUNK_SHIFT;
constexpr UINT32 PM_TIMER_SIGN_BIT = 1u << 23;
// A counting timer moves every 279 ns, well within one port read; one that
// reads the same value this many times in a row is not counting (its port not
// decoded and reading all ones, the ACPI base elsewhere, a stuck counter), and
// the chunk ends rather than hold the processor in SMM for good.
constexpr UINT32 PM_TIMER_STALLED_READS = 32;

VOID PmTimerWaitChunk(UINT32 Ticks) {
  UINT32 Previous = IoRead32(PM_TIMER_PORT);
  const UINT32 Target = Previous + Ticks;
  UINT32 Unchanged = 0;
  for (;;) {
    const UINT32 Now = IoRead32(PM_TIMER_PORT);
    if (((Target - Now) & PM_TIMER_SIGN_BIT) != 0) {
      return;
    }
    Unchanged = Now == Previous ? Unchanged + 1 : 0;
    if (Unchanged == PM_TIMER_STALLED_READS) {
      return;
    }
    Previous = Now;
    CpuPause();
  }
}

// The one bounded poll of the exchange: asks IsMet, then waits one poll
// interval, until it answers true or the time-out has been counted off.
template <class Condition>
[[nodiscard]] EFI_STATUS TisPoll(UINT32 TimeoutMicroseconds, Condition IsMet) {
  for (UINT64 Elapsed = 0; Elapsed < TimeoutMicroseconds; Elapsed += TIS_POLL_INTERVAL_MICROSECONDS) {
    if (IsMet()) {
      return EFI_SUCCESS;
    }
    PmTimerDelay(TIS_POLL_DELAY_TICKS);
  }
  return EFI_TIMEOUT;
}

// Reads response bytes until Received reaches Until, drawing on what is left
// of the current burst first and on fresh burst counts after it.
[[nodiscard]] EFI_STATUS TisReadFifo(UINTN TpmBase, UINT32 Until, UINT32 *Received, UINT16 *BurstLeft) {
  while (*Received < Until) {
    if (*BurstLeft == 0) {
      RETURN_ON_ERROR(TisReadBurstCount(TpmBase, BurstLeft));
    }
    TpmCommandBuffer[*Received] = MmioRead8(TpmBase + TPM_DATA_FIFO);
    ++*Received;
    --*BurstLeft;
  }
  return EFI_SUCCESS;
}

}  // namespace

VOID PmTimerDelay(UINT32 Ticks) {
  PmTimerWaitChunk(Ticks & (PM_TIMER_CHUNK_TICKS - 1));
  for (UINT32 Chunk = 0; Chunk < (Ticks >> PM_TIMER_CHUNK_SHIFT); ++Chunk) {
    PmTimerWaitChunk(PM_TIMER_CHUNK_TICKS);
  }
}

EFI_STATUS TisWaitStatus(UINTN Register, UINT8 SetMask, UINT8 ClearMask, UINT32 TimeoutMicroseconds) {
  return TisPoll(TimeoutMicroseconds, [&] {
    const UINT8 Status = MmioRead8(Register);
    return (Status & SetMask) == SetMask && (Status & ClearMask) == 0;
  });
}

EFI_STATUS TisReadBurstCount(UINTN TpmBase, UINT16 *BurstCount) {
  if (TpmBase == 0 || BurstCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return TisPoll(TIS_TIMEOUT_BURST_COUNT, [&] {
    const UINT8 Low = MmioRead8(TpmBase + TPM_STS_BURST_LOW);
    const UINT8 High = MmioRead8(TpmBase + TPM_STS_BURST_HIGH);
    *BurstCount = static_cast<UINT16>(Low + 256 * High);
    return *BurstCount != 0;
  });
}

EFI_STATUS TisSendCommand(UINTN TpmBase, UINT32 Length) {
  if (TpmBase == 0 || Length > TPM_COMMAND_BUFFER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  MmioWrite8(TpmBase + TPM_STS, TPM_STS_COMMAND_READY);
  RETURN_ON_ERROR(TisWaitStatus(TpmBase + TPM_STS, TPM_STS_COMMAND_READY, 0, TIS_TIMEOUT_COMMAND_READY));

  // The status is not looked at between bursts: Expect is examined once, after the last byte.
  UINT32 Sent = 0;
  while (Sent < Length) {
    UINT16 Burst = 0;
    if (EFI_ERROR(TisReadBurstCount(TpmBase, &Burst))) {
      return EFI_TIMEOUT;
    }
    for (; Burst > 0 && Sent < Length; --Burst, ++Sent) {
      MmioWrite8(TpmBase + TPM_DATA_FIFO, TpmCommandBuffer[Sent]);
    }
  }
  return TisWaitStatus(TpmBase + TPM_STS, TPM_STS_VALID, TPM_STS_EXPECT, TIS_TIMEOUT_COMMAND_COMPLETE);
}

EFI_STATUS TisReceiveResponse(UINTN TpmBase, UINT32 *Length) {
  if (EFI_ERROR(TisWaitStatus(TpmBase + TPM_STS, TPM_STS_VALID | TPM_STS_DATA_AVAIL, 0, TIS_TIMEOUT_RESPONSE))) {
    return EFI_TIMEOUT;
  }
  // Every byte read counts against the burst, the header's last one included.
  UINT32 Received = 0;
  UINT16 BurstLeft = 0;
  if (EFI_ERROR(TisReadFifo(TpmBase, TPM_HEADER_SIZE, &Received, &BurstLeft))) {
    return EFI_TIMEOUT;
  }
  const UINT32 ParamSize = TpmReadBigEndian(TpmCommandBuffer + offsetof(TpmHeaderRecord, paramSize), sizeof(UINT32));
  *Length = ParamSize;
  if (ParamSize == TPM_HEADER_SIZE) {
    return EFI_SUCCESS;
  }
  if (ParamSize < TPM_HEADER_SIZE) {
    return EFI_DEVICE_ERROR;
  }
  if (ParamSize > TPM_COMMAND_BUFFER_SIZE) {
    return EFI_BUFFER_TOO_SMALL;
  }
  // Bytes the TPM offers behind paramSize stay unread; the caller's commandReady discards them.
  if (EFI_ERROR(TisReadFifo(TpmBase, ParamSize, &Received, &BurstLeft))) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}
