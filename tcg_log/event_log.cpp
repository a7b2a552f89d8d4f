#include "tcg_log/event_log.h"

#include "firmware/base_lib.h"
#include "firmware/tcg_service_state.h"

namespace {

constexpr UINT64 EVENT_HEADER_SIZE = sizeof(TCG_PCR_EVENT_HDR);

}  // namespace

VOID TcgLogFindLastEvent() {
  const UINT64 Lasa = TcgServiceState.TcpaTable.Lasa;
  const UINT64 Laml = TcgServiceState.TcpaTable.Laml;
  if (Lasa == 0) {
    return;
  }
  // Offsets from LASA: nothing at or past LASA + LAML is ever read, and a
  // record that would reach past the area is not counted.
  UINT64 Offset = 0;
  UINT64 LastEvent = 0;
  while (Laml - Offset >= EVENT_HEADER_SIZE) {
    const UINT8 *Record = static_cast<const UINT8 *>(PhysicalToPointer(Lasa + Offset));
    if (ReadUnaligned32(Record + offsetof(TCG_PCR_EVENT_HDR, PCRIndex)) == TCG_LOG_END_MARKER) {
      break;
    }
    const UINT64 RecordSize = EVENT_HEADER_SIZE + ReadUnaligned32(Record + offsetof(TCG_PCR_EVENT_HDR, EventSize));
    if (RecordSize > Laml - Offset) {
      break;
    }
    LastEvent = Lasa + Offset;
    Offset += RecordSize;
  }
  TcgServiceState.LastEventAddress = LastEvent;
  TcgServiceState.LogBytesUsed = Offset;
}

EFI_STATUS TcgLogAppendEvent(const TCG_PCR_EVENT_HDR *EventHeader, const UINT8 *EventData) {
  // The header is read once, into a copy: the record written carries the very
  // EventSize that was checked, whatever the caller's memory holds meanwhile.
  TCG_PCR_EVENT_HDR Header;
  CopyMem(&Header, EventHeader, sizeof(Header));
  const UINT64 Size = EVENT_HEADER_SIZE + Header.EventSize;
  if (TcgServiceState.TcpaTable.Lasa == 0 ||
      TcgServiceState.LogBytesUsed + Size > TcgServiceState.TcpaTable.Laml) {
    return EFI_OUT_OF_RESOURCES;
  }
  const UINT64 Address = TcgServiceState.TcpaTable.Lasa + TcgServiceState.LogBytesUsed;
  TcgServiceState.LastEventAddress = Address;
  TcgServiceState.LogBytesUsed += Size;
  // Data first: it may lie in the free space where the header is about to go.
  auto *Record = static_cast<UINT8 *>(PhysicalToPointer(Address));
  if (Header.EventSize != 0) {
    CopyMem(Record + EVENT_HEADER_SIZE, EventData, Header.EventSize);
  }
  CopyMem(Record, &Header, sizeof(Header));
  return EFI_SUCCESS;
}
