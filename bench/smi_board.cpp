#include "bench/smi_board.h"

#include <utility>

#include "firmware/tcg_service_state.h"
#include "sim/firmware/board_maps.h"
#include "sim/tcg_log_area.h"
#include "tests/support/bytes.h"

namespace bench {

namespace {

// count records: the board's own, then one page each from `base` on, a page apart.
std::vector<EFI_MEMORY_DESCRIPTOR> PaddedTo(std::vector<EFI_MEMORY_DESCRIPTOR> records, size_t count, uint32_t type,
                                            uint64_t base, uint64_t attribute) {
  for (uint64_t next = base; records.size() < count; next += 2 * sim::kPageSize)
    records.push_back(sim::MemoryDescriptor(type, next, sim::kPageSize, attribute));
  return records;
}

sim::BootResult BootQuietly(sim::Machine &machine, const BoardSetup &setup) {
  machine.trace.enabled = false;
  sim::BootConfig config;
  if (setup.memory_map_descriptors != 0) {
    config.firmware.memory_map = PaddedTo(sim::BoardMemoryMap(setup.memory_map_descriptors),
                                          setup.memory_map_descriptors, EfiReservedMemoryType, 0x100000000, 0);
  }
  if (setup.attribute_entries != 0) {
    config.firmware.memory_attributes = PaddedTo(sim::BoardMemoryAttributes(), setup.attribute_entries,
                                                 EfiRuntimeServicesData, 0x200000000, EFI_MEMORY_RO);
  }
  if (setup.engine != nullptr) config.engine = setup.engine();
  config.tcg.protocol = setup.tcg;
  config.tcg.events.clear();
  config.end_of_dxe = config.ready_to_lock = setup.locked;
  sim::BootResult boot = sim::Boot(machine, std::move(config));
  // The timed calls measure the driver, not the page protection of the
  // simulated pool's guard pages (about 7 us per allocation and free).
  machine.smm().smram_pool().StopProtectingPages();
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
