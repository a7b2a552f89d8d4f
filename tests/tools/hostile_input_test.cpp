// Inputs that used to bring tcg-sim down, kept as regression tests: each now
// ends as a message naming the file, key or block and the reason. The inputs
// are files of fuzz/corpus/, where the tool-input harnesses start from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/board/board_file.h"
#include "tools/cli/commands.h"
#include "tools/common/format.h"
#include "tools/scenario/scenario.h"

namespace tcgsim {
namespace {

std::string Corpus(const std::string &folder, const std::string &file) {
  return std::string(SOURCE_DIR) + "/fuzz/corpus/" + folder + "/" + file;
}

struct Printed {
  int status = -1;
  std::string out;
};

Printed Captured(const std::function<int()> &command) {
  ::testing::internal::CaptureStdout();
  Printed printed;
  try {
    printed.status = command();
  } catch (...) {
    std::fflush(stdout);
    (void)::testing::internal::GetCapturedStdout();
    throw;
  }
  std::fflush(stdout);
  printed.out = ::testing::internal::GetCapturedStdout();
  return printed;
}

// Whether a document of the program's output follows tools/cli/tcg-sim.schema.json.
bool MatchesTheSchema(const std::string &document) {
  const std::string path = ::testing::TempDir() + "/hostile-document.json";
  std::ofstream(path) << document;
  const std::string command = "python3 " + std::string(SOURCE_DIR) + "/tests/tools/validate_json.py " +
                              std::string(SOURCE_DIR) + "/tools/cli/tcg-sim.schema.json " + path;
  return std::system(command.c_str()) == 0;
}

// An output block in SMRAM (the default board's, or SMRAM moved to
// 0x40000000) or in no memory at all: the driver refuses it, and the tool's
// own reading of the block used to fault (exit 139). Now it says why it
// shows nothing.
TEST(HostileInput, AnOutputBlockTheCallerCannotReadIsShownAsSuch) {
  const BoardOptions moved = ReadBoardFile(Corpus("tool_board", "moved_smram.json"));
  const struct {
    const char *what;
    const BoardOptions *board;
    uint8_t ah;
    uint32_t esi;
    const char *reason;
  } cases[] = {
      {"call 5 --esi 0x7F000100", nullptr, 5, 0x7F000100, "in SMRAM"},
      {"call 1 --esi 0x7F000100", nullptr, 1, 0x7F000100, "in SMRAM"},
      {"call 2 --esi 0x7F7FFFF0 (running to SMRAM's end)", nullptr, 2, 0x7F7FFFF0, "in SMRAM"},
      {"call 1 --esi 0x3FFFFFF0 on moved SMRAM (running into it)", &moved, 1, 0x3FFFFFF0, "in SMRAM"},
      {"call 4 --esi 0x40000100 on moved SMRAM", &moved, 4, 0x40000100, "in SMRAM"},
      {"call 1 --esi 0xF0000000", nullptr, 1, 0xF0000000, "not mapped"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CallOptions call;
    call.ah = c.ah;
    call.esi = c.esi;
    const BoardOptions board = c.board != nullptr ? *c.board : BoardOptions{};
    const Printed text = Captured([&] { return RunCall(board, call, {false, true}); });
    EXPECT_EQ(text.status, kExitFailed) << "the driver refuses the block";
    EXPECT_NE(text.out.find(std::string(": ") + c.reason + ", so the caller cannot read it back"), std::string::npos)
        << text.out;
    const Printed document = Captured([&] { return RunCall(board, call, {true, true}); });
    const json output = json::parse(document.out)["call"]["output"];
    EXPECT_EQ(output["unreadable"], c.reason) << output.dump();
    EXPECT_FALSE(output.contains("bytes"));
    EXPECT_TRUE(MatchesTheSchema(document.out)) << document.out;
  }
}

// Before the lock the driver takes a caller's addresses with no memory map
// to check them against: `call 1 --no-lock` with an input block of zeros
// sends it to address 0, which this board does not map. That used to end
// tcg-sim with SIGSEGV; it is a failed call that says what the driver touched.
TEST(HostileInput, ADriverFaultDuringACallIsAFailedCall) {
  BoardOptions board;
  board.end_of_dxe = board.ready_to_lock = false;
  CallOptions call;
  call.ah = 1;
  try {
    (void)Captured([&] { return RunCall(board, call, {false, true}); });
    ADD_FAILURE() << "the call went through";
  } catch (const CheckError &e) {
    EXPECT_STREQ(e.what(), "HashLogExtendEvent (AH=1): the driver touched unmapped memory at 0x00000000");
  }
  EXPECT_EQ(Captured([&] { return RunCall(BoardOptions{}, call, {false, true}); }).status, kExitFailed)
      << "a board booted after the fault is whole again";
}

// A scenario's own write, read or expectation of memory pre-OS code cannot
// reach used to fault inside the step and be told as the driver touching
// SMRAM; it is the scenario's fault, refused before anything runs, as are an
// appended record whose offset wraps past the log area (it used to write a
// byte before the expectation's buffer and pass), a scenario of no steps, a
// log_bookkeeping that asks for nothing and a key given twice.
TEST(HostileInput, AScenarioReachingBeyondTheCallerIsRefusedBeforeItRuns) {
  const struct {
    const char *file, *message;
  } cases[] = {
      {"expect_memory_in_smram.json", "step 1: \"expect.memory[0].address\": 0x7F000000 (1 bytes) is in SMRAM"},
      {"expect_unchanged_in_smram.json", "step 1: \"expect.unchanged[0].address\": 0x7F000000 (4 bytes) is in SMRAM"},
      {"write_in_smram.json", "step 1: \"write.address\": 0x7F000000 (1 bytes) is in SMRAM"},
      {"read_in_smram.json", "step 1: \"read.address\": 0x7F7FFFFF (2 bytes) is in SMRAM"},
      {"read_in_moved_smram.json", "step 1: \"read.address\": 0x40000000 (1 bytes) is in SMRAM"},
      {"read_in_unreported_smram.json", "step 1: \"read.address\": 0x20000100 (4 bytes) is in SMRAM"},
      {"read_not_mapped.json", "step 1: \"read.address\": 0xF0000000 (1 bytes) is not mapped"},
      {"log_appended_offset_wraps.json", "step 1: \"expect.log.appended\": runs past the log area (65536 bytes)"},
      {"steps_empty.json", "\"steps\": is empty: a scenario needs at least one step"},
      {"log_bookkeeping_false.json", "step 1: \"log_bookkeeping\": false asks for nothing"},
      {"duplicate_key.json", "\"steps[1].smi.ah\" is given twice"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Corpus("tool_scenario", c.file);
    std::string error;
    const Printed printed = Captured([&] {
      try {
        return RunScenarios({path}, false);
      } catch (const InputError &e) {
        error = e.what();
        return kExitBadInput;
      }
    });
    EXPECT_EQ(printed.status, kExitBadInput);
    EXPECT_NE(error.find(path + ": " + c.message), std::string::npos) << error;
    EXPECT_EQ(printed.out, "") << "nothing ran";
  }
}

// RAM the firmware's pool has not handed out is poisoned for the sanitizers
// to catch the driver, not pre-OS code: a scenario's write and read there
// used to be an AddressSanitizer report in the sanitizer build.
TEST(HostileInput, AScenarioMayKeepItsBytesInFreeBootPoolMemory) {
  const Printed printed =
      Captured([&] { return RunScenarios({Corpus("tool_scenario", "write_read_free_boot_pool.json")}, false); });
  EXPECT_EQ(printed.status, kExitOk) << printed.out;
  EXPECT_NE(printed.out.find("read, 0102"), std::string::npos) << printed.out;
}

// A step in which the driver faults fails, its scenario stops, and the run
// goes on with the next scenario on a machine of its own (the faulted one
// used to be left in place, so the next boot aborted); with --json one object
// per line and the summary last.
TEST(HostileInput, RunGoesOnWithTheNextScenarioAfterADriverFault) {
  const std::vector<std::string> files = {Corpus("tool_scenario", "driver_fault_on_claimed_map.json"),
                                          std::string(EXAMPLES_DIR) + "/status_check.json"};
  const Printed printed = Captured([&] { return RunScenarios(files, true); });
  EXPECT_EQ(printed.status, kExitFailed);
  std::istringstream lines(printed.out);
  std::vector<json> records;
  for (std::string line; std::getline(lines, line);) records.push_back(json::parse(line));
  ASSERT_EQ(records.size(), 1u + 4u + 1u) << printed.out;
  EXPECT_EQ(records[0]["result"], "fail");
  EXPECT_NE(records[0]["failures"][0].get<std::string>().find("the driver touched unmapped memory at 0x2000000"),
            std::string::npos)
      << records[0].dump();
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(records[i]["result"], "pass") << records[i].dump();
  EXPECT_EQ(records.back()["record"], "summary");
  EXPECT_EQ(records.back()["scenarios"], 2);
  EXPECT_EQ(records.back()["scenarios_passed"], 1);
  EXPECT_EQ(records.back()["steps_failed"], 1);
}

}  // namespace
}  // namespace tcgsim
