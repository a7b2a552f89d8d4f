// The board file as the program reads it: what a key says reaches the board
// the driver meets.
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/tcg_service_state.h"
#include "tools/board_file.h"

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

}  // namespace
}  // namespace tcgsim
