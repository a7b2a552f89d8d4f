// The board's firmware as a driver image meets it when the SMM core loads it:
// the system table with boot services and its configuration table (DXE
// services with the GCD map, the HOB list, the memory attributes table),
// EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL. The SMM system table
// itself is the SMM core's (sim/smm_core.h).
//
//   sim::Firmware &fw = machine.Install<sim::Firmware>(config);
//   SmmEnvironmentInit(fw.image_handle(), fw.system_table());
//   ...
//   fw.InstallEndOfDxe();
//   fw.InstallReadyToLock();
//
// Boot services: LocateProtocol, AllocatePool/FreePool over the board's
// boot-services pool (sim/firmware/pool.h), GetMemoryMap and
// InstallMultipleProtocolInterfaces with a protocol database LocateProtocol
// searches; the other slots of the table are null. GetMemoryMap answers
// EFI_BUFFER_TOO_SMALL with the needed size and, with the growth knob set,
// grows by one descriptor after each such answer, as a real map does when the
// caller's own allocation splits free memory. GetMemorySpaceMap hands its copy
// out in boot-services pool for the caller to free. The HOB list and the
// memory attributes table live in boot-services pool too, so reading past
// their end leaves what was handed out.
//
// The SMM variable service (sim/firmware/smm_variable.h) is installed in the
// SMM core's protocol database, as the platform's variable driver does.
//
// EFI_SMM_ACCESS2_PROTOCOL reports the SMRAM descriptors; a null or short
// buffer gets EFI_BUFFER_TOO_SMALL with the needed size. Open, Close and Lock
// are not modelled (null), nor is InSmm of EFI_SMM_BASE2_PROTOCOL.
//
// Faults: a protocol or table whose ServiceFault is `absent` when the firmware
// is built is not installed; every service counts its calls and fails on the
// call its ServiceFault names. The firmware's own allocations (HOB list,
// tables, the GCD copy) go around the faults.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "firmware/pi_smm.h"
#include "sim/faults.h"
#include "sim/firmware/board_maps.h"
#include "sim/firmware/pool.h"
#include "sim/firmware/protocol_database.h"
#include "sim/firmware/smm_variable.h"
#include "sim/machine.h"

namespace sim {

struct FirmwareFaults {
  // Protocols and configuration tables: `absent` leaves them out.
  ServiceFault smm_base2;
  ServiceFault smm_access2;
  ServiceFault smm_variable;  // in the SMM protocol database
  ServiceFault dxe_services_table;
  ServiceFault hob_list;
  ServiceFault memory_attributes_table;
  // Services.
  ServiceFault locate_protocol;
  ServiceFault allocate_pool;
  ServiceFault free_pool;
  ServiceFault get_memory_map;
  ServiceFault install_multiple_protocol_interfaces;
  ServiceFault get_memory_space_map;
  ServiceFault get_smst_location;
  ServiceFault get_capabilities;
};

// What the firmware reports beyond the machine's board description; the maps
// are the board's (sim/firmware/board_maps.h) unless given here.
struct FirmwareConfig {
  FirmwareFaults faults;
  // The HOB list carries a CPU HOB; its SizeOfMemorySpace is the board's
  // physical address bits unless given.
  bool cpu_hob = true;
  std::optional<uint8_t> cpu_memory_space_bits;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> memory_map;
  uint32_t descriptor_size = 48;  // larger than the record, as firmware may report
  // Times the memory map grows by one descriptor after answering EFI_BUFFER_TOO_SMALL.
  unsigned memory_map_growth = 0;
  std::optional<std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>> gcd_map;
  std::optional<std::vector<EFI_SMRAM_DESCRIPTOR>> smram;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> memory_attributes;
  uint32_t attributes_descriptor_size = 48;
  // NumberOfEntries the table's header claims, when it differs from the entries it holds.
  std::optional<uint32_t> attributes_claimed_entries;
};

class Firmware : public Component {
 public:
  Firmware(Machine &machine, const FirmwareConfig &config = {});
  ~Firmware() override;

  // The firmware of the current machine; aborts when none is installed.
  static Firmware &Current();

  // What an image entry point receives.
  EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
  EFI_HANDLE image_handle() const { return image_handle_; }

  // The platform's End-of-DXE and SMM ReadyToLock: the SMM core installs the
  // protocol, which runs the notifications registered for it.
  void InstallEndOfDxe();
  void InstallReadyToLock();

  // Installs a boot-services protocol on a new handle, as another driver of
  // the platform does (the boot-time TCG driver, say); no fault applies.
  EFI_STATUS InstallProtocol(const EFI_GUID &guid, void *interface);

  // Appends a configuration-table entry as it stands, duplicates included.
  void AppendConfigurationTable(const EFI_GUID &guid, void *table);

  FirmwareFaults faults;
  Pool &boot_pool() { return boot_pool_; }
  const ProtocolDatabase &protocols() const { return protocols_; }
  SmmVariableService &smm_variable() { return smm_variable_; }
  // The memory map as GetMemoryMap reports it now.
  const std::vector<EFI_MEMORY_DESCRIPTOR> &memory_map() const { return memory_map_; }
  // The other maps as the firmware reports them.
  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> &gcd_map() const { return gcd_map_; }
  const std::vector<EFI_SMRAM_DESCRIPTOR> &smram() const { return smram_; }
  const std::vector<EFI_MEMORY_DESCRIPTOR> &memory_attributes() const { return memory_attributes_; }
  uint64_t hob_list_address() const { return hob_list_; }
  uint64_t memory_attributes_table_address() const { return attributes_table_; }

 private:
  struct SmmBase2 {
    EFI_SMM_BASE2_PROTOCOL protocol;
    Firmware *firmware;
  };
  struct SmmAccess2 {
    EFI_SMM_ACCESS2_PROTOCOL protocol;
    Firmware *firmware;
  };

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                        UINTN *DescriptorSize, UINT32 *DescriptorVersion);
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...);
  static EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *NumberOfDescriptors,
                                             EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE2 **Smst);
  static EFI_STATUS EFIAPI GetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                           EFI_SMRAM_DESCRIPTOR *SmramMap);

  void BuildHobList(std::optional<uint8_t> cpu_memory_space_bits);  // none: no CPU HOB
  void BuildMemoryAttributesTable(const FirmwareConfig &config);
  void BuildConfigurationTable();
  void GrowMemoryMap();
  // Firmware-owned boot-services pool; aborts when the pool is exhausted.
  uint64_t AllocateOwn(uint64_t size);

  Machine &machine_;
  Pool boot_pool_;
  ProtocolDatabase protocols_;
  EFI_HANDLE image_handle_;
  EFI_BOOT_SERVICES boot_services_{};
  DXE_SERVICES dxe_services_{};
  EFI_SYSTEM_TABLE system_table_{};
  SmmBase2 smm_base2_{};
  SmmAccess2 smm_access2_{};
  SmmVariableService smm_variable_;
  std::vector<EFI_CONFIGURATION_TABLE> configuration_table_;
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map_;
  uint32_t descriptor_size_;
  unsigned growth_left_;
  uint64_t map_key_ = 1;
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> gcd_map_;
  std::vector<EFI_SMRAM_DESCRIPTOR> smram_;
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_attributes_;
  uint64_t hob_list_ = 0;
  uint64_t attributes_table_ = 0;
};

}  // namespace sim
