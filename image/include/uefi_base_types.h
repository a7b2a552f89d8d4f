// The UEFI base types that OpenSSL's UEFI configuration expects its build
// environment to declare; force-included into OpenSSL's sources. They are the
// same types the driver's firmware/uefi_types.h names, so both may meet in one
// translation unit.
#pragma once

typedef __INT8_TYPE__ INT8;
typedef __UINT8_TYPE__ UINT8;
typedef __INT16_TYPE__ INT16;
typedef __UINT16_TYPE__ UINT16;
typedef __INT32_TYPE__ INT32;
typedef __UINT32_TYPE__ UINT32;
typedef __INT64_TYPE__ INT64;
typedef __UINT64_TYPE__ UINT64;
