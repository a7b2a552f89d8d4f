// The SMM variable service of the board's firmware: EFI_SMM_VARIABLE_PROTOCOL
// over a store of UEFI variables (name, vendor GUID, attributes, data), as
// the UEFI standard describes SetVariable.
//
// SmmSetVariable creates, replaces and deletes variables:
// - EFI_INVALID_PARAMETER for a null or empty name, a null GUID, data of a
//   non-zero size at a null address, attributes beyond non-volatile, boot-
//   service and runtime access (authenticated, append and hardware-error
//   variables are not modelled), runtime access without boot-service access,
//   or an update whose attributes differ from the variable's;
// - a size of 0, or attributes of 0, deletes the variable (EFI_NOT_FOUND when
//   there is none).
// Every call is recorded with the arguments it was given (the name and the
// data as they were read) and the status it answered.
//
// Faults: the firmware's `smm_variable` fault, when absent, keeps the
// protocol out of the SMM protocol database; `set_variable` fails a chosen call (or every call from it on) with its
// status; `answers` gives one status per call, in order, ahead of the store.
// An error answered that way leaves the store as it was; a warning lets the
// call do its work and is answered in place of EFI_SUCCESS, as a service
// that completed with a caveat would.
//
// Left out: SmmGetVariable, SmmGetNextVariableName and SmmQueryVariableInfo
// (null), a size limit of the store, and variable policy (locks, the MOR
// lock variable).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/pi_smm.h"
#include "sim/faults.h"

namespace sim {

struct UefiVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct SetVariableCall {
  std::u16string name;  // as read; empty for a null name
  std::optional<EFI_GUID> guid;  // none for a null GUID
  uint32_t attributes;
  uint64_t data_size;
  uint64_t data_address;      // where the caller of the service kept the data
  std::vector<uint8_t> data;  // the DataSize bytes read, when the address was not null
  EFI_STATUS status;
};

class SmmVariableService {
 public:
  SmmVariableService();

  EFI_SMM_VARIABLE_PROTOCOL *protocol() { return &protocol_; }

  // The variable of that name and GUID, or null.
  const UefiVariable *Find(const std::u16string &name, const EFI_GUID &guid) const;
  const std::vector<UefiVariable> &variables() const { return variables_; }
  const std::vector<SetVariableCall> &set_calls() const { return set_calls_; }
  void ForgetCalls() { set_calls_.clear(); }
  // Puts a variable into the store as the platform left it, past every check and fault.
  void Preset(const UefiVariable &variable);

  ServiceFault set_variable;
  std::vector<EFI_STATUS> answers;  // the n-th call answers answers[n - 1]; EFI_SUCCESS lets it through

 private:
  static EFI_STATUS EFIAPI SmmSetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                                          UINTN DataSize, VOID *Data);
  EFI_STATUS Injected();
  EFI_STATUS Store(const SetVariableCall &call);

  EFI_SMM_VARIABLE_PROTOCOL protocol_{};
  std::vector<UefiVariable> variables_;
  std::vector<SetVariableCall> set_calls_;
};

}  // namespace sim
