// A fresh machine with the board's firmware.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "firmware/base_lib.h"
#include "sim/firmware/firmware.h"
#include "sim/machine.h"
#include "sim/smm_core.h"

namespace test {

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
  sim::Machine &machine() { return *machine_; }
  sim::Firmware &firmware() { return *firmware_; }
  sim::SmmCore &smm() { return machine_->smm(); }
  sim::Pool &smram_pool() { return machine_->smm().smram_pool(); }
  sim::Pool &boot_pool() { return firmware_->boot_pool(); }

 private:
  std::unique_ptr<sim::Machine> machine_;
  sim::Firmware *firmware_ = nullptr;
};

}  // namespace test
