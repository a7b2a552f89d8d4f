// Start-up's capture of the SMM environment from the board's firmware, and the
// pool and configuration-table helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "firmware/guids.h"
#include "firmware/handles.h"
#include "firmware_fixture.h"
#include "sim/board_layout.h"
#include "sim/firmware/board_maps.h"
#include "sim/firmware/uefi_ids.h"
#include "smm/smm_environment.h"

namespace {

using namespace sim::layout;
using sim::kSmramPoolBase;

// Each test boots a simulated firmware, lets the driver's start-up capture its environment, and
// then checks the captured globals or calls the helpers that use them. Faults that take firmware
// parts away or make a call fail are set before the step that would use them: most in the
// configuration given to Boot, those of the CPU and of SMRAM pool between Boot and Start. After
// Start the buffer test, the pool helpers and the table lookup all work from the same captured
// state, so one missing piece can show in several of them.
constexpr uint64_t kMax39 = (uint64_t{1} << 39) - 1;

// The count comes from the expected list alone, so a caller first asserts that the captured map
// has that many entries. Otherwise the comparison could read behind a shorter map.
bool SameDescriptors(const EFI_SMRAM_DESCRIPTOR *ranges, const std::vector<EFI_SMRAM_DESCRIPTOR> &expected) {
  return std::memcmp(ranges, expected.data(), expected.size() * sizeof(EFI_SMRAM_DESCRIPTOR)) == 0;
}

class SmmEnvironmentTest : public test::FirmwareFixture {};

// The default configuration leaves everything in place. This is the baseline that the fault cases
// further down depart from one piece at a time.
TEST_F(SmmEnvironmentTest, StartUpRecordsTheFirmwareAndTwoSeparateSmramMaps) {
  sim::Firmware &fw = Boot();
  Start();
  EXPECT_EQ(SystemTable, fw.system_table());
  EXPECT_EQ(BootServices, fw.system_table()->BootServices);
  EXPECT_EQ(Smst, &smm().smst);
  ASSERT_NE(DxeServices, nullptr);
  EXPECT_NE(DxeServices->GetMemorySpaceMap, nullptr);
  EXPECT_EQ(HobList, PhysicalToPointer(fw.hob_list_address()));

  const std::vector<EFI_SMRAM_DESCRIPTOR> board = sim::BoardSmramDescriptors();
  ASSERT_EQ(SmramRangeCount, board.size());
  ASSERT_EQ(PoolSmramRangeCount, board.size());
  // The two maps hold equal descriptors but must be separate allocations, so comparing the
  // contents alone would not notice one map being used for both purposes.
  EXPECT_NE(SmramRanges, PoolSmramRanges);
  EXPECT_TRUE(InSmramPool(SmramRanges) && InSmramPool(PoolSmramRanges));
  EXPECT_TRUE(SameDescriptors(SmramRanges, board));
  EXPECT_TRUE(SameDescriptors(PoolSmramRanges, board));
  EXPECT_EQ(MaxPhysicalAddress, kMax39);
  EXPECT_EQ(machine().cpuid_executions, 0u) << "the CPU HOB answers";

  // Both SMRAM descriptors are kept from the caller.
  CheckRanges({
      {"ends right below SMRAM", kSmramBase - 0x10, 0x10, true},
      {"the SMM core's own SMRAM", kSmramBase + 0x10, 1, false},
      {"SMRAM pool", kSmramPoolBase + 0x1000, 1, false},
      {"the last byte of SMRAM", kSmramBase + kSmramSize - 1, 1, false},
      {"right behind SMRAM", kSmramBase + kSmramSize, 0x10, true},
      {"the top of the address space", kMax39, 1, true},
      {"past the address space", kMax39, 2, false},
  });
}

TEST_F(SmmEnvironmentTest, AddressWidthComesFromTheCpuHobOrElseCpuid) {
  struct Case {
    const char *name;
    // Empty means that no CPU HOB is built. A width given here still goes unused when the HOB list
    // itself is absent.
    std::optional<uint8_t> hob_bits;
    bool hob_list;
    // What leaf 0x80000000 reports as the highest extended leaf. At 0x80000007 the size leaf must
    // not be asked, so the width falls back to 36 after a single CPUID.
    uint32_t max_extended_leaf;
    uint32_t address_sizes;  // EAX of leaf 0x80000008
    unsigned bits;
    // Tells which source answered: 0 for the HOB, 1 when the first leaf rules out the second, 2
    // when both leaves were read.
    uint64_t cpuid_executions;
  };
  // The low byte of the leaf's EAX is the width: 0x3028 gives 0x28, or 40 bits, and 0xFF25 gives
  // 37. 0x34 is 52 and is cut to 48, the same limit the HOB's value gets. In the last case the
  // unused HOB and CPUID both say 39, so only the count of 2 proves that CPUID was asked.
  const std::vector<Case> cases = {
      {"CPU HOB of 39 bits", 39, true, 0x80000008, 0x3028, 39, 0},
      {"CPU HOB of 52 bits is taken as 48", 52, true, 0x80000008, 0x3028, 48, 0},
      {"no CPU HOB: leaf 0x80000008", std::nullopt, true, 0x80000008, 0x3028, 40, 2},
      {"no CPU HOB: only bits 7..0 count", std::nullopt, true, 0x80000008, 0xFF25, 37, 2},
      {"no CPU HOB: CPUID of 52 bits is taken as 48", std::nullopt, true, 0x80000008, 0x34, 48, 2},
      {"no CPU HOB and no leaf 0x80000008", std::nullopt, true, 0x80000007, 0x3028, 36, 1},
      {"no HOB list at all", 39, false, 0x80000008, 0x3027, 39, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::FirmwareConfig config;
    config.cpu_hob = c.hob_bits.has_value();
    config.cpu_memory_space_bits = c.hob_bits;
    config.faults.hob_list.absent = !c.hob_list;
    Boot(config);
    // The leaves are set after Boot and before Start, because start-up is what reads them.
    machine().cpuid[0x80000000].eax = c.max_extended_leaf;
    machine().cpuid[0x80000008].eax = c.address_sizes;
    Start();
    const uint64_t max = (uint64_t{1} << c.bits) - 1;
    EXPECT_EQ(MaxPhysicalAddress, max);
    EXPECT_EQ(machine().cpuid_executions, c.cpuid_executions);
    // The limit is inclusive: for 39 bits a single byte at 0x7FFFFFFFFF is the last valid one, and
    // a length of 2 there runs past the end.
    EXPECT_TRUE(IsBufferOutsideSmramValid(max, 1));
    EXPECT_FALSE(IsBufferOutsideSmramValid(max, 2));
  }
}

TEST_F(SmmEnvironmentTest, FindConfigurationTableOnAnEmptyTable) {
  sim::FirmwareConfig config;
  config.faults.dxe_services_table.absent = true;
  config.faults.hob_list.absent = true;
  config.faults.memory_attributes_table.absent = true;
  Boot(config);
  ASSERT_EQ(firmware().system_table()->ConfigurationTable, nullptr) << "a read of the table would fault";
  Start();
  // A non-null start value, so that the null checked below can only come from the lookup clearing
  // its output when it finds nothing.
  VOID *table = &config;
  EXPECT_EQ(FindConfigurationTable(&gEfiHobListGuid, &table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(DxeServices, nullptr);
  EXPECT_EQ(HobList, nullptr);
}

TEST_F(SmmEnvironmentTest, FindConfigurationTableTakesTheFirstOfTwoEntriesWithOneGuid) {
  sim::Firmware &fw = Boot();
  int later = 0;
  // The second entry has the same GUID but another address. A search that kept the last match
  // would put the address of this local into HobList.
  fw.AppendConfigurationTable(sim::uefi::kHobListGuid, &later);
  Start();
  EXPECT_EQ(HobList, PhysicalToPointer(fw.hob_list_address()));
  VOID *table = nullptr;
  EFI_GUID almost = gEfiHobListGuid;
  almost.Data4[7] ^= 1;  // all 16 bytes count
  EXPECT_EQ(FindConfigurationTable(&almost, &table), EFI_NOT_FOUND);
  // A GUID that is present is found after the near miss, so the failure above was due to the one
  // changed bit and not to an unusable table.
  EXPECT_EQ(FindConfigurationTable(&gEfiMemoryAttributesTableGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, PhysicalToPointer(fw.memory_attributes_table_address()));
}

TEST_F(SmmEnvironmentTest, SmmAllocateBufferTakesSmramPoolOrGivesNull) {
  Boot();
  Start();
  void *buffer = SmmAllocateBuffer(100);
  ASSERT_TRUE(InSmramPool(buffer));
  EXPECT_EQ(smram_pool().BlockAt(reinterpret_cast<uint64_t>(buffer))->memory_type, EfiRuntimeServicesData);
  // Index 99 is the last of the 100 bytes asked for. Callers have to initialise the whole buffer
  // themselves.
  EXPECT_EQ(static_cast<uint8_t *>(buffer)[99], sim::kUninitializedFill) << "pool memory is not cleared";
  test::FailNextCall(smm().allocate_pool_fault, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SmmAllocateBuffer(8), nullptr);
  EXPECT_EQ(SmmAllocateBuffer(kSmramSize), nullptr) << "larger than SMRAM pool";
  // Counting the blocks also shows that neither failed request left one behind.
  EXPECT_EQ(smram_pool().blocks_in_use(), 3u) << "the two SMRAM maps and the buffer";
}

TEST_F(SmmEnvironmentTest, SmmAllocateCopyCopiesUnlessTheSizeIsZero) {
  Boot();
  Start();
  const std::vector<uint8_t> source = {1, 2, 3, 4, 5};
  auto *copy = static_cast<uint8_t *>(SmmAllocateCopy(source.size(), source.data()));
  ASSERT_TRUE(InSmramPool(copy));
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + source.size()), source);

  // The SMM core's own SMRAM is never accessible: reading it would fault.
  const uint64_t blocks = smram_pool().blocks_in_use();
  // The source lies where a read would fault, so returning at all proves that a copy of size 0
  // does not touch it. A non-null result means callers can't take null as the answer for an empty
  // copy.
  EXPECT_NE(SmmAllocateCopy(0, PhysicalToPointer(kSmramBase)), nullptr) << "SmmAllocatePool gives 0 bytes too";
  EXPECT_EQ(smram_pool().blocks_in_use(), blocks + 1);
  EXPECT_EQ(smram_pool().requested_sizes().back(), 0u);

  test::FailNextCall(smm().allocate_pool_fault, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SmmAllocateCopy(source.size(), source.data()), nullptr);
}

TEST_F(SmmEnvironmentTest, SmmFreeBufferReturnsEachBufferToItsOwnPool) {
  Boot();
  Start();
  void *smram = SmmAllocateBuffer(64);
  VOID *boot = nullptr;
  ASSERT_EQ(BootServices->AllocatePool(EfiBootServicesData, 64, &boot), EFI_SUCCESS);
  // Both totals are taken once the two buffers exist, so each free below has to show up as a drop
  // of exactly 64 bytes in its own pool.
  const uint64_t smram_bytes = smram_pool().bytes_in_use();
  const uint64_t boot_bytes = boot_pool().bytes_in_use();

  SmmFreeBuffer(smram);
  EXPECT_EQ(smram_pool().bytes_in_use(), smram_bytes - 64);
  EXPECT_EQ(firmware().faults.free_pool.calls, 0u);
  SmmFreeBuffer(boot);
  EXPECT_EQ(boot_pool().bytes_in_use(), boot_bytes - 64);
  // Still one call, from the SMRAM buffer: the boot-services buffer did not go through the SMM
  // free as well.
  EXPECT_EQ(smm().free_pool_fault.calls, 1u);
  // Null reaches neither pool, so both call counts stay at 1.
  SmmFreeBuffer(nullptr);
  EXPECT_EQ(firmware().faults.free_pool.calls, 1u);
  EXPECT_EQ(smm().free_pool_fault.calls, 1u);

  // Every SMRAM descriptor counts, not only the one SMRAM pool lies in.
  SmmFreeBuffer(PhysicalToPointer(kSmramBase + 0x100));
  EXPECT_EQ(smm().free_pool_fault.calls, 2u);
  // Only the boot pool is checked, since the address freed last was never handed out by SMRAM
  // pool. What matters here is which free routine received it.
  EXPECT_EQ(boot_pool().invalid_frees(), 0u);
}

// After the lock a FreePool of an SMRAM buffer would call out of SMM into
// code outside SMRAM; the validation table stands in for a missing pool table.
TEST_F(SmmEnvironmentTest, WithoutThePoolSmramTableSmramBuffersStillGoBackToSmramPool) {
  sim::FirmwareConfig config;
  // Each map takes two GetCapabilities calls, a size query and a fill, and the pool map comes
  // first. Call 2 is therefore its fill, and the validation map's calls 3 and 4 still succeed.
  config.faults.get_capabilities.FailOn(2, EFI_DEVICE_ERROR);  // the pool table's fill
  Boot(config);
  Start();
  // The test means something only in this state, with the pool map missing and the validation map
  // present.
  ASSERT_EQ(PoolSmramRangeCount, 0u);
  ASSERT_NE(SmramRangeCount, 0u);
  void *smram = SmmAllocateBuffer(64);
  ASSERT_TRUE(InSmramPool(smram));
  VOID *boot = nullptr;
  ASSERT_EQ(BootServices->AllocatePool(EfiBootServicesData, 64, &boot), EFI_SUCCESS);
  const uint64_t smram_bytes = smram_pool().bytes_in_use();

  SmmFreeBuffer(smram);
  EXPECT_EQ(smram_pool().bytes_in_use(), smram_bytes - 64);
  EXPECT_EQ(firmware().faults.free_pool.calls, 0u) << "no call to the boot services";
  SmmFreeBuffer(boot);
  EXPECT_EQ(firmware().faults.free_pool.calls, 1u) << "memory outside SMRAM still goes to boot-services pool";
  EXPECT_EQ(boot_pool().invalid_frees() + smram_pool().invalid_frees(), 0u);
}

TEST_F(SmmEnvironmentTest, MissingOrFailingFirmwareIsNeverCalledThrough) {
  struct Case {
    const char *name;
    std::function<void(sim::FirmwareConfig &)> configure;
    // Start-up's first SMRAM allocation holds the pool map and the second the validation map.
    uint64_t failing_smram_allocation;  // 1-based; 0 none
    bool smst;
    uint64_t pool_ranges;
    uint64_t validation_ranges;
  };
  // The two captures are independent: losing one map leaves the other at the board's 2 ranges.
  // Only a failure in what both need, the SMM base or access protocol or the SMST, brings both to
  // 0. The first LocateProtocol call is for the base protocol, so failing the second one hits the
  // pool map alone.
  const std::vector<Case> cases = {
      {"no EFI_SMM_BASE2_PROTOCOL", [](auto &c) { c.faults.smm_base2.absent = true; }, 0, false, 0, 0},
      {"LocateProtocol fails for the pool map", [](auto &c) { c.faults.locate_protocol.FailOn(2, EFI_NOT_FOUND); }, 0,
       true, 0, 2},
      {"GetSmstLocation fails", [](auto &c) { c.faults.get_smst_location.FailOn(1, EFI_UNSUPPORTED); }, 0, false, 0,
       0},
      {"no EFI_SMM_ACCESS2_PROTOCOL", [](auto &c) { c.faults.smm_access2.absent = true; }, 0, true, 0, 0},
      {"size query of the pool map fails", [](auto &c) { c.faults.get_capabilities.FailOn(1, EFI_DEVICE_ERROR); }, 0,
       true, 0, 2},
      {"fill of the pool map fails", [](auto &c) { c.faults.get_capabilities.FailOn(2, EFI_DEVICE_ERROR); }, 0, true,
       0, 2},
      {"fill of the validation map fails", [](auto &c) { c.faults.get_capabilities.FailOn(4, EFI_DEVICE_ERROR); }, 0,
       true, 2, 0},
      {"allocation of the pool map fails", [](auto &) {}, 1, true, 0, 2},
      {"allocation of the validation map fails", [](auto &) {}, 2, true, 2, 0},
      {"no DXE services table", [](auto &c) { c.faults.dxe_services_table.absent = true; }, 0, true, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::FirmwareConfig config;
    c.configure(config);
    Boot(config);
    if (c.failing_smram_allocation != 0)
      smm().allocate_pool_fault.FailOn(c.failing_smram_allocation, EFI_OUT_OF_RESOURCES);
    // The faults must be in place by now, because start-up makes the calls they count.
    Start();
    EXPECT_EQ(Smst != nullptr, c.smst);
    EXPECT_EQ(PoolSmramRangeCount, c.pool_ranges);
    EXPECT_EQ(SmramRangeCount, c.validation_ranges);
    EXPECT_EQ(DxeServices != nullptr, !config.faults.dxe_services_table.absent);
    // Without the SMRAM map the buffer test cannot keep a caller out of SMRAM.
    EXPECT_EQ(IsBufferOutsideSmramValid(kCallerScratchBase, 0x10), c.validation_ranges != 0 ? TRUE : FALSE);
    // Refused in every case, though for different reasons: with a validation map the range is
    // known to be SMRAM, and without one no buffer is accepted.
    EXPECT_FALSE(IsBufferOutsideSmramValid(kSmramPoolBase, 0x10));
    // The notifications cope with what start-up obtained.
    firmware().InstallEndOfDxe();
    firmware().InstallReadyToLock();
    // Covers start-up and both notifications: a capture that broke off midway must not lead to a
    // buffer being freed twice or to the wrong pool.
    EXPECT_EQ(boot_pool().invalid_frees() + smram_pool().invalid_frees(), 0u);
  }
}

}  // namespace
