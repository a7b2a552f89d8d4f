// The GUIDs and numbers of the UEFI and PI standards that the simulated
// firmware hands out, written here from the standards themselves rather than
// taken from the driver, so a wrong value on either side cannot agree with
// itself. The record layouts are the shared interface (firmware/*.h).
#pragma once

#include <cstdint>

#include "firmware/uefi_types.h"

namespace sim::uefi {

// Protocols.
inline constexpr EFI_GUID kSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
inline constexpr EFI_GUID kSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
inline constexpr EFI_GUID kSmmSwDispatch2ProtocolGuid = {
    0x18A3C6DC, 0x5EEA, 0x48C8, {0xA1, 0xC1, 0xB5, 0x33, 0x89, 0xF9, 0x89, 0x99}};
inline constexpr EFI_GUID kSmmCpuProtocolGuid = {
    0xEB346B97, 0x975F, 0x4A9F, {0x8B, 0x22, 0xF8, 0xE9, 0x2B, 0xB3, 0xD5, 0x69}};
inline constexpr EFI_GUID kSmmVariableProtocolGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
inline constexpr EFI_GUID kSmmEndOfDxeProtocolGuid = {
    0x24E70042, 0xD5C5, 0x4260, {0x8C, 0x39, 0x0A, 0xD3, 0xAA, 0x32, 0xE9, 0x3D}};
inline constexpr EFI_GUID kSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
// The TCG EFI Protocol of TCG 1.2 boot firmware.
inline constexpr EFI_GUID kTcgProtocolGuid = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
// The 1-byte interface through which the legacy TCG SMM driver publishes its SMI value.
inline constexpr EFI_GUID kTcgLegacySwSmiProtocolGuid = {
    0x41E8252A, 0x9859, 0x4584, {0xA0, 0x83, 0x2B, 0x06, 0x03, 0x3B, 0x05, 0x5C}};

// Configuration tables.
inline constexpr EFI_GUID kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
inline constexpr EFI_GUID kHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kMemoryAttributesTableGuid = {
    0xDCFA911D, 0x26EB, 0x469F, {0xA2, 0x20, 0x38, 0xB7, 0xDC, 0x46, 0x12, 0x20}};

// Table signatures and revisions.
inline constexpr uint64_t kSystemTableSignature = 0x5453595320494249;  // "IBI SYST"
inline constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42;  // "BOOTSERV"
inline constexpr uint64_t kDxeServicesSignature = 0x565245535F455844;  // "DXE_SERV"
inline constexpr uint64_t kSmstSignature = 0x54534D53;  // "SMST"
inline constexpr uint32_t kUefiRevision = (2u << 16) | 70;  // UEFI 2.7
inline constexpr uint32_t kPiRevision = (1u << 16) | 70;  // PI 1.7

// Memory map types.
inline constexpr uint32_t kReservedMemoryType = 0;
inline constexpr uint32_t kBootServicesCode = 3;
inline constexpr uint32_t kBootServicesData = 4;
inline constexpr uint32_t kRuntimeServicesCode = 5;
inline constexpr uint32_t kRuntimeServicesData = 6;
inline constexpr uint32_t kConventionalMemory = 7;
inline constexpr uint32_t kAcpiMemoryNvs = 10;
inline constexpr uint32_t kPersistentMemory = 14;
inline constexpr uint32_t kMaxMemoryType = 15;
inline constexpr uint32_t kFirstOemMemoryType = 0x70000000;  // OEM and OS-loader types from here up
inline constexpr uint32_t kMemoryDescriptorVersion = 1;

// Memory attributes (memory map, attributes table) and GCD capabilities.
inline constexpr uint64_t kMemoryUc = 0x1;
inline constexpr uint64_t kMemoryWc = 0x2;
inline constexpr uint64_t kMemoryWt = 0x4;
inline constexpr uint64_t kMemoryWb = 0x8;
inline constexpr uint64_t kMemoryCacheable = kMemoryUc | kMemoryWc | kMemoryWt | kMemoryWb;
inline constexpr uint64_t kMemoryXp = 0x4000;
inline constexpr uint64_t kMemoryRo = 0x20000;
inline constexpr uint64_t kMemoryPresent = uint64_t{1} << 56;
inline constexpr uint64_t kMemoryInitialized = uint64_t{1} << 57;
inline constexpr uint64_t kMemoryTested = uint64_t{1} << 58;
inline constexpr uint64_t kMemoryRuntime = uint64_t{1} << 63;

// GCD memory types.
inline constexpr uint32_t kGcdNonExistent = 0;
inline constexpr uint32_t kGcdReserved = 1;
inline constexpr uint32_t kGcdSystemMemory = 2;
inline constexpr uint32_t kGcdMemoryMappedIo = 3;

// SMRAM region state bits.
inline constexpr uint64_t kSmramClosed = 0x2;
inline constexpr uint64_t kSmramCacheable = 0x8;
inline constexpr uint64_t kSmramAllocated = 0x10;

// HOB types and lengths.
inline constexpr uint16_t kHobHandoff = 0x0001;
inline constexpr uint16_t kHobMemoryAllocation = 0x0002;
inline constexpr uint16_t kHobResourceDescriptor = 0x0003;
inline constexpr uint16_t kHobGuidExtension = 0x0004;
inline constexpr uint16_t kHobCpu = 0x0006;
inline constexpr uint16_t kHobEndOfList = 0xFFFF;
inline constexpr uint16_t kHobHandoffLength = 56;
inline constexpr uint16_t kHobMemoryAllocationLength = 48;
inline constexpr uint16_t kHobResourceDescriptorLength = 48;
inline constexpr uint16_t kHobCpuLength = 16;
inline constexpr uint16_t kHobEndOfListLength = 8;

}  // namespace sim::uefi
