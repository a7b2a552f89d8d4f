/*
 * Builds the tables of a simulated UEFI firmware once, in the constructor, and answers the calls
 * made through them. The services are static functions because the tables hold plain function
 * pointers: boot and DXE services find their instance through Current(), the two SMM protocols
 * through a back pointer stored behind the protocol. Each service asks its ServiceFault before it
 * checks arguments, so an injected failure wins over a parameter error. Table data, GCD copies and
 * callers' buffers share one boot-services pool, where address 0 means failure.
 */
#include "sim/firmware/firmware.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/uefi_ids.h"
#include "sim/smm_core.h"

namespace sim {

using namespace uefi;

namespace {

// The bytes behind each record when a descriptor size exceeds the record, as
// a later layout of the record would use them.
constexpr uint8_t kDescriptorPadding = 0x5A;
constexpr uint32_t kAttributesTableVersion = 1;

// A CPU HOB's SizeOfIoSpace: 64 KiB of ports.
constexpr uint8_t kIoSpaceBits = 16;

// Board addresses double as host pointers, so the board's memory has to be mapped at its own
// addresses for this cast to be usable.
void *At(uint64_t address) { return reinterpret_cast<void *>(address); }

// Records of `stride` bytes each: the record itself (cut short when the
// stride is), then padding.
template <class Record>
void WriteRecords(uint8_t *out, const std::vector<Record> &records, uint64_t stride) {
  // The caller provides records.size() * stride bytes. Padding goes over the whole slot first and
  // the record on top: with a stride of 48 and a 40-byte memory descriptor, bytes 40 to 47 of each
  // slot keep the padding value. A reader that steps by sizeof(Record) instead of the stride lands
  // in padding.
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t *slot = out + i * stride;
    std::memset(slot, kDescriptorPadding, stride);
    std::memcpy(slot, &records[i], std::min<uint64_t>(sizeof(Record), stride));
  }
}

// Types from the first OEM value up pass. Below that a type must be a defined one, so the gap
// between kMaxMemoryType and the OEM range is refused, and so are conventional and persistent
// memory, which stand for free memory rather than an allocation.
bool ValidPoolType(uint32_t type) {
  if (type >= kFirstOemMemoryType) return true;
  return type < kMaxMemoryType && type != kConventionalMemory && type != kPersistentMemory;
}

}  // namespace

// Members initialise in the order the class declares them, not the order written here: protocols_
// has to stay declared before image_handle_, whose handle it supplies. The pool is made without
// page protection, so its free pages remain accessible outside the AddressSanitizer build.
Firmware::Firmware(Machine &machine, const FirmwareConfig &config)
    : faults(config.faults),
      machine_(machine),
      boot_pool_(machine.memory, "boot-services pool", BootPoolOf(machine.board).base, BootPoolOf(machine.board).size,
                 false),
      image_handle_(protocols_.NewHandle()),
      memory_map_(config.memory_map.value_or(MemoryMapOf(machine.board))),
      descriptor_size_(config.descriptor_size),
      growth_left_(config.memory_map_growth),
      gcd_map_(config.gcd_map.value_or(GcdMapOf(machine.board))),
      smram_(config.smram.value_or(SmramDescriptorsOf(machine.board))),
      memory_attributes_(config.memory_attributes.value_or(MemoryAttributesOf(machine.board))) {
  boot_services_.Hdr = {kBootServicesSignature, kUefiRevision, sizeof(boot_services_), 0, 0};
  boot_services_.GetMemoryMap = &Firmware::GetMemoryMap;
  boot_services_.AllocatePool = &Firmware::AllocatePool;
  boot_services_.FreePool = &Firmware::FreePool;
  boot_services_.LocateProtocol = &Firmware::LocateProtocol;
  boot_services_.InstallMultipleProtocolInterfaces = &Firmware::InstallMultipleProtocolInterfaces;
  dxe_services_.Hdr = {kDxeServicesSignature, kUefiRevision, sizeof(dxe_services_), 0, 0};
  dxe_services_.GetMemorySpaceMap = &Firmware::GetMemorySpaceMap;
  system_table_.Hdr = {kSystemTableSignature, kUefiRevision, sizeof(system_table_), 0, 0};
  system_table_.FirmwareRevision = 1;
  system_table_.BootServices = &boot_services_;

  // The back pointer lets GetSmstLocation and GetCapabilities reach this object from their This
  // argument, without asking for the current machine.
  smm_base2_.protocol.GetSmstLocation = &Firmware::GetSmstLocation;
  smm_base2_.firmware = this;
  smm_access2_.protocol.GetCapabilities = &Firmware::GetCapabilities;
  smm_access2_.firmware = this;
  if (!faults.smm_base2.absent) (void)InstallProtocol(kSmmBase2ProtocolGuid, &smm_base2_.protocol);
  if (!faults.smm_access2.absent) (void)InstallProtocol(kSmmAccess2ProtocolGuid, &smm_access2_.protocol);
  if (!faults.smm_variable.absent) {
    EFI_HANDLE handle = nullptr;
    (void)machine.smm().InstallProtocol(&handle, kSmmVariableProtocolGuid, smm_variable_.protocol());
  }
  if (!faults.hob_list.absent) {
    BuildHobList(config.cpu_hob ? std::optional<uint8_t>(config.cpu_memory_space_bits.value_or(
                                      static_cast<uint8_t>(machine.board.physical_address_bits)))
                                : std::nullopt);
  }
  if (!faults.memory_attributes_table.absent) BuildMemoryAttributesTable(config);
  // Has to come after the HOB list and the attributes table are built, because it lists each of
  // them only if its address is already set.
  BuildConfigurationTable();
}

