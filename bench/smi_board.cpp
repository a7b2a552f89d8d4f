#include "bench/smi_board.h"

#include <utility>

#include "firmware/tcg_service_state.h"
#include "sim/firmware/board_maps.h"
#include "sim/tcg_log_area.h"
#include "tests/support/bytes.h"

namespace bench {

namespace {

sim::BootResult BootQuietly(sim::Machine &machine, const BoardSetup &setup) {
  machine.trace.enabled = false;
  sim::BootConfig config;
  if (setup.memory_map_descriptors != 0) config.firmware.memory_map = sim::BoardMemoryMap(setup.memory_map_descriptors);
  config.tcg.protocol = setup.tcg;
  config.tcg.events.clear();
  config.end_of_dxe = config.ready_to_lock = setup.locked;
  sim::BootResult boot = sim::Boot(machine, std::move(config));
  if (setup.tcg) {
    sim::TcgLogArea &log = boot.tcg->log();
    for (unsigned i = 0; i < setup.log_events; ++i) log.Append(i % 8, 0x0D, {}, {});
  }
  // A state discovery itself never leaves: the functions' own checks of the flag.
  if (setup.deactivated) TcgServiceState.TcgCapability.TPMDeactivatedFlag = 1;
  return boot;
}

}  // namespace

SmiBoard::SmiBoard(const BoardSetup &setup)
    : boot(BootQuietly(machine, setup)), caller(machine, boot.smi_value.value_or(0)) {
  if (setup.shut_down) Call(kShutdownPreBootInterface);
}

std::vector<uint8_t> HashAllInput(uint64_t data, uint32_t length, uint32_t algorithm) {
  std::vector<uint8_t> block = {16, 0, 0, 0};
  test::PutLe32(block, static_cast<uint32_t>(data));
  test::PutLe32(block, length);
  test::PutLe32(block, algorithm);
  return block;
}

std::vector<uint8_t> HashLogInput(uint64_t data, uint32_t length, uint32_t pcr, uint32_t event_type, uint64_t event,
                                  uint32_t event_length) {
  std::vector<uint8_t> block = {28, 0, 0, 0};
  test::PutLe32(block, static_cast<uint32_t>(data));
  test::PutLe32(block, length);
  test::PutLe32(block, pcr);
  test::PutLe32(block, event_type);
  test::PutLe32(block, static_cast<uint32_t>(event));
  test::PutLe32(block, event_length);
  return block;
}

sim::LegacyRegisters PrepareHashLogExtendEvent(SmiBoard &board, uint32_t length) {
  const std::vector<uint8_t> event =
      test::EventRecord(kMeasuredPcr, 0x0D, 0, std::vector<uint8_t>(kExtendEventBytes - 32, 0xE7));
  board.Write(kEventRecord, event);
  board.Write(kInputBlock,
              HashLogInput(kData, length, kMeasuredPcr, 0, kEventRecord, static_cast<uint32_t>(event.size())));
  board.Write(kData, std::vector<uint8_t>(length, 0x5A));
  sim::LegacyRegisters in;
  in.edi = static_cast<uint32_t>(kInputBlock);
  in.esi = static_cast<uint32_t>(kOutputBlock);
  return in;
}

}  // namespace bench
