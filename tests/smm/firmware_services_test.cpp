// The simulated firmware behaves as UEFI and PI say, and its pools keep every
// access inside what they handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_fixture.h"
#include "sim/firmware/board_maps.h"
#include "sim/firmware/uefi_ids.h"

namespace {

using namespace sim::uefi;

// A notification function gets no context argument from its registration, so the count has to live
// outside the test. A test that uses it resets it first.
int notified = 0;
EFI_STATUS EFIAPI CountNotification(const EFI_GUID *, VOID *, EFI_HANDLE) {
  ++notified;
  return EFI_SUCCESS;
}

// The volatile access keeps the compiler from dropping a read whose result is unused. The death
// tests depend on the read really happening.
uint8_t ReadByte(uint64_t address) { return *reinterpret_cast<volatile uint8_t *>(address); }

class FirmwareServicesTest : public test::FirmwareFixture {
 protected:
  // Valid after Boot() alone, and just until the next Boot(), which destroys the machine and
  // builds another.
  EFI_BOOT_SERVICES &boot() { return *firmware().system_table()->BootServices; }
  EFI_SMM_SYSTEM_TABLE2 &smst() { return smm().smst; }
};

TEST_F(FirmwareServicesTest, SmramPoolHandsOutGuardedBlocksAndCountsThem) {
  Boot();
  VOID *small = nullptr;
  VOID *page = nullptr;
  ASSERT_EQ(smst().SmmAllocatePool(EfiRuntimeServicesData, 20, &small), EFI_SUCCESS);
  ASSERT_EQ(smst().SmmAllocatePool(EfiRuntimeServicesCode, 4096, &page), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uint64_t>(small) % 8, 0u);
  EXPECT_TRUE(smram_pool().Contains(reinterpret_cast<uint64_t>(small)));
  // The pool counts the bytes asked for, 20 + 4096 = 4116, and not the pages or the alignment it
  // spends on them.
  EXPECT_EQ(smram_pool().bytes_in_use(), 20u + 4096u);
  VOID *refused = nullptr;
  // The SMRAM pool takes the two runtime types used above and refuses a boot-services type.
  // Neither refusal here changes the counts checked further down.
  EXPECT_EQ(smst().SmmAllocatePool(EfiBootServicesData, 8, &refused), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst().SmmAllocatePool(EfiRuntimeServicesData, sim::kSmramPoolSize, &refused), EFI_OUT_OF_RESOURCES);

  // Kept as a number because the block is freed below and its address is read once more after
  // that.
  const auto end = reinterpret_cast<uint64_t>(page) + 4096;
  // The read faults in a child process, so this test goes on with its pool intact. The empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH(ReadByte(end), "") << "the page behind a block is never handed out";
  ASSERT_EQ(smst().SmmFreePool(page), EFI_SUCCESS);
  EXPECT_DEATH(ReadByte(end - 4096), "") << "a freed block is gone";
  // A second free of the same block is refused and counted, and it must not take another 4096
  // bytes off the total.
  EXPECT_EQ(smst().SmmFreePool(page), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smram_pool().bytes_in_use(), 20u);
  EXPECT_EQ(smram_pool().invalid_frees(), 1u);
  EXPECT_EQ(smram_pool().peak_bytes_in_use(), 20u + 4096u) << "the most in use at once, not what is left";
  // The peak restarts from what is in use now, the 20 bytes of the small block, and not from zero.
  smram_pool().ResetPeak();
  EXPECT_EQ(smram_pool().peak_bytes_in_use(), 20u);
}

TEST_F(FirmwareServicesTest, GetMemoryMapAnswersAShortBufferWithTheNeededSize) {
  sim::FirmwareConfig config;
  config.memory_map_growth = 1;
  Boot(config);
  // Taken before the map grows, so it stands for the old size in the expectations below.
  const uint64_t count = firmware().memory_map().size();
  UINTN size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  // A null size pointer is refused before the growth is triggered: the next call still reports the
  // old count.
  EXPECT_EQ(boot().GetMemoryMap(nullptr, nullptr, &key, &descriptor_size, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(boot().GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, count * 48);
  EXPECT_EQ(descriptor_size, 48u);
  // One descriptor more than the first answer asked for, so the same buffer can take the grown
  // map. The 0xEE filling shows whether a refused call wrote to it.
  std::vector<uint8_t> buffer(size + 48, 0xEE);
  size = count * 48;
  EXPECT_EQ(boot().GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                                &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL)
      << "the map grew after the first answer";
  EXPECT_EQ(size, (count + 1) * 48);
  EXPECT_EQ(buffer[0], 0xEE) << "a short buffer is not written";
  // The size now holds the grown need that the refused call stored, so this third call fits
  // exactly.
  ASSERT_EQ(boot().GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                                &descriptor_size, &version),
            EFI_SUCCESS);
  EXPECT_EQ(version, 1u);
  const auto &map = firmware().memory_map();
  for (size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE(i);
    // Descriptors lie 48 bytes apart, while the structure itself has 40. Stepping by sizeof would
    // go wrong from the second entry on, at byte 40 instead of 48.
    EXPECT_EQ(std::memcmp(buffer.data() + i * 48, &map[i], sizeof(EFI_MEMORY_DESCRIPTOR)), 0);
  }
}

// A map of many descriptors covers the board's memory as its own map does:
// joined again, the runs give back the board's descriptors.
TEST(BoardMemoryMap, MoreDescriptorsDescribeTheSameMemory) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> board = sim::BoardMemoryMap();
  for (size_t count : {size_t{0}, board.size(), size_t{200}, size_t{5000}}) {
    SCOPED_TRACE(count);
    const std::vector<EFI_MEMORY_DESCRIPTOR> map = sim::BoardMemoryMap(count);
    // The extra descriptors come from splitting the runtime data into pieces of at least one page.
    // N pages give at most N descriptors in place of one, so N - 1 more: a region of 4 pages adds
    // up to 3.
    const size_t most = board.size() + sim::layout::kRuntimeDataSize / EFI_PAGE_SIZE - 1;
    // Zero, or a count below the board's own, gives the plain board map; a count beyond the limit
    // gives the finest split.
    EXPECT_EQ(map.size(), std::clamp(count, board.size(), most));
    std::vector<EFI_MEMORY_DESCRIPTOR> joined;
    for (const EFI_MEMORY_DESCRIPTOR &descriptor : map) {
      EFI_MEMORY_DESCRIPTOR *last = joined.empty() ? nullptr : &joined.back();
      if (last != nullptr && last->Type == descriptor.Type && last->Attribute == descriptor.Attribute &&
          last->PhysicalStart + last->NumberOfPages * EFI_PAGE_SIZE == descriptor.PhysicalStart) {
        // An empty piece would join its neighbour without a trace, so it has to be caught here.
        EXPECT_NE(descriptor.NumberOfPages, 0u);
        last->NumberOfPages += descriptor.NumberOfPages;
      } else {
        joined.push_back(descriptor);
      }
    }
    // The sizes must agree before the comparison below reads that many entries from both. It also
    // needs the board's own neighbours to differ in type or attribute or to have a gap, or they
    // would be joined as well.
    ASSERT_EQ(joined.size(), board.size());
    EXPECT_EQ(std::memcmp(joined.data(), board.data(), board.size() * sizeof(EFI_MEMORY_DESCRIPTOR)), 0);
  }
}

// The memory map, the GCD map, the attributes table and the SMRAM descriptors
// describe the one layout of mapped memory, so a wrong verdict of the buffer
// test meets real (or guarded) memory.
TEST_F(FirmwareServicesTest, TheBoardsMapsDescribeOneLayout) {
  Boot();
  // [start, start + size) lies in mapped regions that follow each other without a gap.
  auto mapped = [&](uint64_t start, uint64_t size) {
    // Each step jumps to the end of the region found, so a range across several regions passes as
    // long as the next one starts right there.
    for (uint64_t at = start; at < start + size;) {
      const sim::Region *region = machine().memory.RegionAt(at);
      if (region == nullptr) return false;
      at = region->base + region->size;
    }
    return true;
  };
  // [start, start + size) is covered by GCD entries of one of the types.
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd = sim::BoardGcdMap();
  auto in_gcd = [&](uint64_t start, uint64_t size, std::vector<uint32_t> types) {
    for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR &entry : gcd) {
      const uint64_t end = entry.BaseAddress + entry.Length;
      // One pass is enough because the entries ascend: once a part is covered, the rest of the
      // range is looked for in the entries that follow.
      if (start >= entry.BaseAddress && start < end) {
        if (std::find(types.begin(), types.end(), static_cast<uint32_t>(entry.GcdMemoryType)) == types.end())
          return false;
        if (start + size <= end) return true;
        // The size must shrink before start moves. For start 0x1800, size 0x1000 and an entry
        // ending at 0x2000, 0x800 bytes remain, to be found from 0x2000 on.
        size -= end - start;
        start = end;
      }
    }
    return false;
  };
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = sim::BoardMemoryMap();
  auto in_one_descriptor = [&](uint64_t start, uint64_t size, uint32_t type) {
    return std::any_of(map.begin(), map.end(), [&](const EFI_MEMORY_DESCRIPTOR &d) {
      return d.Type == type && start >= d.PhysicalStart && start + size <= d.PhysicalStart + d.NumberOfPages * 4096;
    });
  };

