/*
 * Simulates the SMM side of the firmware: tables of services a driver calls, and the software SMI
 * that runs the handlers it registered. A byte written to the command port enters SMM, is matched
 * against the registrations, and leaves again through one exit routine. Between those two points
 * the saved registers stand in for the processors' own, and the CPU protocol works only then.
 * Services in the system table find the core through the current machine, while the two protocols
 * find it through their This pointer. Each driver-facing service except UnRegister consults its
 * injected fault before it looks at its arguments.
 */
#include "sim/smm_core.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware/board_maps.h"
#include "sim/firmware/uefi_ids.h"

namespace sim {

namespace {

// The cast relies on the protocol being the first member of its record, and on This pointing at
// the record inside the core. A driver's own copy of the protocol table has no core pointer behind
// it and must not be passed here.
SmmCore &CoreOf(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This) {
  return *reinterpret_cast<const SmmCore::SwDispatch *>(This)->core;
}
SmmCore &CoreOf(const EFI_SMM_CPU_PROTOCOL *This) {
  return *reinterpret_cast<const SmmCore::CpuProtocol *>(This)->core;
}

}  // namespace

// The SMRAM pool starts kSmmCoreSmramSize bytes above the SMRAM base and is that much shorter, so
// the board's SMRAM must be larger than this. The processors must already be in the machine, since
// their number is copied into the system table once.
SmmCore::SmmCore(Machine &machine)
    : machine_(machine),
      smram_pool_(machine.memory, "SMRAM pool", machine.board.smram_base + kSmmCoreSmramSize,
                  machine.board.smram_size - kSmmCoreSmramSize, true) {
  // The limit is 0xFF because the command port delivers a single byte, so no SMI could reach a
  // handler with a larger value.
  sw_dispatch.protocol = {&SmmCore::Register, &SmmCore::UnRegister, 0xFF};
  sw_dispatch.core = this;
  cpu_protocol.protocol = {&SmmCore::ReadSaveState, &SmmCore::WriteSaveState};
  cpu_protocol.core = this;
  smst.Hdr.Signature = uefi::kSmstSignature;
  smst.Hdr.Revision = uefi::kPiRevision;
  smst.Hdr.HeaderSize = sizeof(smst);
  smst.SmmAllocatePool = &SmmCore::SmmAllocatePool;
  smst.SmmFreePool = &SmmCore::SmmFreePool;
  smst.NumberOfCpus = machine.cpus.size();
  smst.SmmInstallProtocolInterface = &SmmCore::SmmInstallProtocolInterface;
  smst.SmmRegisterProtocolNotify = &SmmCore::SmmRegisterProtocolNotify;
  smst.SmmLocateProtocol = &SmmCore::SmmLocateProtocol;
  EFI_HANDLE handle = nullptr;
  (void)InstallProtocol(&handle, uefi::kSmmSwDispatch2ProtocolGuid, &sw_dispatch.protocol);
  // Starts from null again, so the CPU protocol is not requested on the handle the dispatcher was
  // given.
  handle = nullptr;
  (void)InstallProtocol(&handle, uefi::kSmmCpuProtocolGuid, &cpu_protocol.protocol);
  machine_.bus.MapPorts(kSmiCommandPort, 2, this);
}

// The protocol goes into the database first, so a notification can already locate it; if that
// fails, none runs. The due list is fixed before the first call: if A cancels B, B is skipped, and
// if A registers C for the same GUID, C is not run for this installation.
EFI_STATUS SmmCore::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  RETURN_ON_ERROR(protocols_.Install(handle, {{guid, interface}}));
  // A notification may register or cancel others: each runs only while it is still registered.
  std::vector<const Notification *> due;
  for (const Notification &notification : notifications_) {
    if (SameGuid(notification.guid, guid)) due.push_back(&notification);
  }
  for (const Notification *notification : due) {
    // Compares addresses only, because a cancelled record is already erased and must not be read.
    const bool registered = std::any_of(notifications_.begin(), notifications_.end(),
                                        [&](const Notification &each) { return &each == notification; });
    if (registered) (void)notification->function(&guid, interface, *handle);
  }
  return EFI_SUCCESS;
}

