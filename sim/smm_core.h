// The SMM core of the simulated firmware: the SMM system table with SMRAM
// pool, the SMM protocol database and its notifications,
// EFI_SMM_SW_DISPATCH2_PROTOCOL, EFI_SMM_CPU_PROTOCOL over each processor's
// save state, and the SMI command port (0xB2, data port 0xB3).
//
// A processor that writes a value to port 0xB2 enters SMM: every processor's
// registers are saved, the handler registered for that value runs on the
// processor the core chooses with an EFI_SMM_SW_CONTEXT naming the one that
// raised the SMI, and on leaving SMM each processor's registers are reloaded
// from its (possibly rewritten) save state.
//
// Installing an SMM protocol runs every notification registered for its GUID,
// in registration order, as the PI SMM core does; registering does not run a
// notification for protocols already installed. SMRAM pool is the part of
// TSEG that the SMRAM descriptors report as free (sim/firmware/pool.h).
// Left out: SmmStartupThisAp, SMM configuration tables, SMRAM pages
// (SmmAllocatePages), uninstalling protocols and root SMI handlers.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "firmware/pi_smm.h"
#include "sim/faults.h"
#include "sim/firmware/pool.h"
#include "sim/firmware/protocol_database.h"
#include "sim/io_bus.h"
#include "sim/machine.h"

namespace sim {

inline constexpr uint16_t kSmiCommandPort = 0xB2;
inline constexpr uint16_t kSmiDataPort = 0xB3;

class SmmCore : public Device {
 public:
  explicit SmmCore(Machine &machine);
  ~SmmCore() override;

  // Firmware tables the driver is handed. Protocols are plain records whose
  // first member is the UEFI interface, so `This` leads back to the core.
  struct SwDispatch {
    EFI_SMM_SW_DISPATCH2_PROTOCOL protocol;
    SmmCore *core;
  } sw_dispatch;
  struct CpuProtocol {
    EFI_SMM_CPU_PROTOCOL protocol;
    SmmCore *core;
  } cpu_protocol;

  struct Registration {
    EFI_SMM_HANDLER_ENTRY_POINT2 handler;
    uintptr_t value;
    bool active;
  };
  const std::vector<Registration> &registrations() const { return registrations_; }

  // The value Register hands out when asked to choose (all ones): this one if
  // set, else the lowest free value from 1 up.
  std::optional<uintptr_t> assign_value;
  // The processor that runs SMI handlers; by default the one that raised it.
  std::optional<unsigned> executing_cpu;

  ServiceFault register_fault;
  ServiceFault read_save_state_fault;
  // Reads of these registers fail with EFI_NOT_FOUND, as for a register the
  // processor's save state does not hold.
  std::vector<EFI_SMM_SAVE_STATE_REGISTER> unreadable_registers;
  ServiceFault write_save_state_fault;
  ServiceFault allocate_pool_fault;
  ServiceFault free_pool_fault;
  ServiceFault locate_protocol_fault;
  ServiceFault register_protocol_notify_fault;
  ServiceFault install_protocol_interface_fault;

  // The SMM system table (EFI_SMM_BASE2_PROTOCOL hands it out).
  EFI_SMM_SYSTEM_TABLE2 smst{};
  Pool &smram_pool() { return smram_pool_; }
  const ProtocolDatabase &protocols() const { return protocols_; }

  // Installs an SMM protocol, as the platform does, and runs the
  // notifications registered for it; no fault applies.
  EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  // Makes one of the core's own protocols absent (the software-SMI
  // dispatcher, the SMM CPU protocol) before a driver looks for it.
  void RemoveProtocol(const EFI_GUID &guid) { protocols_.Remove(guid); }
  // Notifications registered for a GUID and not cancelled.
  size_t NotificationCount(const EFI_GUID &guid) const;

  bool in_smm() const { return in_smm_; }
  uint64_t smi_count() const { return smi_count_; }
  // ReadSaveState calls since start-up, failed ones included: a harness tells
  // the dispatcher's work from the function's by them.
  const uint64_t &save_state_reads() const { return save_state_reads_; }
  // Saved registers of a processor while in SMM.
  CpuRegisters &save_state(unsigned cpu) { return save_state_.at(cpu); }

  // Port 0xB2/0xB3. A write to 0xB2 raises the software SMI.
  uint32_t Read(uint64_t offset, unsigned width) override;
  void Write(uint64_t offset, unsigned width, uint32_t value) override;

  // A processor writes `value` to the SMI command port (as a legacy caller does).
  void RaiseSoftwareSmi(unsigned cpu, uint8_t value);
  // Leaves SMM: each processor resumes with its save state as the handlers
  // left it. The end of every SMI; a harness that jumped out of a handler
  // that faulted ends the SMI with it too.
  void LeaveSmm(unsigned interrupted_cpu);

 private:
  static EFI_STATUS EFIAPI Register(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                    EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
  static EFI_STATUS EFIAPI UnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
  static EFI_STATUS EFIAPI ReadSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                         EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                          EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                          const VOID *Buffer);
  static EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  static EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer);
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  static EFI_STATUS EFIAPI SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration);
  static EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  uint64_t *SavedRegister(EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu);
  bool ValueInUse(uintptr_t value) const;

  struct Notification {
    EFI_GUID guid;
    EFI_SMM_NOTIFY_FN function;
  };

  Machine &machine_;
  Pool smram_pool_;
  ProtocolDatabase protocols_;
  std::list<Notification> notifications_;  // a registration is the address of its record
  std::vector<Registration> registrations_;
  std::vector<CpuRegisters> save_state_;
  bool in_smm_ = false;
  uint64_t save_state_reads_ = 0;
  uint64_t smi_count_ = 0;
  uint8_t data_port_ = 0;
};

}  // namespace sim
