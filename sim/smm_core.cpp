#include "sim/smm_core.h"

#include <cstring>

namespace sim {

namespace {

SmmCore &CoreOf(const EFI_SMM_SW_DISPATCH2_PROTOCOL *This) {
  return *reinterpret_cast<const SmmCore::SwDispatch *>(This)->core;
}
SmmCore &CoreOf(const EFI_SMM_CPU_PROTOCOL *This) {
  return *reinterpret_cast<const SmmCore::CpuProtocol *>(This)->core;
}

}  // namespace

SmmCore::SmmCore(Machine &machine) : machine_(machine) {
  sw_dispatch.protocol = {&SmmCore::Register, &SmmCore::UnRegister, 0xFF};
  sw_dispatch.core = this;
  cpu_protocol.protocol = {&SmmCore::ReadSaveState, &SmmCore::WriteSaveState};
  cpu_protocol.core = this;
  machine_.bus.MapPorts(kSmiCommandPort, 2, this);
}

SmmCore::~SmmCore() { machine_.bus.Unmap(this); }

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
      value = 1;
      while (value <= This->MaximumSwiValue && core.ValueInUse(value)) ++value;
      if (value > This->MaximumSwiValue) return EFI_OUT_OF_RESOURCES;
    }
    RegisterContext->SwSmiInputValue = value;
  } else if (value > This->MaximumSwiValue) {
    return EFI_INVALID_PARAMETER;
  }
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
  core.registrations_[number - 1].active = false;
  return EFI_SUCCESS;
}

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
  if (EFI_STATUS status = core.read_save_state_fault.Next(); status != EFI_SUCCESS) return status;
  if (!core.in_smm_ || CpuIndex >= core.save_state_.size() || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Width != 1 && Width != 2 && Width != 4 && Width != 8) return EFI_INVALID_PARAMETER;
  uint64_t *saved = core.SavedRegister(Register, CpuIndex);
  if (saved == nullptr) return EFI_NOT_FOUND;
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
  if (width >= 2) data_port_ = static_cast<uint8_t>(value >> 8);
  RaiseSoftwareSmi(machine_.current_cpu, static_cast<uint8_t>(value));
}

void SmmCore::RaiseSoftwareSmi(unsigned cpu, uint8_t value) {
  if (in_smm_) return;  // SMIs do not nest; this one is lost as on a real core it would be pended
  ++smi_count_;
  save_state_.clear();
  for (const Cpu &each : machine_.cpus) save_state_.push_back(each.registers);
  in_smm_ = true;
  const unsigned interrupted_cpu = machine_.current_cpu;
  machine_.current_cpu = executing_cpu.value_or(cpu);
  EFI_SMM_SW_CONTEXT context{};
  context.SwSmiCpuIndex = cpu;
  context.CommandPort = value;
  context.DataPort = data_port_;
  for (size_t index = 0; index < registrations_.size(); ++index) {
    const Registration registration = registrations_[index];
    if (!registration.active || registration.value != value) continue;
    EFI_SMM_SW_REGISTER_CONTEXT register_context{registration.value};
    UINTN size = sizeof(context);
    (void)registration.handler(reinterpret_cast<EFI_HANDLE>(index + 1), &register_context, &context, &size);
  }
  in_smm_ = false;
  machine_.current_cpu = interrupted_cpu;
  for (size_t index = 0; index < machine_.cpus.size(); ++index) machine_.cpus[index].registers = save_state_[index];
}

}  // namespace sim