size_t SmmCore::NotificationCount(const EFI_GUID &guid) const {
  return std::count_if(notifications_.begin(), notifications_.end(),
                       [&](const Notification &each) { return SameGuid(each.guid, guid); });
}

EFI_STATUS EFIAPI SmmCore::SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  SmmCore &core = Machine::Current().smm();
  if (EFI_STATUS status = core.allocate_pool_fault.Next(); status != EFI_SUCCESS) return status;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // SMRAM pool serves the runtime types only.
  if (PoolType != uefi::kRuntimeServicesCode && PoolType != uefi::kRuntimeServicesData) return EFI_INVALID_PARAMETER;
  const uint64_t address = core.smram_pool_.Allocate(Size, PoolType);
  // Address 0 is the pool's failure result; *Buffer is then left unwritten.
  if (address == 0) return EFI_OUT_OF_RESOURCES;
  *Buffer = reinterpret_cast<VOID *>(address);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::SmmFreePool(VOID *Buffer) {
  SmmCore &core = Machine::Current().smm();
  if (EFI_STATUS status = core.free_pool_fault.Next(); status != EFI_SUCCESS) return status;
  return core.smram_pool_.Free(reinterpret_cast<uint64_t>(Buffer)) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI SmmCore::SmmLocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  SmmCore &core = Machine::Current().smm();
  if (EFI_STATUS status = core.locate_protocol_fault.Next(); status != EFI_SUCCESS) return status;
  return LocateInterface(core.protocols_, Protocol, Registration, Interface);
}

