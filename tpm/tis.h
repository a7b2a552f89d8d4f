// The TIS FIFO exchange of the TCG PC Client TPM Interface standard (TIS),
// locality 0, purely polled: TPM_ACCESS is never touched, the exchange relies
// on locality 0 being active already. Every wait is a busy loop on the ACPI PM
// timer; every register access is a single byte.
#pragma once

#include "firmware/uefi_types.h"

// The locality-0 register block of the platform's TPM; the TIS pages of all
// five localities, 4 KiB each, follow from there.
inline constexpr UINTN TPM_TIS_BASE = 0xFED40000;
inline constexpr UINTN TPM_TIS_SIZE = 0x5000;

// Registers, as offsets from a locality's base.
inline constexpr UINTN TPM_STS = 0x18;             // status byte
inline constexpr UINTN TPM_STS_BURST_LOW = 0x19;   // burstCount, low byte
inline constexpr UINTN TPM_STS_BURST_HIGH = 0x1A;  // burstCount, high byte
inline constexpr UINTN TPM_DATA_FIFO = 0x24;

// Bits of the TPM_STS status byte.
inline constexpr UINT8 TPM_STS_VALID = 0x80;          // stsValid: Expect and dataAvail are meaningful
inline constexpr UINT8 TPM_STS_COMMAND_READY = 0x40;  // commandReady
inline constexpr UINT8 TPM_STS_GO = 0x20;             // tpmGo
inline constexpr UINT8 TPM_STS_DATA_AVAIL = 0x10;     // dataAvail
inline constexpr UINT8 TPM_STS_EXPECT = 0x08;         // Expect: the TPM wants more command bytes

// Time-outs of the exchange, in microseconds.
inline constexpr UINT32 TIS_TIMEOUT_COMMAND_READY = 2000000;    // commandReady set before sending
inline constexpr UINT32 TIS_TIMEOUT_COMMAND_COMPLETE = 750000;  // stsValid set, Expect clear after the last byte
inline constexpr UINT32 TIS_TIMEOUT_BURST_COUNT = 750000;       // burstCount not 0
inline constexpr UINT32 TIS_TIMEOUT_RESPONSE = 2000000;         // stsValid and dataAvail set

// Polls are spaced by 107 PM-timer ticks (29.9 us at 3.579545 MHz); the
// time-out accounting counts each as 30 us and ignores the register reads.
inline constexpr UINT32 TIS_POLL_DELAY_TICKS = 107;
inline constexpr UINT32 TIS_POLL_INTERVAL_MICROSECONDS = 30;

// The ACPI PM timer: ACPI I/O base 0x1800 plus the PM1 timer's offset 8. It
// counts at 3.579545 MHz; only its low 24 bits are significant.
inline constexpr UINT16 PM_TIMER_PORT = 0x1808;

// Busy-waits Ticks PM-timer ticks, with PAUSE between timer reads. A timer
// that stops counting ends the wait early: the polls above it stay bounded by
// their poll counts.
VOID PmTimerDelay(UINT32 Ticks);

// Polls the status byte at Register until every bit of SetMask is set and
// every bit of ClearMask clear. EFI_TIMEOUT after the time-out, at once for 0.
[[nodiscard]] EFI_STATUS TisWaitStatus(UINTN Register, UINT8 SetMask, UINT8 ClearMask, UINT32 TimeoutMicroseconds);

// Polls burstCount until it is not 0 (EFI_TIMEOUT after 750,000 us, with
// BurstCount 0); EFI_INVALID_PARAMETER for a null TpmBase or BurstCount.
[[nodiscard]] EFI_STATUS TisReadBurstCount(UINTN TpmBase, UINT16 *BurstCount);

// Sends the first Length bytes of TpmCommandBuffer and waits until the TPM
// holds a complete command. tpmGo is left to the caller.
// EFI_INVALID_PARAMETER for TpmBase 0 or a Length beyond the buffer, with no
// register touched; EFI_TIMEOUT when a wait runs out.
[[nodiscard]] EFI_STATUS TisSendCommand(UINTN TpmBase, UINT32 Length);

// Receives a response into TpmCommandBuffer from offset 0; Length gets its
// paramSize as soon as the header is in, before any test of it.
// EFI_TIMEOUT: no response, or burstCount stayed 0 during the header;
// EFI_DEVICE_ERROR: paramSize below 10, or burstCount stayed 0 during the body;
// EFI_BUFFER_TOO_SMALL: paramSize above 1024 (nothing behind the header is read).
[[nodiscard]] EFI_STATUS TisReceiveResponse(UINTN TpmBase, UINT32 *Length);
