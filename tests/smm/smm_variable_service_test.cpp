// The simulated SMM variable service, reached as an SMM driver reaches it:
// located in the SMM protocol database and called through the protocol.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "firmware/pi_smm.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/smm_variable.h"
#include "sim/firmware/uefi_ids.h"
#include "sim/machine.h"
#include "sim/smm_core.h"

namespace {

// The tests drive the simulated variable service directly, without the driver under test. Boot
// builds a new machine with its firmware, Locate finds the protocol in the SMM database, and Set
// calls through it as a driver would. Results are then checked behind the protocol's back, in the
// service's store and in its record of calls. Both are empty after each Boot, so counts and call
// indexes start from there.
constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kVendor in the last byte only, so a GUID comparison that stopped short would merge
// the two variables.
constexpr EFI_GUID kOtherVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

class SmmVariableServiceTest : public ::testing::Test {
 protected:
  void Boot(const sim::FirmwareConfig &config = {}) {
    // The raw pointer is cleared before the machine it belongs to goes away. The explicit reset
    // destroys the old machine before the new one is built; assigning alone would have both alive
    // for a moment.
    firmware = nullptr;
    machine.reset();
    machine = std::make_unique<sim::Machine>();
    firmware = &machine->Install<sim::Firmware>(config);
  }
  // Gives null when the protocol is absent. Set does not check for that, so it may only be used on
  // a boot that has the service.
  EFI_SMM_VARIABLE_PROTOCOL *Locate() {
    VOID *interface = nullptr;
    const EFI_STATUS status =
        machine->smm().smst.SmmLocateProtocol(&sim::uefi::kSmmVariableProtocolGuid, nullptr, &interface);
    return status == EFI_SUCCESS ? static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(interface) : nullptr;
  }
  // Empty data is passed as a null pointer with size 0, the form that deletes. A null pointer with
  // a size above 0 can't be expressed here, so the test that needs it calls the protocol itself.
  EFI_STATUS Set(const char16_t *name, const EFI_GUID *guid, UINT32 attributes, std::vector<uint8_t> data) {
    return Locate()->SmmSetVariable(const_cast<CHAR16 *>(name), const_cast<EFI_GUID *>(guid), attributes,
                                    data.size(), data.empty() ? nullptr : data.data());
  }
  sim::SmmVariableService &service() { return firmware->smm_variable(); }
  // A missing variable gives an empty vector too, so tests for absence use Find or the size of the
  // store.
  std::vector<uint8_t> Held(const std::u16string &name, const EFI_GUID &guid = kVendor) {
    const sim::UefiVariable *found = service().Find(name, guid);
    return found == nullptr ? std::vector<uint8_t>{} : found->data;
  }

