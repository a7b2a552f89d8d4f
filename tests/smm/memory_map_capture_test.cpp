// The End-of-DXE capture of the firmware's memory maps and the ReadyToLock
// switch, seen through the buffer test that reads what they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "firmware/handles.h"
#include "firmware_fixture.h"
#include "sim/board_layout.h"
#include "sim/firmware/board_maps.h"
#include "sim/firmware/uefi_ids.h"
#include "smm/buffer_validation.h"

namespace {

using namespace sim::layout;
using sim::kSmramPoolBase;
using sim::kUntestedReservedBase;
using sim::kUntestedReservedSize;
using sim::MemoryDescriptor;

// Reads the driver's raw copy by its recorded stride: entry 1 starts at byte 48, although the
// structure has 40 bytes. Indexing the copy as an array of structures would misread it. With a
// count of zero the pointer is not touched, so a failed capture gives an empty vector.
std::vector<EFI_MEMORY_DESCRIPTOR> CapturedDescriptors() {
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(CapturedMemoryMapCount);
  for (uint64_t i = 0; i < CapturedMemoryMapCount; ++i)
    std::memcpy(&descriptors[i], CapturedMemoryMap + i * CapturedDescriptorSize, sizeof(EFI_MEMORY_DESCRIPTOR));
  return descriptors;
}

// Start addresses stand in for whole descriptors in the comparisons. They show which entries were
// kept and in what order.
std::vector<uint64_t> Starts(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors) {
  std::vector<uint64_t> starts;
  for (const EFI_MEMORY_DESCRIPTOR &descriptor : descriptors) starts.push_back(descriptor.PhysicalStart);
  return starts;
}

// The starts of the map's descriptors of these types, in the capture's order:
// by address (the board's maps describe no range twice).
std::vector<uint64_t> StartsOfTypes(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, std::vector<uint32_t> types) {
  std::vector<EFI_MEMORY_DESCRIPTOR> selected;
  for (const EFI_MEMORY_DESCRIPTOR &descriptor : map) {
    if (std::find(types.begin(), types.end(), descriptor.Type) != types.end()) selected.push_back(descriptor);
  }
  std::vector<uint64_t> starts = Starts(selected);
  std::sort(starts.begin(), starts.end());
  return starts;
}

// 0x05555556 entries of 48 bytes: 0x100000020 bytes, 0x20 in 32 bits.
constexpr uint32_t kWrappingEntries = 0x05555556;

class MemoryMapCaptureTest : public test::FirmwareFixture {};

TEST_F(MemoryMapCaptureTest, EndOfDxeCopiesWhatTheBufferTestNeedsAndReleasesTheRest) {
  sim::Firmware &fw = Boot();
  Start();
  const uint64_t boot_bytes = boot_pool().bytes_in_use();
  fw.InstallEndOfDxe();
  EXPECT_EQ(boot_pool().bytes_in_use(), boot_bytes) << "the memory map and the GCD map went back";
  EXPECT_EQ(boot_pool().invalid_frees(), 0u);

  ASSERT_EQ(CapturedDescriptorSize, 48u);
  EXPECT_EQ(Starts(CapturedDescriptors()), StartsOfTypes(fw.memory_map(), {0, 5, 6, 10}));
  ASSERT_TRUE(InSmramPool(CapturedMemoryMap));
  for (uint64_t i = 0; i < CapturedMemoryMapCount; ++i) {
    const uint8_t *padding = CapturedMemoryMap + i * 48 + sizeof(EFI_MEMORY_DESCRIPTOR);
    EXPECT_EQ(std::vector<uint8_t>(padding, padding + 8), std::vector<uint8_t>(8, 0x5A)) << "whole descriptors";
  }
  ASSERT_EQ(UntestedReservedCount, 1u);
  EXPECT_TRUE(InSmramPool(UntestedReservedRanges));
  EXPECT_EQ(UntestedReservedRanges[0].BaseAddress, kUntestedReservedBase);
  EXPECT_EQ(UntestedReservedRanges[0].Length, kUntestedReservedSize);
  ASSERT_TRUE(InSmramPool(MemoryAttributesTableCopy));
  // Copied whole, then only the read-only runtime entries kept, by address.
  const size_t table_size = 16 + 4 * 48;
  EXPECT_EQ(smram_pool().BlockAt(reinterpret_cast<uint64_t>(MemoryAttributesTableCopy))->size, table_size);
  ASSERT_EQ(MemoryAttributesTableCopy->NumberOfEntries, 2u);
  const auto *kept = reinterpret_cast<const uint8_t *>(MemoryAttributesTableCopy + 1);
  const auto *table = static_cast<const uint8_t *>(PhysicalToPointer(fw.memory_attributes_table_address()));
  EXPECT_EQ(std::memcmp(kept, table + 16, 48), 0) << "read-only runtime code, whole";
  EXPECT_EQ(std::memcmp(kept + 48, table + 16 + 2 * 48, 48), 0) << "read-only runtime data, whole";

  EXPECT_TRUE(IsBufferOutsideSmramValid(kCallerScratchBase, 0x100)) << "not locked yet";
  fw.InstallReadyToLock();
  EXPECT_EQ(SmmLocked, 1);
  CheckRanges({
      {"the legacy caller's low memory", kCallerScratchBase, 0x100, false},
      {"boot-services pool", kBootPoolBase, 0x10, false},
      {"caller-reserved memory", kCallerReservedBase + 0x1000, 0x1000, true},
      {"the whole of caller-reserved memory", kCallerReservedBase, kCallerReservedSize, true},
      {"one byte past caller-reserved memory", kCallerReservedBase, kCallerReservedSize + 1, false},
      {"the extended BIOS data area", kEbdaBase, 0x100, true},
      {"read-only runtime code", kRuntimeCodeBase, 0x10, false},
      {"non-executable runtime code", kRuntimeCodeBase + sim::kRuntimeCodeReadOnlySize, 0x10, true},
      {"read-only runtime data", kRuntimeDataBase + 0x100, 0x10, false},
      {"writable runtime data", kRuntimeDataBase + sim::kRuntimeDataReadOnlySize, 0x10, true},
      {"across runtime code and data", kRuntimeDataBase - 8, 0x10, false},
      {"ACPI NVS", kAcpiNvsBase, 0x100, true},
      {"the TCG log area", kTcgLogAreaBase, kTcgLogAreaSize, true},
      {"reaching into untested reserved memory", kUntestedReservedBase - 8, 0x10, false},
      {"SMRAM pool", kSmramPoolBase, 8, false},
  });
}

TEST_F(MemoryMapCaptureTest, OnlyReservedRuntimeAndNvsDescriptorsAreCaptured) {
  sim::FirmwareConfig config;
  config.memory_map.emplace();
  for (uint32_t type = 0; type < 15; ++type)
    config.memory_map->push_back(MemoryDescriptor(type, kCallerReservedBase + type * 0x10000, 0x10000, 0xF));
  Boot(config);
  Start();
  Lock();
  EXPECT_EQ(Starts(CapturedDescriptors()), StartsOfTypes(*config.memory_map, {0, 5, 6, 10}));
  for (uint32_t type = 0; type < 15; ++type) {
    SCOPED_TRACE(type);
    const bool firmware_memory = type == 0 || type == 5 || type == 6 || type == 10;
    EXPECT_EQ(IsBufferOutsideSmramValid(kCallerReservedBase + type * 0x10000, 0x10000), firmware_memory);
  }
}

// The buffer test bisects what the capture left; a map reported in another
// order, with a range described twice and one inside another, answers as the
// board's own does.
TEST_F(MemoryMapCaptureTest, AMapOutOfAddressOrderIsSortedOnceAtTheCapture) {
  sim::FirmwareConfig config;
  config.memory_map = sim::BoardMemoryMap();
  std::reverse(config.memory_map->begin(), config.memory_map->end());
  config.memory_map->push_back(MemoryDescriptor(0, kCallerReservedBase, kCallerReservedSize, 0xF));
  config.memory_map->push_back(MemoryDescriptor(10, kCallerReservedBase + 0x10000, 0x1000, 0xF));
  Boot(config);
  Start();
  Lock();
  const std::vector<uint64_t> starts = Starts(CapturedDescriptors());
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  EXPECT_EQ(starts, StartsOfTypes(sim::BoardMemoryMap(), {0, 5, 6, 10}));
  CheckRanges({
      {"caller-reserved memory", kCallerReservedBase + 0x1000, 0x1000, true},
      {"the extended BIOS data area", kEbdaBase, 0x100, true},
      {"ACPI NVS", kAcpiNvsBase, 0x100, true},
      {"the TCG log area", kTcgLogAreaBase, kTcgLogAreaSize, true},
      {"boot-services pool", kBootPoolBase, 0x10, false},
  });
}

// UEFI sets only a minimum stride, the record's 40 bytes: a map and a table at
// that stride or at any larger one, a multiple of 8 or not, are captured and
// answer as the board's own; one record shorter is not read at all.
TEST_F(MemoryMapCaptureTest, DescriptorsAreReadAtAnyStrideFromTheRecordsSizeOn) {
  for (uint32_t stride : {40u, 41u, 44u, 47u, 57u, 64u, 39u}) {
    SCOPED_TRACE(stride);
    sim::FirmwareConfig config;
    config.descriptor_size = stride;
    config.attributes_descriptor_size = stride;
    Boot(config);
    Start();
    Lock();
    const bool read = stride >= sizeof(EFI_MEMORY_DESCRIPTOR);
    EXPECT_EQ(CapturedDescriptorSize, read ? stride : 0u);
    EXPECT_EQ(Starts(CapturedDescriptors()), read ? StartsOfTypes(firmware().memory_map(), {0, 5, 6, 10}) : std::vector<uint64_t>{});
    ASSERT_EQ(MemoryAttributesTableCopy != nullptr, read);
    if (read) EXPECT_EQ(MemoryAttributesTableCopy->NumberOfEntries, 2u) << "the read-only runtime entries";
    CheckRanges({
        {"caller-reserved memory", kCallerReservedBase + 0x1000, 0x1000, read},
        {"the extended BIOS data area", kEbdaBase, 0x100, read},
        {"ACPI NVS", kAcpiNvsBase, 0x100, read},
        {"writable runtime data", kRuntimeDataBase + sim::kRuntimeDataReadOnlySize, 0x10, read},
        {"read-only runtime code", kRuntimeCodeBase, 0x10, false},
        {"read-only runtime data", kRuntimeDataBase + 0x100, 0x10, false},
        {"boot-services pool", kBootPoolBase, 0x10, false},
    });
  }
}

TEST_F(MemoryMapCaptureTest, AMapThatGrowsBetweenCallsIsFetchedAgainAtEachNewSize) {
  sim::FirmwareConfig config;
  config.memory_map_growth = 2;
  sim::Firmware &fw = Boot(config);
  Start();
  const uint64_t boot_bytes = boot_pool().bytes_in_use();
  const size_t first_request = boot_pool().requested_sizes().size();
  const uint64_t descriptors = fw.memory_map().size();
  fw.InstallEndOfDxe();
  EXPECT_EQ(fw.faults.get_memory_map.calls, 4u) << "the size, then three fills";
  const std::vector<uint64_t> requests(boot_pool().requested_sizes().begin() + first_request,
                                       boot_pool().requested_sizes().begin() + first_request + 3);
  EXPECT_EQ(requests, (std::vector<uint64_t>{descriptors * 48, (descriptors + 1) * 48, (descriptors + 2) * 48}))
      << "exactly the size reported each time";
  EXPECT_EQ(fw.memory_map().size(), descriptors + 2);
  EXPECT_EQ(boot_pool().bytes_in_use(), boot_bytes);
  EXPECT_EQ(Starts(CapturedDescriptors()), StartsOfTypes(fw.memory_map(), {0, 5, 6, 10}));
}

TEST_F(MemoryMapCaptureTest, AMapWithoutFirmwareMemoryRefusesEveryRangeAfterTheLock) {
  sim::FirmwareConfig config;
  // Types 7 and 4 are conventional memory and boot services data, neither of which is captured.
  // The capture itself succeeds and finds nothing to keep.
  config.memory_map = {MemoryDescriptor(7, kConventionalBase, kBootPoolBase - kConventionalBase, 0xF),
                       MemoryDescriptor(4, kBootPoolBase, kBootPoolSize, 0xF)};
  Boot(config);
  Start();
  Lock();
  EXPECT_EQ(CapturedMemoryMapCount, 0u);
  // An empty list of captured descriptors means refusal, not the absence of a limit, and a range
  // of zero bytes gets no exception.
  CheckRanges({{"conventional memory", kConventionalBase, 0x10, false},
               {"caller-reserved memory", kCallerReservedBase, 0x10, false},
               {"an empty range", kCallerReservedBase, 0, false}});
}

TEST_F(MemoryMapCaptureTest, LockWithoutACaptureRefusesEveryRange) {
  sim::Firmware &fw = Boot();
  Start();
  // ReadyToLock without End-of-DXE before it: the lock takes effect with nothing captured.
  // Caller-reserved memory and ACPI NVS, accepted after a normal boot, are then refused too.
  fw.InstallReadyToLock();
  EXPECT_EQ(SmmLocked, 1);
  CheckRanges({{"caller-reserved memory", kCallerReservedBase, 0x10, false},
               {"ACPI NVS", kAcpiNvsBase, 0x10, false},
               {"low memory", kCallerScratchBase, 0x10, false}});
}

TEST_F(MemoryMapCaptureTest, OnlyUntestedReservedGcdEntriesAreCopied) {
  using namespace sim::uefi;
  sim::FirmwareConfig config;
  config.gcd_map.emplace();
  uint64_t base = kCallerReservedBase;
  for (uint64_t state = 0; state < 8; ++state, base += 0x10000)
    config.gcd_map->push_back(sim::GcdDescriptor(kGcdReserved, base, 0x10000, (state << 56) | kMemoryCacheable));
  const uint64_t untested = kMemoryPresent | kMemoryInitialized;
  const uint64_t runtime_untested = base;
  config.gcd_map->push_back(sim::GcdDescriptor(kGcdReserved, base, 0x10000, untested | kMemoryRuntime));
  config.gcd_map->push_back(sim::GcdDescriptor(kGcdSystemMemory, base + 0x10000, 0x10000, untested));
  config.gcd_map->push_back(sim::GcdDescriptor(kGcdMemoryMappedIo, base + 0x20000, 0x10000, untested));
  Boot(config);
  Start();
  Lock();
  ASSERT_EQ(UntestedReservedCount, 2u);
  EXPECT_EQ(std::memcmp(&UntestedReservedRanges[0], &(*config.gcd_map)[3], 56), 0);
  EXPECT_EQ(UntestedReservedRanges[1].BaseAddress, runtime_untested);
  CheckRanges({
      {"reserved, present and initialized", kCallerReservedBase + 3 * 0x10000, 0x10, false},
      {"reserved and tested as well", kCallerReservedBase + 7 * 0x10000, 0x10, true},
      {"reserved, present only", kCallerReservedBase + 1 * 0x10000, 0x10, true},
      {"untested system memory", base + 0x10000, 0x10, true},
  });
}

// Firmware may report device registers as reserved memory in the memory map;
// the GCD map says what they are, and after the lock that decides.
TEST_F(MemoryMapCaptureTest, MemoryMappedIoOfTheGcdMapIsRefusedAfterTheLock) {
  using namespace sim::uefi;
  constexpr uint64_t kDevice = kCallerReservedBase + 0x100000, kDeviceSize = 0x4000;
  sim::FirmwareConfig config;
  config.gcd_map = sim::BoardGcdMap();
  config.gcd_map->push_back(sim::GcdDescriptor(kGcdMemoryMappedIo, kDevice, kDeviceSize, kMemoryUc));
  Boot(config);
  Start();
  const std::vector<test::RangeCase> before = {
      {"the device's registers", kDevice, 0x10, true},
      {"right below them", kDevice - 0x10, 0x10, true},
      {"right behind them", kDevice + kDeviceSize, 0x10, true},
  };
  CheckRanges(before);
  Lock();
  std::vector<uint64_t> expected;
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &d : *config.gcd_map) {
    if (d.GcdMemoryType == kGcdMemoryMappedIo) expected.push_back(d.BaseAddress);
  }
  std::vector<uint64_t> copied;
  for (uint64_t i = 0; i < MmioRangeCount; ++i) copied.push_back(MmioRanges[i].BaseAddress);
  EXPECT_EQ(copied, expected);
  CheckRanges({
      {"the device's registers", kDevice, 0x10, false},
      {"reaching their first byte", kDevice - 0x10, 0x11, false},
      {"their last byte", kDevice + kDeviceSize - 1, 1, false},
      {"right below them", kDevice - 0x10, 0x10, true},
      {"right behind them", kDevice + kDeviceSize, 0x10, true},
  });
}