  for (size_t i = 0; i < map.size(); ++i) {
    SCOPED_TRACE("memory map entry " + std::to_string(i));
    const uint64_t size = map[i].NumberOfPages * 4096;
    EXPECT_TRUE(mapped(map[i].PhysicalStart, size));
    EXPECT_TRUE(in_gcd(map[i].PhysicalStart, size, {kGcdSystemMemory, kGcdReserved}));
    // Gaps between entries are allowed, but overlaps and a descending order are not.
    if (i > 0) EXPECT_GE(map[i].PhysicalStart, map[i - 1].PhysicalStart + map[i - 1].NumberOfPages * 4096);
  }
  for (const EFI_SMRAM_DESCRIPTOR &smram : sim::BoardSmramDescriptors()) {
    SCOPED_TRACE("SMRAM at " + std::to_string(smram.CpuStart));
    EXPECT_TRUE(mapped(smram.CpuStart, smram.PhysicalSize));
    EXPECT_TRUE(in_gcd(smram.CpuStart, smram.PhysicalSize, {kGcdReserved}));
    EXPECT_TRUE(in_one_descriptor(smram.CpuStart, smram.PhysicalSize, EfiReservedMemoryType)) << "TSEG is reserved";
  }
  for (const EFI_MEMORY_DESCRIPTOR &entry : sim::BoardMemoryAttributes()) {
    SCOPED_TRACE("attributes entry at " + std::to_string(entry.PhysicalStart));
    // An attributes entry may cover part of a descriptor, but it must not span two, and its type
    // has to agree with the memory map.
    EXPECT_TRUE(in_one_descriptor(entry.PhysicalStart, entry.NumberOfPages * 4096, entry.Type));
  }
}