// A null function cancels the registration that *Registration names.
EFI_STATUS EFIAPI SmmCore::SmmRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                                     VOID **Registration) {
  SmmCore &core = Machine::Current().smm();
  if (EFI_STATUS status = core.register_protocol_notify_fault.Next(); status != EFI_SUCCESS) return status;
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  if (Function != nullptr) {
    // The GUID is copied, so the caller's need not outlive the call. The list keeps the other
    // records in place when one is added or erased, which the address handed out as the
    // registration depends on.
    core.notifications_.push_back({*Protocol, Function});
    *Registration = &core.notifications_.back();
    return EFI_SUCCESS;
  }
  for (auto it = core.notifications_.begin(); it != core.notifications_.end(); ++it) {
    // The caller's token is compared, never dereferenced, so an unknown one just ends in
    // EFI_NOT_FOUND. The GUID must match as well.
    if (&*it == *Registration && SameGuid(it->guid, *Protocol)) {
      core.notifications_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI SmmCore::SmmInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                       EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  SmmCore &core = Machine::Current().smm();
  if (EFI_STATUS status = core.install_protocol_interface_fault.Next(); status != EFI_SUCCESS) return status;
  if (Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return core.InstallProtocol(Handle, *Protocol, Interface);
}

// The bus holds a pointer to this device, which must be gone before the object is.
SmmCore::~SmmCore() { machine_.bus.Unmap(this); }

// Cancelled registrations stay in the vector but do not count, so their value can be registered
// again.
bool SmmCore::ValueInUse(uintptr_t value) const {
  for (const Registration &registration : registrations_) {
    if (registration.active && registration.value == value) return true;
  }
  return false;
}

EFI_STATUS EFIAPI SmmCore::Register(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This,
                                    EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                    EFI_SMM_SW_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  SmmCore &core = CoreOf(This);
  if (EFI_STATUS status = core.register_fault.Next(); status != EFI_SUCCESS) return status;
  if (DispatchFunction == nullptr || RegisterContext == nullptr || DispatchHandle == nullptr)
    return EFI_INVALID_PARAMETER;
  uintptr_t value = RegisterContext->SwSmiInputValue;
  if (value == ~uintptr_t{0}) {
    if (core.assign_value) {
      value = *core.assign_value;
    } else {
      // With 1 and 2 taken, this yields 3. Value 0 is never chosen here, though a caller may ask
      // for it explicitly.
      value = 1;
      while (value <= This->MaximumSwiValue && core.ValueInUse(value)) ++value;
      if (value > This->MaximumSwiValue) return EFI_OUT_OF_RESOURCES;
    }
    RegisterContext->SwSmiInputValue = value;
  } else if (value > This->MaximumSwiValue) {
    return EFI_INVALID_PARAMETER;
  }
  // Keeps at most one active handler per value. It also covers a value from assign_value, which by
  // now has been written to the caller's context even if the call fails.
  if (core.ValueInUse(value)) return EFI_INVALID_PARAMETER;
  core.registrations_.push_back({DispatchFunction, value, true});
  // The handle is the registration's 1-based number.
  *DispatchHandle = reinterpret_cast<EFI_HANDLE>(core.registrations_.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::UnRegister(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SmmCore &core = CoreOf(This);
  const auto number = reinterpret_cast<uintptr_t>(DispatchHandle);
  if (number == 0 || number > core.registrations_.size() || !core.registrations_[number - 1].active)
    return EFI_INVALID_PARAMETER;
  // The slot is kept, not erased, because handles are positions: after cancelling handle 1 of two,
  // handle 2 still names the same handler and the next registration gets 3.
  core.registrations_[number - 1].active = false;
  return EFI_SUCCESS;
}

// The caller must have checked cpu against the save states. The pointer leads into save_state_,
// which every SMI rebuilds, so it must not be kept; null means a register not held here.
uint64_t *SmmCore::SavedRegister(EFI_SMM_SAVE_STATE_REGISTER reg, UINTN cpu) {
  CpuRegisters &saved = save_state_[cpu];
  switch (reg) {
    case EFI_SMM_SAVE_STATE_REGISTER_RAX: return &saved.rax;
    case EFI_SMM_SAVE_STATE_REGISTER_RBX: return &saved.rbx;
    case EFI_SMM_SAVE_STATE_REGISTER_RCX: return &saved.rcx;
    case EFI_SMM_SAVE_STATE_REGISTER_RDX: return &saved.rdx;
    case EFI_SMM_SAVE_STATE_REGISTER_RSP: return &saved.rsp;
    case EFI_SMM_SAVE_STATE_REGISTER_RBP: return &saved.rbp;
    case EFI_SMM_SAVE_STATE_REGISTER_RSI: return &saved.rsi;
    case EFI_SMM_SAVE_STATE_REGISTER_RDI: return &saved.rdi;
    default: return nullptr;
  }
}

// The low Width bytes of the register; the rest of it is left as it is.
EFI_STATUS EFIAPI SmmCore::ReadSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                         EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, VOID *Buffer) {
  SmmCore &core = CoreOf(This);
  ++core.save_state_reads_;
  if (EFI_STATUS status = core.read_save_state_fault.Next(); status != EFI_SUCCESS) return status;
  // The save states remain in the vector after an SMI, so in_smm_ is what keeps stale ones from
  // being read.
  if (!core.in_smm_ || CpuIndex >= core.save_state_.size() || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Width != 1 && Width != 2 && Width != 4 && Width != 8) return EFI_INVALID_PARAMETER;
  uint64_t *saved = core.SavedRegister(Register, CpuIndex);
  // The list of unreadable registers affects reads only; WriteSaveState does not consult it.
  if (saved == nullptr || std::ranges::find(core.unreadable_registers, Register) != core.unreadable_registers.end()) {
    return EFI_NOT_FOUND;
  }
  std::memcpy(Buffer, saved, Width);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmCore::WriteSaveState(const EFI_SMM_CPU_PROTOCOL *This, UINTN Width,
                                          EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex,
                                          const VOID *Buffer) {
  SmmCore &core = CoreOf(This);
  if (EFI_STATUS status = core.write_save_state_fault.Next(); status != EFI_SUCCESS) return status;
  if (!core.in_smm_ || CpuIndex >= core.save_state_.size() || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Width != 1 && Width != 2 && Width != 4 && Width != 8) return EFI_INVALID_PARAMETER;
  uint64_t *saved = core.SavedRegister(Register, CpuIndex);
  if (saved == nullptr) return EFI_NOT_FOUND;
  // Writing 4 bytes of 0xAABBCCDD over 0x1122334455667788 gives 0x11223344AABBCCDD on a
  // little-endian host. The processor sees it once LeaveSmm reloads its registers.
  std::memcpy(saved, Buffer, Width);
  return EFI_SUCCESS;
}

uint32_t SmmCore::Read(uint64_t offset, unsigned width) {
  (void)width;
  return offset == 1 ? data_port_ : 0;
}

void SmmCore::Write(uint64_t offset, unsigned width, uint32_t value) {
  // A 16-bit write to 0xB2 carries the data byte for 0xB3 in its high half.
  if (offset == 1) {
    data_port_ = static_cast<uint8_t>(value);
    return;
  }
  // A 16-bit write of 0x5A21 stores 0x5A and raises SMI 0x21. The data byte must be stored before
  // the SMI, whose context copies it; an 8-bit write keeps the earlier one.
  if (width >= 2) data_port_ = static_cast<uint8_t>(value >> 8);
  RaiseSoftwareSmi(machine_.current_cpu, static_cast<uint8_t>(value));
}

void SmmCore::RaiseSoftwareSmi(unsigned cpu, uint8_t value) {
  // Returning before anything is touched also protects the save states the running handler is
  // working on.
  if (in_smm_) return;  // SMIs do not nest; this one is lost as on a real core it would be pended
  ++smi_count_;
  save_state_.clear();
  for (const Cpu &each : machine_.cpus) save_state_.push_back(each.registers);
  in_smm_ = true;
  // Remembered before it is overwritten, so that LeaveSmm can put it back.
  const unsigned interrupted_cpu = machine_.current_cpu;
  machine_.current_cpu = executing_cpu.value_or(cpu);
  smst.CurrentlyExecutingCpu = machine_.current_cpu;
  EFI_SMM_SW_CONTEXT context{};
  // Names the processor that raised the SMI, not the one running the handler. With executing_cpu 0
  // and an SMI from processor 2, the handler runs on 0 and must look up the caller's registers
  // under index 2.
  context.SwSmiCpuIndex = cpu;
  context.CommandPort = value;
  context.DataPort = data_port_;
  for (size_t index = 0; index < registrations_.size(); ++index) {
    // A copy, and a loop by index, because a handler may call Register and so reallocate the
    // vector.
    const Registration registration = registrations_[index];
    if (!registration.active || registration.value != value) continue;
    EFI_SMM_SW_REGISTER_CONTEXT register_context{registration.value};
    UINTN size = sizeof(context);
    (void)registration.handler(reinterpret_cast<EFI_HANDLE>(index + 1), &register_context, &context, &size);
  }
  LeaveSmm(interrupted_cpu);
}

void SmmCore::LeaveSmm(unsigned interrupted_cpu) {
  // Makes a second call harmless, so an SMI that was already ended is not restored twice.
  if (!in_smm_) return;
  in_smm_ = false;
  machine_.current_cpu = interrupted_cpu;
  // Overwrites the registers of every processor, so only changes made through the save state
  // survive the SMI. The number of processors must not have grown since entry.
  for (size_t index = 0; index < machine_.cpus.size(); ++index) machine_.cpus[index].registers = save_state_[index];
}

}  // namespace sim
