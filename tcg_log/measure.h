// The two steps every measuring function shares: the SHA-1 of a buffer, and
// the measurement of one event (its digest, TPM_Extend of its PCR, its record
// appended to the event log).
#pragma once

#include "firmware/tcg.h"

// SHA-1 of the Length bytes at Data, hashed in place in one pass, into the 20
// bytes at Digest (stored nowhere when Digest is null). A null Data with a
// Length reads nothing and gives the digest of empty input. The context comes
// from SMRAM pool and goes back before the call returns.
// EFI_OUT_OF_RESOURCES, Digest untouched, when the pool cannot give it.
[[nodiscard]] EFI_STATUS Sha1HashData(const VOID *Data, UINT64 Length, UINT8 *Digest);

// Measures one event. EventHeader is the measuring function's own copy of the
// header, taken once when it was checked (or a record built in SMRAM): its
// PCRIndex, Digest and EventSize are the ones extended and logged, whatever
// the caller's memory holds meanwhile. With a HashLength, the SHA-1 of
// HashData goes into EventHeader's Digest and, when RecordDigest is not null,
// into the caller's record there as well, before the TPM is asked; a HashLength
// of 0 keeps the Digest the header carries. EventData is the header's
// EventSize bytes of event data.
// EFI_OUT_OF_RESOURCES  no SHA-1 context (nothing sent or logged), or the log is
//                       full (the PCR is extended, nothing logged)
// EFI_DEVICE_ERROR      the TPM refused TPM_Extend; nothing logged
// otherwise             the status of a failed exchange with the TPM; nothing logged
[[nodiscard]] EFI_STATUS TpmExtendAndLog(const VOID *HashData, UINT64 HashLength, TCG_PCR_EVENT_HDR *EventHeader,
                                         const VOID *EventData, UINT8 *RecordDigest);