  std::unique_ptr<sim::Machine> machine;
  sim::Firmware *firmware = nullptr;
};

TEST_F(SmmVariableServiceTest, IsInTheSmmProtocolDatabaseUnlessAbsent) {
  Boot();
  ASSERT_NE(Locate(), nullptr);
  EXPECT_EQ(Locate(), service().protocol());
  sim::FirmwareConfig config;
  config.faults.smm_variable.absent = true;
  Boot(config);
  EXPECT_EQ(Locate(), nullptr);
}

TEST_F(SmmVariableServiceTest, CreatesReplacesAndDeletesByNameAndGuid) {
  Boot();
  EXPECT_EQ(Set(u"Mor", &kVendor, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Mor", &kOtherVendor, kNvBs, {2, 3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Mor", &kVendor, kNvBsRt, {4}), EFI_SUCCESS);
  EXPECT_EQ(Held(u"Mor"), std::vector<uint8_t>{4});
  EXPECT_EQ(Held(u"Mor", kOtherVendor), (std::vector<uint8_t>{2, 3}));
  // Three writes leave two variables: the third replaced the first, and the one under the other
  // GUID was untouched.
  EXPECT_EQ(service().variables().size(), 2u);

  EXPECT_EQ(Set(u"Mor", &kVendor, kNvBsRt, {}), EFI_SUCCESS) << "size 0 deletes";
  EXPECT_EQ(service().Find(u"Mor", kVendor), nullptr);
  EXPECT_EQ(Set(u"Mor", &kOtherVendor, 0, {9}), EFI_SUCCESS) << "attributes 0 delete";
  EXPECT_TRUE(service().variables().empty());
  // The variable is already gone, so the same delete that succeeded above now has nothing to act
  // on.
  EXPECT_EQ(Set(u"Mor", &kVendor, kNvBsRt, {}), EFI_NOT_FOUND);
}

TEST_F(SmmVariableServiceTest, RefusesWhatSetVariableMayNotTake) {
  Boot();
  ASSERT_EQ(Set(u"Kept", &kVendor, kNvBs, {1}), EFI_SUCCESS);
  EFI_SMM_VARIABLE_PROTOCOL *protocol = Locate();
  UINT8 byte = 7;
  EXPECT_EQ(protocol->SmmSetVariable(nullptr, const_cast<EFI_GUID *>(&kVendor), kNvBs, 1, &byte),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"", &kVendor, kNvBs, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", nullptr, kNvBs, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(protocol->SmmSetVariable(const_cast<CHAR16 *>(u"New"), const_cast<EFI_GUID *>(&kVendor), kNvBs, 1,
                                     nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", &kVendor, kNvBs | 0x40, {1}), EFI_INVALID_PARAMETER) << "append writes are not modelled";
  // Runtime access without boot-service access is not a valid combination.
  EXPECT_EQ(Set(u"New", &kVendor, EFI_VARIABLE_RUNTIME_ACCESS, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Kept", &kVendor, kNvBsRt, {2}), EFI_INVALID_PARAMETER) << "attributes of an update must match";
  EXPECT_EQ(service().variables().size(), 1u);
  EXPECT_EQ(Held(u"Kept"), std::vector<uint8_t>{1});
  // Refused calls are recorded as well: the first write that succeeded plus seven refusals. Index
  // 4 is thus the fifth call, the one with size 1 and a null data pointer.
  EXPECT_EQ(service().set_calls().size(), 8u);
  EXPECT_EQ(service().set_calls()[4].data_size, 1u);
  EXPECT_TRUE(service().set_calls()[4].data.empty()) << "nothing read from a null address";
}

TEST_F(SmmVariableServiceTest, RecordsEveryCallWithItsStatus) {
  Boot();
  // Calls are counted from 1, so the first write succeeds and leaves a value that the failed
  // second one must not change.
  service().set_variable.FailOn(2, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {2}), EFI_WRITE_PROTECTED);
  ASSERT_EQ(service().set_calls().size(), 2u);
  const sim::SetVariableCall &failed = service().set_calls()[1];
  EXPECT_EQ(failed.name, u"A");
  // The recorded GUID is optional because a caller may pass null for it.
  ASSERT_TRUE(failed.guid.has_value());
  EXPECT_TRUE(sim::SameGuid(*failed.guid, kVendor));
  EXPECT_EQ(failed.attributes, kNvBsRt);
  EXPECT_EQ(failed.data, std::vector<uint8_t>{2});
  EXPECT_EQ(failed.status, EFI_WRITE_PROTECTED);
  EXPECT_EQ(Held(u"A"), std::vector<uint8_t>{1}) << "a failed call leaves the store";
}

TEST_F(SmmVariableServiceTest, AnswersOneStatusForEveryCallOrOnePerCall) {
  Boot();
  // The last argument makes the failure last from call 1 onwards instead of hitting that call
  // alone, so all three writes are denied.
  service().set_variable.FailOn(1, EFI_ACCESS_DENIED, true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {1}), EFI_ACCESS_DENIED);
  EXPECT_TRUE(service().variables().empty());

  // A new boot drops the lasting failure, which would otherwise mix with the list of answers.
  Boot();
  // EFI errors have the top bit set. This value does not, so it counts as a warning and the write
  // still takes place.
  constexpr EFI_STATUS kWarnWriteFailure = 3;
  // One answer is used up per call, in order. The four entries cover the first four writes, and
  // the fifth gets the service's normal result.
  service().answers = {EFI_OUT_OF_RESOURCES, kWarnWriteFailure, EFI_SUCCESS, EFI_COMPROMISED_DATA};
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {1}), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(service().variables().empty());
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {2}), kWarnWriteFailure);
  EXPECT_EQ(Held(u"A"), std::vector<uint8_t>{2}) << "a warning still does the work";
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {3}), EFI_SUCCESS);
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {4}), EFI_COMPROMISED_DATA);
  EXPECT_EQ(Set(u"A", &kVendor, kNvBsRt, {5}), EFI_SUCCESS) << "past the list calls go through";
  EXPECT_EQ(Held(u"A"), std::vector<uint8_t>{5});
}

}  // namespace
