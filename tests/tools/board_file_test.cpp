// The board file as the program reads it: what a key says reaches the board
// the driver meets.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// What the board file's JSON Schema says of a file: true when it validates.
bool SchemaTakes(const std::string &path) {
  const std::string command = "python3 " + std::string(SOURCE_DIR) + "/tests/tools/validate_json.py " +
                              std::string(SOURCE_DIR) + "/tools/board/board.schema.json " + path + " >/dev/null";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << command;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A board the simulator cannot take is a board-file error naming the key and
// the reason (several used to abort the boot: events for PCRs the TPM refuses,
// events that overflow the log area), and the schema refuses the same file
// wherever JSON Schema can say why.
TEST(BoardFile, BadBoardsAreRefusedByTheToolAndTheSchema) {
  const struct {
    const char *file, *message;
    bool schema_can_say;
  } cases[] = {
      {"event_pcr_24.json", "\"board.events[0].pcr\": 24 is out of range (0 to 23)", true},
      {"event_pcr_ffffffff.json", "\"board.events[0].pcr\": 4294967295 is out of range (0 to 23)", true},
      {"event_pcr_17_locality_restricted.json", "\"board.events[0].pcr\": PCR 17 takes TPM_Extend only from localities above 0", true},
      {"events_overflow_log_area.json", "\"board.events[0]\": does not fit the log area: the pre-boot events take 65537", false},
      {"events_without_log_area.json", "\"board.events\": the board has no log area", true},
      {"log_area_size_0.json", "\"board.log_area.size\": is 0: a log area has bytes", true},
      {"smi_value_256.json", "\"board.smi_value\": 256 is out of range (0 to 255)", true},
      {"address_bits_below_smram.json", "\"board.physical_address_bits\": 24 bits reach 0x00FFFFFF at most, and SMRAM ends", false},
      {"mmio_size_0.json", "\"board.mmio[0].size\": is 0", true},
      {"memory_unaligned.json", "base and size must be whole 4 KiB pages", false},
      {"memory_overlapping.json", "memory range \"region 1\" overlaps memory range \"region 0\"", false},
      {"read_only_conventional.json", "\"board.memory[0].read_only\": applies to runtime memory only", true},
      {"tpm_refused_with_discovery_script.json", "\"board.interface\": \"tpm-refused\" cannot go with a TPM script", true},
      {"tpm_disabled_with_discovery_script.json", "\"board.tpm_disabled\": cannot go with a TPM script", true},
      {"version_trailing_dot.json", "\"board.capability.protocol_spec_version\": must read MAJOR.MINOR", true},
      {"duplicate_key.json", "\"cpus\" is given twice", false},
      {"memory_type_bad_name.json", "\"Reserved\" is not a memory type: give a number or one of reserved, loader-code", true},
      {"number_leading_zero.json", "\"board.cpus\": \"010\" is not a number: decimal takes no leading 0", true},
      {"number_fraction.json", "\"board.cpus\": 1.5 is not a whole number", true},
      {"number_negative.json", "\"board.cpus\": -1 is out of range (1 to 64)", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(SOURCE_DIR) + "/fuzz/corpus/tool_board/" + c.file;
    try {
      (void)ReadBoardFile(path);
      ADD_FAILURE() << "the tool took it";
    } catch (const InputError &e) {
      EXPECT_NE(std::string(e.what()).find(path + ": "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    if (c.schema_can_say) EXPECT_FALSE(SchemaTakes(path)) << "the schema took it";
  }
}

// The edges of those rules are boards both take: the last PCRs locality 0
// extends, events that fill the log area to its last byte, the largest
// SMI value, the moved SMRAM of the examples.
TEST(BoardFile, BoardsAtTheEdgesAreTakenByTheToolAndTheSchema) {
  const char *const boards[] = {
      R"({"events": [{"pcr": 16, "type": 1, "text": "a"}, {"pcr": "23", "type": "EV_IPL", "text": "b"}]})",
      R"({"events": [{"pcr": 0, "type": "EV_POST_CODE", "fill": 255, "length": 65504}]})",
      R"({"smi_value": "0xFF", "cpus": "0x40", "physical_address_bits": 32, "mmio": []})",
      R"({"memory": [{"base": "0x10000", "size": "0x8F000", "type": "runtime-code", "read_only": "0x1000"},
                     {"base": "0x2000000", "size": "0x2000000", "type": "boot-data", "read_only": 0}],
          "log_area": {"base": 0}, "events": []})",
      R"({"interface": "tpm-refused", "tpm": {"script": [], "after_discovery": true}})",
  };
  for (const char *text : boards) {
    SCOPED_TRACE(text);
    const std::string path = std::string(::testing::TempDir()) + "/edge-board.json";
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text, file);
    std::fclose(file);
    EXPECT_NO_THROW(Board board(ReadBoardFile(path)));
    EXPECT_TRUE(SchemaTakes(path));
  }
  EXPECT_TRUE(SchemaTakes(std::string(SOURCE_DIR) + "/fuzz/corpus/tool_board/moved_smram.json"));
}

}  // namespace
}  // namespace tcgsim
