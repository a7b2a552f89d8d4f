// The memory functions that the compiler calls on its own (structure copies,
// zeroed locals) and that OpenSSL's SHA-1 calls by name, served by the core's
// own helpers. The image is built freestanding, so their loops never turn back
// into calls to these functions.
#include <string.h>

#include "firmware/base_lib.h"

extern "C" void *memcpy(void *Destination, const void *Source, size_t Length) {
  CopyMem(Destination, Source, Length);
  return Destination;
}

extern "C" void *memset(void *Buffer, int Value, size_t Length) {
  SetMem(Buffer, Length, static_cast<UINT8>(Value));
  return Buffer;
}
