// The board file as the program reads it: what a key says reaches the board
// the driver meets.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tcg_service_state.h"
#include "sim/chipset/pci_config.h"
#include "sim/firmware/board_maps.h"
#include "tools/board/board_file.h"

namespace tcgsim {
namespace {

// All four bytes of both versions reach the capability record the driver keeps.
TEST(BoardFile, CapabilityVersionsReachTheDriverInFull) {
  const json file = json::parse(R"({"capability": {"protocol_spec_version": "1.3.7.9", "structure_version": "2.4.5.6"}})");
  Board board(ParseBoard(file, Where{"board.json", ""}));
  const TCG_EFI_BOOT_SERVICE_CAPABILITY &record = TcgServiceState.TcgCapability;
  const uint8_t structure[4] = {2, 4, 5, 6}, protocol[4] = {1, 3, 7, 9};
  EXPECT_EQ(std::memcmp(&record.StructureVersion, structure, 4), 0);
  EXPECT_EQ(std::memcmp(&record.ProtocolSpecVersion, protocol, 4), 0);
}

// SMRAM the SMRAM map leaves out is reserved memory to the firmware's maps, in
// the SMRAM map nowhere, and comes back from the printer as it was read.
TEST(BoardFile, UnreportedSmramIsReservedMemoryToTheMaps) {
  const json file = json::parse(R"({"unreported_smram": [{"name": "hidden", "base": "0x20000000", "size": "0x00020000"}]})");
  const BoardOptions options = ParseBoard(file, Where{"board.json", ""});
  Board board(options);
  bool in_memory_map = false;
  for (const EFI_MEMORY_DESCRIPTOR &d : sim::MemoryMapOf(board.machine().board))
    in_memory_map |= d.PhysicalStart == 0x20000000 && d.NumberOfPages == 0x20 && d.Type == 0;
  EXPECT_TRUE(in_memory_map);
  for (const EFI_SMRAM_DESCRIPTOR &d : sim::SmramDescriptorsOf(board.machine().board))
    EXPECT_FALSE(d.CpuStart < 0x20020000 && 0x20000000 < d.CpuStart + d.PhysicalSize);
  EXPECT_EQ(json::parse(PrintBoard(options))["unreported_smram"], file["unreported_smram"]);
}

// The chipset key reaches the devices bring-up meets: the legacy UART's
// wiring and model, the host bridge's ID, and the CMOS console settings the
// driver reads at load (kept when valid: 9600 baud is divisor 12, the
// default 115200 divisor 1).
TEST(BoardFile, ChipsetKeysReachTheSimulatedDevices) {
  constexpr uint16_t kUart = 0x3F8, kIir = kUart + 2, kLcr = kUart + 3;
  const struct {
    const char *chipset;
    uint32_t host_bridge_id, iir, lcr;
    uint8_t console_flags;
    uint32_t baud;
  } cases[] = {
      {R"({})", 0x1918, 0xC1, 0x03, 0xA2, 115200},
      {R"({"legacy_uart": {"wiring": "absent"}})", 0x1918, 0xFF, 0xFF, 0xA2, 115200},
      {R"({"legacy_uart": {"wiring": "fixed", "model": "16450"}, "super_io": []})", 0x1918, 0x01, 0x03, 0xA2, 115200},
      // A host bridge of neither board group: bring-up leaves the Super I/O chip, so its UART stays off.
      {R"({"host_bridge_id": "0x3E30"})", 0x3E30, 0xFF, 0xFF, 0xA2, 115200},
      {R"({"cmos": {"console_flags": "0x82", "console_baud": 9600}})", 0x1918, 0xC1, 0x03, 0x82, 9600},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chipset);
    json file = json::object();
    file["chipset"] = json::parse(c.chipset);
    Board board(ParseBoard(file, Where{"board.json", ""}));
    sim::IoBus &bus = board.machine().bus;
    EXPECT_EQ(bus.Read(sim::Space::Mmio, sim::PcieWindow::kBase + 2, 2), c.host_bridge_id);
    EXPECT_EQ(bus.Read(sim::Space::Port, kIir, 1), c.iir);
    EXPECT_EQ(bus.Read(sim::Space::Port, kLcr, 1), c.lcr);
    EXPECT_EQ(board.console().flags, c.console_flags);
    EXPECT_EQ(board.console().baud, c.baud);
    if (c.lcr != 0x03) continue;
    bus.Write(sim::Space::Port, kLcr, 1, 0x83);
    EXPECT_EQ(bus.Read(sim::Space::Port, kUart, 1) | bus.Read(sim::Space::Port, kUart + 1, 1) << 8, 115200 / c.baud);
    bus.Write(sim::Space::Port, kLcr, 1, 0x03);
  }
}

}  // namespace
}  // namespace tcgsim