TEST_F(FirmwareServicesTest, GetCapabilitiesAnswersANullOrShortBufferWithTheNeededSize) {
  sim::Firmware &fw = Boot();
  VOID *interface = nullptr;
  ASSERT_EQ(boot().LocateProtocol(&kSmmAccess2ProtocolGuid, nullptr, &interface), EFI_SUCCESS);
  auto *access = static_cast<EFI_SMM_ACCESS2_PROTOCOL *>(interface);
  const std::vector<EFI_SMRAM_DESCRIPTOR> board = sim::BoardSmramDescriptors();
  // One element more than the board needs, and all of them filled with ones, so a write to a
  // refused buffer or past the real end shows.
  std::vector<EFI_SMRAM_DESCRIPTOR> map(board.size() + 1, EFI_SMRAM_DESCRIPTOR{~0ull, ~0ull, ~0ull, ~0ull});
  UINTN size = 1000;
  // With a null buffer the size passed in does not count, even 1000 bytes; it is replaced by the
  // size needed.
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, board.size() * 32);
  // Room for one descriptor of four 64-bit fields. The board must have at least two for this to be
  // too short.
  size = 32;
  EXPECT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, board.size() * 32);
  EXPECT_EQ(map[0].PhysicalStart, ~0ull) << "a short buffer is not written";
  // More room than needed: the call succeeds, lowers the size to what it wrote and leaves the
  // spare element alone.
  size = map.size() * 32;
  ASSERT_EQ(access->GetCapabilities(access, &size, map.data()), EFI_SUCCESS);
  EXPECT_EQ(size, board.size() * 32);
  EXPECT_EQ(std::memcmp(map.data(), board.data(), size), 0);
  EXPECT_EQ(map.back().PhysicalStart, ~0ull);
  EXPECT_EQ(fw.faults.get_capabilities.calls, 3u);
}