Firmware::~Firmware() = default;

Firmware &Firmware::Current() {
  // Aborts instead of returning null because the services use the result unchecked.
  Firmware *firmware = Machine::Current().Find<Firmware>();
  if (firmware == nullptr) {
    std::fprintf(stderr, "sim: a firmware service was called on a machine without firmware\n");
    std::abort();
  }
  return *firmware;
}

EFI_STATUS Firmware::InstallProtocol(const EFI_GUID &guid, void *interface) {
  EFI_HANDLE handle = nullptr;
  return protocols_.Install(&handle, {{guid, interface}});
}

// Calls the pool directly rather than AllocatePool, so the allocate_pool fault does not count
// these calls. The pool's own statistics, such as bytes_in_use and requested_sizes, do include
// them.
uint64_t Firmware::AllocateOwn(uint64_t size) {
  const uint64_t address = boot_pool_.Allocate(size, kBootServicesData);
  if (address == 0) {
    std::fprintf(stderr, "sim: the firmware's own tables do not fit the boot-services pool\n");
    std::abort();
  }
  return address;
}

// The HOBs a PEI phase hands over, the CPU HOB behind records of other types
// and lengths so that finding it takes a walk.
void Firmware::BuildHobList(std::optional<uint8_t> cpu_memory_space_bits) {
  std::vector<uint8_t> hobs;
  // Returns an offset, not a pointer, since a later resize may move the vector's storage. The
  // length covers the header as well as the body, which is what a walker adds to reach the next
  // record; body bytes stay zero unless the caller fills them.
  auto append = [&hobs](uint16_t type, uint16_t length) {
    const size_t at = hobs.size();
    hobs.resize(at + length, 0);
    const EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(&hobs[at], &header, sizeof(header));
    return at;
  };
  // A resource descriptor: PhysicalStart at offset 32, ResourceLength at 40.
  auto resource = [&](uint64_t start, uint64_t length) {
    const size_t at = append(kHobResourceDescriptor, kHobResourceDescriptorLength);
    std::memcpy(&hobs[at + 32], &start, sizeof(start));
    std::memcpy(&hobs[at + 40], &length, sizeof(length));
  };
  append(kHobHandoff, kHobHandoffLength);
  // Only conventional and boot-services data ranges get a resource record; ranges of other types
  // are left out of the HOB list.
  for (const MemoryRange &range : machine_.board.memory) {
    if (range.type == kConventionalMemory || range.type == kBootServicesData) resource(range.base, range.size);
  }
  // A GUID extension with 8 bytes of data: 8 for the header, 16 for the GUID and 8 more make 32,
  // which keeps the next record 8-byte aligned.
  append(kHobGuidExtension, sizeof(EFI_HOB_GENERIC_HEADER) + sizeof(EFI_GUID) + 8);
  append(kHobMemoryAllocation, kHobMemoryAllocationLength);
  if (cpu_memory_space_bits) {
    // The two sizes follow the 8-byte generic header directly, memory space bits at offset 8 and
    // I/O space bits at 9.
    const size_t at = append(kHobCpu, kHobCpuLength);
    hobs[at + 8] = *cpu_memory_space_bits;
    hobs[at + 9] = kIoSpaceBits;
  }
  append(kHobEndOfList, kHobEndOfListLength);
  // Allocated only once the list is complete, because the pool places a block by its exact size so
  // that it ends at a page end.
  hob_list_ = AllocateOwn(hobs.size());
  std::memcpy(At(hob_list_), hobs.data(), hobs.size());
}

