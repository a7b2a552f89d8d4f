/*
 * Takes each SetVariable call along one path: the arguments are copied into a record, injected
 * faults answer first, the store applies the call unless that answer is an error, and the record
 * joins the call log with its final status. The protocol function receives no context argument, so
 * it reaches its service through the current Firmware. The store is a vector with at most one
 * variable per name and GUID, which Preset ensures by erasing before it appends.
 */
#include "sim/firmware/smm_variable.h"

#include <algorithm>
#include <cstring>

#include "sim/firmware/firmware.h"
#include "sim/firmware/protocol_database.h"

namespace sim {

namespace {

// Variable attributes of the UEFI standard, written here from it.
constexpr uint32_t kNonVolatile = 0x1;
constexpr uint32_t kBootServiceAccess = 0x2;
constexpr uint32_t kRuntimeAccess = 0x4;
constexpr uint32_t kModelledAttributes = kNonVolatile | kBootServiceAccess | kRuntimeAccess;

}  // namespace

SmmVariableService::SmmVariableService() { protocol_.SmmSetVariable = &SmmVariableService::SmmSetVariable; }

const UefiVariable *SmmVariableService::Find(const std::u16string &name, const EFI_GUID &guid) const {
  auto found = std::ranges::find_if(
      variables_, [&](const UefiVariable &each) { return each.name == name && SameGuid(each.guid, guid); });
  return found == variables_.end() ? nullptr : &*found;
}

void SmmVariableService::Preset(const UefiVariable &variable) {
  std::erase_if(variables_, [&](const UefiVariable &each) {
    return each.name == variable.name && SameGuid(each.guid, variable.guid);
  });
  variables_.push_back(variable);
}

// A failure from set_variable outranks answers; an index past the end of answers means
// EFI_SUCCESS.
EFI_STATUS SmmVariableService::Injected() {
  const uint64_t call = set_variable.calls;  // already counted by the fault
  if (EFI_STATUS status = set_variable.Next(); status != EFI_SUCCESS) return status;
  return call < answers.size() ? answers[call] : EFI_SUCCESS;
}

EFI_STATUS SmmVariableService::Store(const SetVariableCall &call) {
  if (call.name.empty() || !call.guid) return EFI_INVALID_PARAMETER;
  // SmmSetVariable fills data only from a non-null address, so a DataSize of 16 at null leaves 0
  // bytes here, and 0 != 16 refuses the call.
  if (call.data_size != 0 && call.data.size() != call.data_size) return EFI_INVALID_PARAMETER;  // null data
  if ((call.attributes & ~kModelledAttributes) != 0) return EFI_INVALID_PARAMETER;
  // Attributes of 0x5 (non-volatile and runtime) stop here, while 0x7 passes.
  if ((call.attributes & kRuntimeAccess) != 0 && (call.attributes & kBootServiceAccess) == 0)
    return EFI_INVALID_PARAMETER;
  const UefiVariable *existing = Find(call.name, *call.guid);
  if (call.data_size == 0 || call.attributes == 0) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    // Find returns a pointer into variables_, so subtracting data() gives the index to erase.
    variables_.erase(variables_.begin() + (existing - variables_.data()));
    return EFI_SUCCESS;
  }
  // Comes after the deletion branch, so a size of 0 deletes a variable even when the attributes
  // given differ from its own.
  if (existing != nullptr && existing->attributes != call.attributes) return EFI_INVALID_PARAMETER;
  Preset({call.name, *call.guid, call.attributes, call.data});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmVariableService::SmmSetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                                     UINTN DataSize, VOID *Data) {
  SmmVariableService &service = Firmware::Current().smm_variable();
  SetVariableCall call{};
  if (VariableName != nullptr) call.name = VariableName;
  if (VendorGuid != nullptr) call.guid = *VendorGuid;
  call.attributes = Attributes;
  call.data_size = DataSize;
  call.data_address = reinterpret_cast<uintptr_t>(Data);
  if (Data != nullptr) {
    const auto *bytes = static_cast<const uint8_t *>(Data);
    call.data.assign(bytes, bytes + DataSize);
  }
  call.status = service.Injected();
  if (!EFI_ERROR(call.status)) {
    const EFI_STATUS stored = service.Store(call);
    // With a warning injected, a store that succeeds leaves the warning in place, but a store
    // error replaces it.
    if (stored != EFI_SUCCESS || call.status == EFI_SUCCESS) call.status = stored;  // a warning survives success
  }
  // Refused calls are logged too, since every path reaches this line.
  service.set_calls_.push_back(call);
  return call.status;
}

}  // namespace sim