TEST_F(FirmwareServicesTest, ProtocolsInstalledTogetherAreLocatedOrNoneIs) {
  Boot();
  const EFI_GUID first = {0x11111111, 0, 0, {0}}, second = {0x22222222, 0, 0, {0}}, third = {0x33333333, 0, 0, {0}};
  int a = 0, b = 0, c = 0;
  EFI_HANDLE handle = nullptr;
  // A null handle asks for a new one, and the list of GUID and interface pairs ends at the null
  // pointer.
  ASSERT_EQ(boot().InstallMultipleProtocolInterfaces(&handle, &first, &a, &second, &b, nullptr), EFI_SUCCESS);
  EXPECT_NE(handle, nullptr);
  VOID *found = nullptr;
  EXPECT_EQ(boot().LocateProtocol(&second, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  // The new protocol stands before the duplicate, so an implementation that installed pair by pair
  // would leave it behind, and the lookup below would find it.
  EXPECT_EQ(boot().InstallMultipleProtocolInterfaces(&handle, &third, &c, &first, &a, nullptr),
            EFI_INVALID_PARAMETER)
      << "the handle carries the first already";
  EXPECT_EQ(boot().LocateProtocol(&third, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  for (const EFI_GUID *guid : {&kSmmSwDispatch2ProtocolGuid, &kSmmCpuProtocolGuid}) {
    found = nullptr;
    EXPECT_EQ(smst().SmmLocateProtocol(guid, nullptr, &found), EFI_SUCCESS);
    EXPECT_NE(found, nullptr);
  }
}

TEST_F(FirmwareServicesTest, SmmNotificationsRunOnEachInstallUntilCancelled) {
  sim::Firmware &fw = Boot();
  notified = 0;
  VOID *registration = nullptr;
  ASSERT_EQ(smst().SmmRegisterProtocolNotify(&kSmmEndOfDxeProtocolGuid, CountNotification, &registration),
            EFI_SUCCESS);
  fw.InstallReadyToLock();
  EXPECT_EQ(notified, 0) << "another protocol";
  fw.InstallEndOfDxe();
  EXPECT_EQ(notified, 1);
  // A null function asks to cancel. The registration must match the GUID, and the refused attempt
  // has to leave it in place for the real cancellation below.
  EXPECT_EQ(smst().SmmRegisterProtocolNotify(&kSmmReadyToLockProtocolGuid, nullptr, &registration), EFI_NOT_FOUND)
      << "the registration belongs to another protocol";
  ASSERT_EQ(smst().SmmRegisterProtocolNotify(&kSmmEndOfDxeProtocolGuid, nullptr, &registration), EFI_SUCCESS);
  fw.InstallEndOfDxe();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(smm().NotificationCount(kSmmEndOfDxeProtocolGuid), 0u);
}

TEST_F(FirmwareServicesTest, GetMemorySpaceMapHandsItsCopyOutInBootServicesPool) {
  sim::FirmwareConfig config;
  Boot(config);
  // Relies on the DXE services table being the first configuration table of the simulated
  // firmware.
  auto *dxe = static_cast<DXE_SERVICES *>(firmware().system_table()->ConfigurationTable[0].VendorTable);
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  ASSERT_EQ(dxe->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  ASSERT_EQ(count, firmware().gcd_map().size());
  EXPECT_EQ(std::memcmp(map, firmware().gcd_map().data(), count * sizeof(*map)), 0);
  for (size_t i = 1; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(map[i].BaseAddress, map[i - 1].BaseAddress + map[i - 1].Length) << "the map covers the space";
  }
  // The caller owns the returned map and has to free it; a pointer not handed out by this pool
  // would raise the invalid count.
  EXPECT_EQ(boot().FreePool(map), EFI_SUCCESS);
  EXPECT_EQ(boot_pool().invalid_frees(), 0u);
}

}  // namespace
