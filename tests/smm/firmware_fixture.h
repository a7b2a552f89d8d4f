// A fresh machine with the board's firmware, and start-up run on it as the
// driver entry runs it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "firmware/base_lib.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"
#include "sim/smm_core.h"
#include "smm/buffer_validation.h"
#include "smm/driver_entry.h"

namespace test {

struct RangeCase {
  const char *name;
  uint64_t buffer;
  uint64_t length;
  bool valid;
};

class FirmwareFixture : public ::testing::Test {
 protected:
  // A new machine (and a freshly loaded driver) with firmware built from config.
  sim::Firmware &Boot(const sim::FirmwareConfig &config = {}) {
    firmware_ = nullptr;
    machine_.reset();
    machine_ = std::make_unique<sim::Machine>();
    firmware_ = &machine_->Install<sim::Firmware>(config);
    return *firmware_;
  }
  // The driver entry's constructors: SmmEnvironmentInit and the two notifications.
  void Start() { RunConstructors(firmware_->image_handle(), firmware_->system_table()); }
  void Lock() {
    firmware_->InstallEndOfDxe();
    firmware_->InstallReadyToLock();
  }

  void CheckRanges(const std::vector<RangeCase> &cases) {
    for (const RangeCase &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(IsBufferOutsideSmramValid(c.buffer, c.length), c.valid ? TRUE : FALSE);
    }
  }

  sim::Machine &machine() { return *machine_; }
  sim::Firmware &firmware() { return *firmware_; }
  sim::SmmCore &smm() { return machine_->smm(); }
  sim::Pool &smram_pool() { return machine_->smm().smram_pool(); }
  sim::Pool &boot_pool() { return firmware_->boot_pool(); }
  bool InSmramPool(const void *buffer) { return smram_pool().BlockAt(reinterpret_cast<uint64_t>(buffer)) != nullptr; }

 private:
  std::unique_ptr<sim::Machine> machine_;
  sim::Firmware *firmware_ = nullptr;
};

// The next call of a service fails.
inline void FailNextCall(sim::ServiceFault &fault, EFI_STATUS status, uint64_t later = 1) {
  fault.FailOn(fault.calls + later, status);
}

}  // namespace test
