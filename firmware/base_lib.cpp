/*
 * Byte-by-byte memory move and fill, so neither needs aligned buffers.
 */
#include "firmware/base_lib.h"

VOID CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  auto *To = static_cast<UINT8 *>(Destination);
  const auto *From = static_cast<const UINT8 *>(Source);
  if (To == From || Length == 0) {
    return;
  }
  // Upward order is correct when the destination starts below the source or past its end; any
  // other overlap needs the downward loop, which reads the shared bytes before overwriting them.
  if (To < From || To >= From + Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
    return;
  }
  for (UINTN Index = Length; Index > 0; Index--) {
    To[Index - 1] = From[Index - 1];
  }
}

VOID SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  auto *To = static_cast<UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = Value;
  }
}
