// The memory functions the image defines (image/compiler_runtime.cpp): the
// compiler emits calls to them, and OpenSSL's SHA-1 calls them by name.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *destination, const void *source, size_t length);
void *memset(void *buffer, int value, size_t length);

#ifdef __cplusplus
}
#endif
