// Included by OpenSSL's SHA-1 sources, which use nothing it declares.
#pragma once

#include <stddef.h>