void Firmware::BuildMemoryAttributesTable(const FirmwareConfig &config) {
  const std::vector<EFI_MEMORY_DESCRIPTOR> &entries = memory_attributes_;
  const uint64_t stride = config.attributes_descriptor_size;
  const uint64_t size = sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + entries.size() * stride;
  attributes_table_ = AllocateOwn(size);
  // The claimed count changes the header alone; the allocation follows the entries really held.
  // With 3 entries at a stride of 48 the block is 16 + 144 = 160 bytes, and a header claiming 5
  // sends a reader that believes it on to byte 256, past the block's end.
  const EFI_MEMORY_ATTRIBUTES_TABLE header{
      kAttributesTableVersion, config.attributes_claimed_entries.value_or(static_cast<uint32_t>(entries.size())),
      config.attributes_descriptor_size, 0};
  auto *table = static_cast<uint8_t *>(At(attributes_table_));
  std::memcpy(table, &header, sizeof(header));
  WriteRecords(table + sizeof(header), entries, stride);
}

void Firmware::BuildConfigurationTable() {
  if (!faults.dxe_services_table.absent) configuration_table_.push_back({kDxeServicesTableGuid, &dxe_services_});
  // Address 0 means the table was not built, so an absent HOB list or attributes table gets no
  // entry rather than a null one.
  if (hob_list_ != 0) configuration_table_.push_back({kHobListGuid, At(hob_list_)});
  if (attributes_table_ != 0) configuration_table_.push_back({kMemoryAttributesTableGuid, At(attributes_table_)});
  system_table_.NumberOfTableEntries = configuration_table_.size();
  system_table_.ConfigurationTable = configuration_table_.empty() ? nullptr : configuration_table_.data();
}

void Firmware::AppendConfigurationTable(const EFI_GUID &guid, void *table) {
  // Growing the vector may move its storage, so the system table's pointer is refreshed together
  // with the count. A ConfigurationTable pointer read before this call may no longer be valid.
  configuration_table_.push_back({guid, table});
  system_table_.NumberOfTableEntries = configuration_table_.size();
  system_table_.ConfigurationTable = configuration_table_.data();
}

void Firmware::InstallEndOfDxe() {
  // The protocol is a bare signal with a null interface. The install status is dropped, so the
  // caller learns nothing of a failure here.
  EFI_HANDLE handle = nullptr;
  (void)machine_.smm().InstallProtocol(&handle, kSmmEndOfDxeProtocolGuid, nullptr);
}

void Firmware::InstallReadyToLock() {
  EFI_HANDLE handle = nullptr;
  (void)machine_.smm().InstallProtocol(&handle, kSmmReadyToLockProtocolGuid, nullptr);
}

// A pool allocation takes the last page of the first conventional descriptor
// that has one to spare.
void Firmware::GrowMemoryMap() {
  if (growth_left_ == 0) return;
  for (size_t i = 0; i < memory_map_.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR &free = memory_map_[i];
    // Two pages are the minimum, so that the free descriptor still has one left after the split.
    if (free.Type != kConventionalMemory || free.NumberOfPages < 2) continue;
    free.NumberOfPages -= 1;
    EFI_MEMORY_DESCRIPTOR taken = free;
    taken.Type = kBootServicesData;
    // The page count is already reduced here, so this is the page just cut off: 10 free pages at
    // 0x100000 become 9, and the taken page starts at 0x109000.
    taken.PhysicalStart = free.PhysicalStart + free.NumberOfPages * kPageSize;
    taken.NumberOfPages = 1;
    // Inserting right behind the free descriptor keeps address order. It also invalidates the
    // reference `free`, which must not be used from here on.
    memory_map_.insert(memory_map_.begin() + static_cast<std::ptrdiff_t>(i) + 1, taken);
    --growth_left_;
    // A changed map gets a new key, so a key from an earlier call no longer matches. When no
    // descriptor can be split, neither the key nor the growth budget changes.
    ++map_key_;
    return;
  }
}