TEST_F(MemoryMapCaptureTest, TheAttributesTableCopyIsWholeOrAbsent) {
  struct Case {
    const char *name;
    std::function<void(sim::FirmwareConfig &)> configure;
    bool copied;
  };
  // Two of these tables are refused for their header: one claims more entries than SMRAM can hold,
  // the other a descriptor size of 24, less than the 40 bytes of the structure. No partial copy
  // may remain, so the outcome is the same as without a table.
  const std::vector<Case> cases = {
      {"the board's table", [](auto &) {}, true},
      {"no attributes table", [](auto &c) { c.faults.memory_attributes_table.absent = true; }, false},
      {"entries times descriptor size beyond 32 bits",
       [](auto &c) { c.attributes_claimed_entries = kWrappingEntries; }, false},
      {"descriptors shorter than a descriptor record", [](auto &c) { c.attributes_descriptor_size = 24; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::FirmwareConfig config;
    c.configure(config);
    Boot(config);
    Start();
    Lock();
    EXPECT_EQ(MemoryAttributesTableCopy != nullptr, c.copied);
    // The read-only runtime data lies in a captured runtime-data descriptor.
    EXPECT_EQ(IsBufferOutsideSmramValid(kRuntimeDataBase, 0x10), c.copied ? FALSE : TRUE);
  }
  // The wrapping table was asked for at its full size, which SMRAM pool cannot give.
  sim::FirmwareConfig config;
  config.attributes_claimed_entries = kWrappingEntries;
  Boot(config);
  Start();
  firmware().InstallEndOfDxe();
  // The attributes table is the last SMRAM allocation of the capture, so its request is at the end
  // of the log. It must be 0x100000030 bytes; in 32 bits it would wrap to 0x30 and be granted.
  EXPECT_EQ(smram_pool().requested_sizes().back(), 16 + uint64_t{kWrappingEntries} * 48);
}

TEST_F(MemoryMapCaptureTest, AFailureEmptiesOnlyItsOwnCopy) {
  struct Case {
    const char *name;
    std::function<void(sim::FirmwareConfig &)> configure;
    // Start-up uses the same services, so the faults are armed after it and count from there: with
    // later = 2 it is the second call from now that fails.
    std::function<void(sim::Firmware &, sim::SmmCore &)> arm;  // after start-up
    bool map;
    bool gcd;
    bool mmio;
    bool attributes;
  };
  // Takes any number of arguments, so it can stand in for both configure and arm.
  auto none = [](auto &...) {};
  // The position of a failing call picks the copy it hits. GetMemoryMap is called first for the
  // size and then for the fill; SMRAM pool is asked for the memory map, the untested ranges, the
  // memory-mapped I/O and the attributes table, in this order. The last two cases lose both GCD
  // lists, since both come from one map.
  const std::vector<Case> cases = {
      {"GetMemoryMap fails on the fill", none,
       [](auto &fw, auto &) { test::FailNextCall(fw.faults.get_memory_map, EFI_INVALID_PARAMETER, 2); }, false, true,
       true, true},
      {"GetMemoryMap fails on the size query: not examined", none,
       [](auto &fw, auto &) { test::FailNextCall(fw.faults.get_memory_map, EFI_DEVICE_ERROR); }, true, true, true, true},
      {"AllocatePool fails for the map", none,
       [](auto &fw, auto &) { test::FailNextCall(fw.faults.allocate_pool, EFI_OUT_OF_RESOURCES); }, false, true,
       true, true},
      {"SMRAM pool fails for the map copy", none,
       [](auto &, auto &smm) { test::FailNextCall(smm.allocate_pool_fault, EFI_OUT_OF_RESOURCES); }, false, true,
       true, true},
      {"SMRAM pool fails for the GCD copy", none,
       [](auto &, auto &smm) { test::FailNextCall(smm.allocate_pool_fault, EFI_OUT_OF_RESOURCES, 2); }, true, false,
       true, true},
      {"SMRAM pool fails for the memory-mapped I/O copy", none,
       [](auto &, auto &smm) { test::FailNextCall(smm.allocate_pool_fault, EFI_OUT_OF_RESOURCES, 3); }, true, true,
       false, true},
      {"SMRAM pool fails for the attributes copy", none,
       [](auto &, auto &smm) { test::FailNextCall(smm.allocate_pool_fault, EFI_OUT_OF_RESOURCES, 4); }, true, true,
       true, false},
      {"GetMemorySpaceMap fails", none,
       [](auto &fw, auto &) { test::FailNextCall(fw.faults.get_memory_space_map, EFI_DEVICE_ERROR); }, true, false,
       false, true},
      {"no DXE services table", [](auto &c) { c.faults.dxe_services_table.absent = true; }, none, true, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::FirmwareConfig config;
    c.configure(config);
    sim::Firmware &fw = Boot(config);
    Start();
    c.arm(fw, smm());
    const uint64_t boot_bytes = boot_pool().bytes_in_use();
    Lock();
    EXPECT_EQ(boot_pool().bytes_in_use(), boot_bytes) << "nothing kept from boot-services pool";
    EXPECT_EQ(boot_pool().invalid_frees(), 0u);
    EXPECT_EQ(CapturedMemoryMapCount != 0, c.map);
    EXPECT_EQ(UntestedReservedCount != 0, c.gcd);
    // Count and pointer must agree: a count left standing beside a null pointer would send the
    // buffer test through null.
    EXPECT_EQ(UntestedReservedRanges != nullptr, c.gcd);
    EXPECT_EQ(MmioRangeCount != 0, c.mmio);
    EXPECT_EQ(MmioRanges != nullptr, c.mmio);
    EXPECT_EQ(MemoryAttributesTableCopy != nullptr, c.attributes);
    // The memory map alone grants access, so without it all three ranges are refused. The other
    // copies only take access away: if the untested ranges are lost while the map is there, c.map
    // && !c.gcd is true and the untested memory passes as plain reserved memory. Read-only runtime
    // data depends on the attributes copy in the same way.
    CheckRanges({{"caller-reserved memory", kCallerReservedBase, 0x10, c.map},
                 {"untested reserved memory", kUntestedReservedBase, 0x10, c.map && !c.gcd},
                 {"read-only runtime data", kRuntimeDataBase, 0x10, c.map && !c.attributes}});
  }
}

}  // namespace
