// OpenSSL's own <openssl/sha.h>, configured for UEFI, which takes the UEFI
// base types from its environment: declare them, then take the real header.
#pragma once

#include "uefi_base_types.h"
#include_next <openssl/sha.h>