EFI_STATUS EFIAPI Firmware::LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Firmware &firmware = Current();
  if (EFI_STATUS status = firmware.faults.locate_protocol.Next(); status != EFI_SUCCESS) return status;
  return LocateInterface(firmware.protocols_, Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI Firmware::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Firmware &firmware = Current();
  if (EFI_STATUS status = firmware.faults.allocate_pool.Next(); status != EFI_SUCCESS) return status;
  // On this and the next failure *Buffer is left as it was.
  if (Buffer == nullptr || !ValidPoolType(PoolType)) return EFI_INVALID_PARAMETER;
  const uint64_t address = firmware.boot_pool_.Allocate(Size, PoolType);
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  *Buffer = At(address);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::FreePool(VOID *Buffer) {
  Firmware &firmware = Current();
  if (EFI_STATUS status = firmware.faults.free_pool.Next(); status != EFI_SUCCESS) return status;
  // An address that does not start a live block, such as one inside a block or one already freed,
  // gives EFI_INVALID_PARAMETER and is counted by the pool.
  return firmware.boot_pool_.Free(reinterpret_cast<uint64_t>(Buffer)) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI Firmware::GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                         UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  Firmware &firmware = Current();
  if (EFI_STATUS status = firmware.faults.get_memory_map.Next(); status != EFI_SUCCESS) return status;
  if (MemoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t needed = firmware.memory_map_.size() * uint64_t{firmware.descriptor_size_};
  // Written before the size check, so a caller probing with a short buffer already learns the
  // stride it needs for its allocation.
  if (DescriptorSize != nullptr) *DescriptorSize = firmware.descriptor_size_;
  if (DescriptorVersion != nullptr) *DescriptorVersion = kMemoryDescriptorVersion;
  if (*MemoryMapSize < needed) {
    *MemoryMapSize = needed;
    // Runs after the needed size was reported, so that size may be outdated at once: 10
    // descriptors of 48 bytes report 480, then the map grows and the next call needs 528. Callers
    // have to retry or allocate spare room; growth_left_ bounds the retries.
    firmware.GrowMemoryMap();
    return EFI_BUFFER_TOO_SMALL;
  }
  // The remaining pointers are checked only once the size suffices, which lets a size probe pass
  // null for them.
  if (MemoryMap == nullptr || MapKey == nullptr || DescriptorSize == nullptr || DescriptorVersion == nullptr)
    return EFI_INVALID_PARAMETER;
  WriteRecords(reinterpret_cast<uint8_t *>(MemoryMap), firmware.memory_map_, firmware.descriptor_size_);
  *MemoryMapSize = needed;
  *MapKey = firmware.map_key_;
  return EFI_SUCCESS;
}

// Pairs of (GUID, interface) up to a null GUID, installed together or not at all.
EFI_STATUS EFIAPI Firmware::InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  Firmware &firmware = Current();
  if (EFI_STATUS status = firmware.faults.install_multiple_protocol_interfaces.Next(); status != EFI_SUCCESS)
    return status;
  ProtocolDatabase::Pairs pairs;
  va_list arguments;
  va_start(arguments, Handle);
  // A null GUID ends the list before an interface is read for it, so the terminator needs no
  // partner. A null interface is collected like any other.
  while (const auto *guid = va_arg(arguments, const EFI_GUID *)) {
    void *interface = va_arg(arguments, void *);
    pairs.push_back({*guid, interface});
  }
  va_end(arguments);
  return firmware.protocols_.Install(Handle, pairs);
}

EFI_STATUS EFIAPI Firmware::GetMemorySpaceMap(UINTN *NumberOfDescriptors,
                                              EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap) {
  Firmware &firmware = Current();
  if (EFI_STATUS status = firmware.faults.get_memory_space_map.Next(); status != EFI_SUCCESS) return status;
  if (NumberOfDescriptors == nullptr || MemorySpaceMap == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t size = firmware.gcd_map_.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR);
  // Taken straight from the pool, past the allocate_pool fault. An empty map still gets a valid
  // zero-size block to free.
  const uint64_t address = firmware.boot_pool_.Allocate(size, kBootServicesData);
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  std::memcpy(At(address), firmware.gcd_map_.data(), size);
  *NumberOfDescriptors = firmware.gcd_map_.size();
  *MemorySpaceMap = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR *>(At(address));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  // The cast holds only while `protocol` is the first member of the wrapper and This is the
  // pointer the firmware installed; a caller's copy of the protocol has no back pointer behind it.
  Firmware &firmware = *reinterpret_cast<const SmmBase2 *>(This)->firmware;
  if (EFI_STATUS status = firmware.faults.get_smst_location.Next(); status != EFI_SUCCESS) return status;
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = &firmware.machine_.smm().smst;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Firmware::GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                            EFI_SMRAM_DESCRIPTOR *SmramMap) {
  Firmware &firmware = *reinterpret_cast<const SmmAccess2 *>(This)->firmware;
  if (EFI_STATUS status = firmware.faults.get_capabilities.Next(); status != EFI_SUCCESS) return status;
  if (SmramMapSize == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t needed = firmware.smram_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // Unlike GetMemoryMap, a null buffer counts as too small whatever size is passed. Two 32-byte
  // descriptors report 64.
  if (SmramMap == nullptr || *SmramMapSize < needed) {
    *SmramMapSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(SmramMap, firmware.smram_.data(), needed);
  *SmramMapSize = needed;
  return EFI_SUCCESS;
}

}  // namespace sim
