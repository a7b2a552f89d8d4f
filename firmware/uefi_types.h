// Base types and status codes of the UEFI and PI interfaces, written from the
// UEFI 2.x and PI 1.x standards. Freestanding: no hosted header.
#pragma once

#include <cstddef>
#include <cstdint>

// Calling convention of every firmware interface. On the firmware target the
// UEFI convention is the compiler's default; the host platform builds both
// sides with its own convention, so nothing is needed there.
#define EFIAPI

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uintptr_t;
using INTN = intptr_t;
using BOOLEAN = UINT8;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = VOID *;
using EFI_EVENT = VOID *;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;

// UINTN also carries EFI_STATUS, whose error flag is bit 63, and the table offsets asserted in
// other headers count 8 bytes per pointer; both fail with a 32-bit UINTN.
static_assert(sizeof(UINTN) == 8, "the driver is built for x86-64 only");

// BOOLEAN is a plain byte, so a value from firmware may be non-zero without being 1; test it
// against FALSE rather than for equality with TRUE.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// The braces make the 1 a 64-bit value before the shift; a plain int shifted by 63 would be
// undefined.
inline constexpr EFI_STATUS EFI_ERROR_BIT = EFI_STATUS{1} << 63;

// EncodeError(14), for example, gives 0x800000000000000E, the value of EFI_NOT_FOUND.
constexpr EFI_STATUS EncodeError(UINTN Code) { return EFI_ERROR_BIT | Code; }
// Looks at the top bit only, so UEFI warning codes, which are small non-zero numbers, do not count
// as errors. This differs from comparing with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }
// The code number of a status: the status with its error bit cleared.
constexpr UINTN StatusCodeNumber(EFI_STATUS Status) { return Status & ~EFI_ERROR_BIT; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
// The normal answer to a call that only asks for a size, yet it has the error bit set, so wrapping
// such a call in RETURN_ON_ERROR would leave the function too early.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
// The numbering jumps from 28 to 31 as in the UEFI standard; these values are shared with the
// firmware and must not be closed up.
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);

// Propagate a failing status to the caller: the one early-return helper.
#define RETURN_ON_ERROR(Expression)                  \
  do {                                               \
    const EFI_STATUS ReturnOnErrorStatus_ = (Expression); \
    if (EFI_ERROR(ReturnOnErrorStatus_)) {           \
      return ReturnOnErrorStatus_;                   \
    }                                                \
  } while (0)

#pragma pack(push, 1)
// Packing lowers the alignment to 1, so a GUID may sit at any byte address. The first three fields
// are little-endian numbers, while Data4 is plain bytes in written order.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
#pragma pack(pop)
static_assert(sizeof(EFI_GUID) == 16);

// HeaderSize covers the whole table, not just these 24 bytes, and CRC32 is computed over that size
// with the CRC32 field itself taken as zero.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Memory types of the UEFI memory map.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // Runtime code and data stay in use by the firmware after ExitBootServices, whereas boot
  // services memory is then free for the operating system.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // A bound, not a type: the standard types are those below it.
  EfiMaxMemoryType = 15,
};

// The unit of page counts in allocations and memory descriptors, whatever page size the
// processor's tables use.
inline constexpr UINT64 EFI_PAGE_SIZE = 4096;
inline constexpr UINT64 EFI_MEMORY_RO = 0x20000;  // bit 17 of a descriptor's Attribute

struct EFI_MEMORY_DESCRIPTOR {
  // May exceed EfiMaxMemoryType, since UEFI leaves values from 0x70000000 up to OEMs and OS
  // loaders; check the range before using it as an index.
  UINT32 Type;
  // Spells out the 4 bytes that 8-byte alignment needs, putting PhysicalStart at offset 8.
  UINT32 Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages, not bytes. With PhysicalStart 0x100000 and 16 pages the range ends just
  // before 0x100000 + 16 * 0x1000 = 0x110000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// Header of the memory attributes table; descriptors of DescriptorSize bytes follow.
struct EFI_MEMORY_ATTRIBUTES_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  // The stride between entries, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR). Entry N starts 16
  // + N * DescriptorSize bytes from the start of the table.
  UINT32 DescriptorSize;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) == 16);

enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeMaximum = 6,
};

// Capability bits 56..58 of a GCD memory space descriptor.
inline constexpr UINT64 EFI_MEMORY_PRESENT = 0x0100000000000000ULL;
inline constexpr UINT64 EFI_MEMORY_INITIALIZED = 0x0200000000000000ULL;
// These are three separate bits. To require all of them, mask with 0x0700000000000000 and compare
// with that same mask; a mere non-zero test would accept any one.
inline constexpr UINT64 EFI_MEMORY_TESTED = 0x0400000000000000ULL;

// Length is in bytes here, unlike the page count of EFI_MEMORY_DESCRIPTOR. Capabilities tells what
// the range supports, Attributes what is currently set.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // Fills offsets 36 to 39 so that the two handles are 8-byte aligned and the size comes to 56.
  UINT32 Pad;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);

// PI SMRAM descriptor, as reported by EFI_SMM_ACCESS2_PROTOCOL.GetCapabilities.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // The address at which the processor sees the region; it can differ from PhysicalStart, so code
  // that touches the memory uses this one.
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);

// VendorGuid tells what VendorTable points to, so the pointer may be cast only after the GUID has
// matched.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// HOB list records (PI volume 3).
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
// Ends a walk of the HOB list, which carries no count.
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  // Length of the whole record, header included, and so the step to the next one: a 16-byte CPU
  // record is followed by the next header at +16. A zero here would keep a walk on the same record
  // forever.
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  // A number of address bits, not a byte count: 36 means 2^36 bytes, or 64 GiB. Shifting a 64-bit
  // 1 by this value is defined only below 64.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);
static_assert(offsetof(EFI_HOB_CPU, SizeOfMemorySpace) == 8);
