// The built tcg-sim, run as a user runs it: the main job, measure and log,
// the outside check by tpm2_eventlog, every bad input, and the examples.
#include "tests/tools/tcg_sim_fixture.h"

#include "tests/tools/agile_log.h"

namespace {

using namespace tcg_sim_test;

TEST_F(TcgSim, MainJobMeasuresTheChainThroughEveryPathAndVerifiesIt) {
  const Outcome run = Sim("--json --log-out boot.log");
  const json report = json::parse(run.out);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(report["verdict"], "pass");
  std::map<std::string, int> functions;
  for (const json &call : report["calls"]) {
    EXPECT_TRUE(call["ok"].get<bool>()) << call.dump();
    ++functions[call["function"].get<std::string>()];
    if (call["function"] == "PassThroughToTPM")  // TPM_TAG_RSP_COMMAND, as the 16 bits it is
      EXPECT_EQ(call["output"]["fields"]["tpm_response"]["tag"], "0x00C4") << call.dump();
  }
  for (const char *f : {"HashLogExtendEvent", "CompactHashLogExtendEvent", "HashAll", "PassThroughToTPM",
                        "HashLogEvent", "StatusCheck"})
    EXPECT_GE(functions[f], 1) << f;
  // PCRs 4, 8 and 9 of the chain, besides the pre-boot events.
  std::map<unsigned, bool> agree;
  for (const json &pcr : report["verify"]["pcrs"]) agree[pcr["pcr"]] = pcr["agree"];
  for (unsigned pcr : {4u, 8u, 9u}) EXPECT_TRUE(agree[pcr]) << pcr;
  EXPECT_EQ(fs::file_size(dir_ / "boot.log"), report["log"]["size"].get<uint64_t>());
}

// Compares three sources for the same PCRs: the values the simulated TPM holds, a replay of the
// written log by tcg-sim, and a replay by tpm2_eventlog.
TEST_F(TcgSim, MeasuredFilesGiveTheTpmsPcrsWhenTheWrittenLogIsReplayed) {
  File("mbr.bin", std::string(512, '\x5A'));
  File("stage2.bin", "second stage loader");
  const Outcome measure = Sim("measure --pcr 4 mbr.bin stage2.bin --log-out boot.log --json");
  const json report = json::parse(measure.out);
  ASSERT_EQ(measure.status, 0) << measure.out;
  std::map<std::string, std::string> tpm;
  // The "tpm" field is what the TPM holds, not what a replay gave, so the comparisons below are
  // not a replay checked against itself.
  for (const json &pcr : report["verify"]["pcrs"]) tpm[std::to_string(pcr["pcr"].get<unsigned>())] = pcr["tpm"];
  // Without this, maps that are all empty would compare equal and the test would pass on nothing.
  ASSERT_TRUE(tpm.count("4"));

  // Our own decoder on the written file...
  const Outcome log = Sim("log boot.log --json");
  ASSERT_EQ(log.status, 0) << log.err;
  const json decoded = json::parse(log.out);
  EXPECT_EQ(decoded["format"], "tcg_1.2");
  EXPECT_FALSE(decoded["padded"].get<bool>());
  ASSERT_EQ(decoded["banks"].size(), 1u);
  EXPECT_EQ(PcrMap(decoded["banks"][0]["pcrs"]), tpm);
  const json &last = decoded["events"].back();
  // Files are measured in the order they are given, so the last event belongs to stage2.bin and
  // carries its name as text.
  EXPECT_EQ(last["pcr"], 4);
  EXPECT_EQ(last["event_type"], "EV_IPL");
  EXPECT_EQ(last["text"], "stage2.bin");

  // ...and Debian's tpm2_eventlog, an outside reader of the same format.
  EXPECT_EQ(OutsideReplay("boot.log")["sha1"], tpm);
}

TEST_F(TcgSim, DamagedLogIsReportedWithTheOffsetOfTheFirstBadRecord) {
  std::string log(32, '\0');
  log[28] = 4;  // EventSize 4
  log += "abcd";
  std::string damaged = log + std::string(20, '\x07');  // 20 bytes: not a whole header
  File("damaged.log", damaged);
  const Outcome run = Sim("log damaged.log");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("damaged at offset 36"), std::string::npos) << run.out;
  std::string area = log + std::string(0x10000 - log.size(), '\xFF');
  File("area.log", area);
  const Outcome padded = Sim("log area.log --json");
  ASSERT_EQ(padded.status, 0) << padded.err;
  EXPECT_EQ(json::parse(padded.out)["bytes_used"], 36);
}

TEST_F(TcgSim, EveryBadInputGetsOneLineOnStderrAndAnExitOfTwo) {
  File("big.bin", std::string(0x1100000, 'x'));  // more than the 16 MiB of caller memory
  File("bad.json", "{\"steps\": [ {\"smi\": {\"ah\": 1}}, {\"smi\": {\"ah\": \"one\"}} ]}");
  File("broken.json", "{\"steps\": [");
  File("huge.json", "{\"steps\": [{\"read_pcr\": 1e400}]}");  // a number no double holds
  File("nokey.json", "{\"board\": {\"tpm\": \"maybe\"}, \"steps\": [{\"read_pcr\": 0}]}");
  const struct {
    const char *args;
    const char *message;
  } cases[] = {
      {"measure missing.bin", "missing.bin"},
      {"measure big.bin", "do not fit in the caller's memory"},
      {"measure --pcr x f", "--pcr"},
      {"--cpus many", "--cpus"},
      {"--cpus 0", "--cpus: 0 is out of range (1 to 64)"},
      {"--no-such-flag", "no-such-flag"},
      {"call 300", "AH: 300 is out of range (0 to 255)"},
      {"call 2 --in zz", "--in"},
      {"call 1 --ebx 0x1FFFFFFFF", "--ebx"},
      {"log missing.log", "missing.log"},
      {"log .", "directory"},
      {"run bad.json", "bad.json: step 2: \"smi.ah\""},
      {"run broken.json", "not valid JSON"},
      {"run huge.json", "huge.json: not valid JSON"},
      {"run nokey.json", "\"board.tpm\""},
      {"frobnicate", "frobnicate"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome run = Sim(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("tcg-sim: ", 0), 0u) << run.err;
  }
}

TEST_F(TcgSim, EveryCommandHasHelpWithAnExampleAndTheProgramAVersion) {
  // The empty name stands for the program itself. The others end in a space because "--help" is
  // appended directly.
  for (const char *command : {"", "measure ", "call ", "log ", "run ", "board "}) {
    SCOPED_TRACE(command);
    const Outcome run = Sim(std::string(command) + "--help");
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Example"), std::string::npos) << run.out;
  }
  const Outcome version = Sim("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find("tcg-sim"), std::string::npos);
}

TEST_F(TcgSim, CallDecodesTheRegistersOfStatusCheck) {
  const Outcome run = Sim("call 0 --json");
  ASSERT_EQ(run.status, 0) << run.err;
  const json call = json::parse(run.out)["call"];
  EXPECT_EQ(call["return_code"]["name"], "TCG_PC_OK");
  // EBX holds 0x41504354. Read low byte first that is 54 43 50 41, the letters "TCPA".
  EXPECT_EQ(call["register_meanings"]["after"]["ebx"], "signature \"TCPA\"");
  EXPECT_NE(call["register_meanings"]["after"]["ecx"].get<std::string>().find("1.2"), std::string::npos);
  // The second call runs only if the first exits with 0, and only the second one's output and
  // status are captured.
  const Outcome shut = Sim("call 3 && " + std::string(TCG_SIM_BINARY) + " call 9");
  EXPECT_EQ(shut.status, 1);  // AH 9 is unsupported
  EXPECT_NE(shut.out.find("TCG_PC_UNSUPPORTED"), std::string::npos);
}

// Makes three kinds of expectation fail: a register, a range that should not change, and a count
// of TPM commands. A failed expectation does not stop the scenario, so all three steps are
// reported.
TEST_F(TcgSim, AFailedExpectationFailsItsStepAndTheRun) {
  File("wrong.json", R"({"steps": [
      {"smi": {"ah": 0}, "expect": {"registers": {"eax": 1}}},
      {"write": {"address": "0x12000000", "hex": "ff"}, "expect": {"unchanged": [{"address": "0x12000000", "length": 4}]}},
      {"smi": {"ah": 0}, "expect": {"registers": {"ebx": "0x41504354"}, "tpm_commands": 1}}]})");
  const Outcome run = Sim("run wrong.json --json");
  EXPECT_EQ(run.status, 1);
  const std::vector<json> steps = Steps(run.out);
  ASSERT_EQ(steps.size(), 3u);
  for (const json &step : steps) EXPECT_EQ(step["result"], "fail") << step.dump();
  // An eax mismatch says what both values mean.
  EXPECT_NE(steps[0]["failures"][0].get<std::string>().find("eax is 0x00000000 (TCG_PC_OK"), std::string::npos);
  EXPECT_NE(steps[0]["failures"][0].get<std::string>().find("expected 0x00000001 (TCG_PC_TPMERROR"), std::string::npos);
  // An unchanged range is compared with its own bytes from before the step. The step writes ff to
  // the first of four zero bytes, which gives ff000000.
  EXPECT_NE(steps[1]["failures"][0].get<std::string>().find("the unchanged bytes at 0x12000000 are ff000000, expected 00000000"),
            std::string::npos);
  // The EBX expectation in this step holds, so the command count alone makes it fail: status check
  // sends the TPM nothing.
  EXPECT_NE(steps[2]["failures"][0].get<std::string>().find("the TPM executed 0 commands"), std::string::npos);
}

// Before the lock the driver may use any address outside SMRAM; one the board
// has no memory at ends the scenario with a message, not a crash.
TEST_F(TcgSim, ADriverTouchingMemoryTheBoardLacksFailsTheStepWithAMessage) {
  // The numbers in the block are stored low byte first, so 00000030 is the address 0x30000000,
  // where this board has no memory. The block itself lies at 0x20000, the address passed in EDI.
  File("unmapped.json", R"({"board": {"ready_to_lock": false}, "steps": [
      {"write": {"address": "0x20000", "hex": "10000000 00000030 10000000 04000000"}},
      {"smi": {"ah": 5, "edi": "0x20000", "esi": "0x20100"}, "expect": {"registers": {"eax": 0}}},
      {"smi": {"ah": 0}}]})");
  const Outcome run = Sim("run unmapped.json --json");
  EXPECT_EQ(run.status, 1);
  const std::vector<json> steps = Steps(run.out);
  // Unlike a failed expectation, a fault ends the scenario: the third step is valid but gets no
  // record.
  ASSERT_EQ(steps.size(), 2u) << "the scenario stops at the fault";
  EXPECT_EQ(steps[1]["result"], "fail");
  EXPECT_NE(steps[1].dump().find("unmapped memory at 0x30000000"), std::string::npos) << steps[1].dump();
}

// The default board printed, read back and printed again gives the same
// bytes; a board file reaches every command and its versions keep all four bytes.
TEST_F(TcgSim, TheBoardFileRoundTripsAndReachesEveryCommand) {
  const Outcome printed = Sim("board --print");
  ASSERT_EQ(printed.status, 0) << printed.err;
  File("default.json", printed.out);
  const Outcome again = Sim("--board default.json board --print");
  ASSERT_EQ(again.status, 0) << again.err;
  // Compared as text and not as parsed JSON, so key order and number format have to be stable as
  // well.
  EXPECT_EQ(again.out, printed.out);

  json board = json::parse(printed.out);
  // These edits start from the printed default, so every other key keeps its value.
  board["cpus"] = 1;
  board["capability"]["protocol_spec_version"] = "1.2.3.4";
  board["capability"]["structure_version"] = "5.6";
  File("one.json", board.dump());
  const json reread = json::parse(Sim("--board one.json board --print").out);
  EXPECT_EQ(reread["capability"]["protocol_spec_version"], "1.2.3.4");
  EXPECT_EQ(reread["capability"]["structure_version"], "5.6.0.0");
  EXPECT_EQ(json::parse(Sim("--board one.json --json").out)["boot"]["cpus"], 1);
  // CPU numbers start at 0, so CPU 1 is the second one, which this board does not have. The
  // scenario has no board of its own and must be checked against the one from --board.
  File("cpu1.json", R"({"steps": [{"smi": {"ah": 0, "cpu": 1}}]})");
  const Outcome run = Sim("--board one.json run cpu1.json");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("\"smi.cpu\": 1 is out of range (0 to 0): the board has 1 CPUs"), std::string::npos) << run.err;

  // A chipset other than the default's round-trips too, and reaches the boot: the
  // example's console settings in CMOS are the ones the banner shows.
  File("chipset.json", json::parse(Slurp(fs::path(EXAMPLES_DIR) / "legacy_uart_16450.json"))["board"].dump());
  const Outcome chipset = Sim("--board chipset.json board --print");
  File("chipset-printed.json", chipset.out);
  // Two printed forms are compared, not the print with the example's own text, so layout and
  // omitted keys in the example do not matter.
  EXPECT_EQ(Sim("--board chipset-printed.json board --print").out, chipset.out);
  EXPECT_EQ(json::parse(chipset.out)["chipset"]["legacy_uart"], json::parse(R"({"wiring": "fixed", "model": "16450"})"));
  const Outcome banner = Sim("--board chipset.json");
  EXPECT_NE(banner.out.find("flags 0x82 (valid, legacy UART at 0x3F8), 9600 baud"), std::string::npos) << banner.out;

  // A wrong key must be named by its full path, with the index inside a list, as in
  // "board.mmio[0].nme". Where ranges clash, the message names the range instead. Each text is
  // matched as a part of the error.
  const struct {
    const char *board;
    const char *message;
  } bad[] = {
      {R"({"capability": {"protocol_spec_version": "1.3garbage"}})", "\"board.capability.protocol_spec_version\""},
      {R"({"capability": {"structure_version": "1.2.3"}})", "\"board.capability.structure_version\""},
      {R"({"capability": {"structure_version": "1.256"}})", "\"board.capability.structure_version\""},
      {R"({"smram": {"base": "0x58000000"}})", "kept free"},
      {R"({"smram": {"base": "0x12000000"}})", "SMRAM overlaps memory range \"caller reserved\""},
      {R"({"log_area": {"base": "0x13000000"}})", "does not lie inside one memory range"},
      {R"({"memory": [{"base": "0x100000", "size": "0x100000", "type": "conventional"}]})", "boot-services data"},
      {R"({"mmio": [{"base": 0, "size": 0, "nme": "x"}]})", "\"board.mmio[0].nme\""},
      {R"({"cpus": 65})", "\"board.cpus\": 65 is out of range (1 to 64)"},
      {R"({"cpus": 0})", "\"board.cpus\": 0 is out of range (1 to 64)"},
      {R"({"physical_address_bits": "19"})", "\"board.physical_address_bits\": 19 is out of range (20 to 52)"},
      {R"({"chipset": {"host_bridge_id": "0x10000"}})", "\"board.chipset.host_bridge_id\": 0x10000 is out of range (0 to 65535)"},
      {R"({"chipset": {"cmos": {"console_flags": 256}}})", "\"board.chipset.cmos.console_flags\": 256 is out of range (0 to 255)"},
      {R"({"chipset": {"generic_decode": [0, 0, 0, 0, 0]}})", "\"board.chipset.generic_decode\": holds at most 4"},
      {R"({"chipset": {"super_io": [{"chip": "f1"}]}})", "\"board.chipset.super_io[0].port\": is missing"},
      {R"({"chipset": {"super_io": [{"chip": "ea", "port": 46}]}})", "\"board.chipset.super_io[0].port\": is fixed"},
      {R"({"chipset": {"super_io": [{"chip": "f2"}]}})", "\"board.chipset.super_io[0].chip\": must be \"8628\""},
      {R"({"chipset": {"legacy_uart": {"model": "8250"}}})", "\"board.chipset.legacy_uart.model\": must be \"16450\""},
      {R"({"chipset": {"serial_io": {"wiring": "pci", "bar": 0}}})", "\"board.chipset.serial_io.bar\""},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.board);
    File("bad.json", c.board);
    // No command is given, so the board has to be refused by the main job itself and not only by
    // "board --print".
    const Outcome refused = Sim("--board bad.json");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
}

// SMRAM at 0x40000000 with 16 MiB and the log elsewhere: before the lock the
// driver may touch any address outside SMRAM, and the old SMRAM address and
// the default board's log area are no memory of this board.
TEST_F(TcgSim, MemoryTheBoardDoesNotNameIsNotMapped) {
  // Only the board is taken from the example; its steps are not used.
  json board = json::parse(Slurp(fs::path(EXAMPLES_DIR) / "moved_smram.json"))["board"];
  board["ready_to_lock"] = false;
  File("moved.json", board.dump());
  for (const char *address : {"0x7F000000", "0x11100000"}) {
    SCOPED_TRACE(address);
    char ipb[64];
    // Base 16 accepts the leading "0x", so one string serves as the number here and as the text
    // expected in the message.
    const uint32_t value = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    // Writes the address low byte first as the second word of the parameter block: 0x11100000
    // becomes 00001011. The text takes 35 characters and a final zero, well within the 64.
    std::snprintf(ipb, sizeof(ipb), "10000000 %02x%02x%02x%02x 10000000 04000000", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    File("touch.json", std::string(R"({"steps": [
        {"smi": {"ah": 2, "edi": "0x40100000", "esi": "0x31000100"}, "expect": {"registers": {"eax": "0x00190001"}}},
        {"write": {"address": "0x20000", "hex": ")") + ipb + R"("}},
        {"smi": {"ah": 5, "edi": "0x20000", "esi": "0x20100"}}]})");
    const Outcome run = Sim("--board moved.json run touch.json --json");
    EXPECT_EQ(run.status, 1);
    const std::vector<json> steps = Steps(run.out);
    ASSERT_EQ(steps.size(), 3u) << run.out << run.err;
    // The first step passes 0x40100000, which is 1 MiB into the moved SMRAM. Its refusal shows
    // that the driver guards the new place, and that the later fault is not simply a driver that
    // rejects everything.
    EXPECT_EQ(steps[0]["result"], "pass") << steps[0].dump();
    // The fault must name the address from the block, not that of the block itself, which lies in
    // memory the board has.
    EXPECT_NE(steps[2].dump().find(std::string("unmapped memory at ") + address), std::string::npos) << steps[2].dump();
  }
}

// Every key, value and CPU number of every step is checked before the first
// step runs: nothing is printed for a step when a later one is malformed.
TEST_F(TcgSim, EveryKeyOfEveryStepIsCheckedBeforeTheFirstRuns) {
  // Many of the keys here are one letter off. If an unknown key were ignored, the expectation
  // under it would silently check nothing and the step would pass.
  const struct {
    const char *third_step;
    const char *message;
  } cases[] = {
      {R"({"smi": {"ah": 0}, "expect": {"log": {"bytes_usd": 1}}})", "\"expect.log.bytes_usd\""},
      {R"({"smi": {"ah": 0}, "expect": {"log": {"appended": {"ofset": 0}}}})", "\"expect.log.appended.ofset\""},
      {R"({"smi": {"ah": 0}, "expect": {"log_scan": {"last": 0}}})", "\"expect.log_scan.last\""},
      {R"({"smi": {"ah": 0}, "expect": {"memory": [{"adress": 0}]}})", "\"expect.memory[0].adress\""},
      {R"({"smi": {"ah": 0}, "expect": {"unchanged": [{"address": 0, "size": 4}]}})", "\"expect.unchanged[0].size\""},
      {R"({"smi": {"ah": 0}, "expect": {"variable_writes": [{"nam": "x"}]}})", "\"expect.variable_writes[0].nam\""},
      {R"({"smi": {"ah": 0}, "expect": {"pcr_extended": {"pcr": 0, "digets": ""}}})", "\"expect.pcr_extended.digets\""},
      {R"({"smi": {"ah": 0}, "expect": {"registers": {"cpu": 2}}})", "\"expect.registers.cpu\""},
      {R"({"registers": {"cpu": 7, "eax": 0}})", "\"registers.cpu\""},
      {R"({"read": {"address": 0, "lenght": 4}})", "\"read.lenght\""},
      {R"({"write": {"address": 0, "hx": "00"}})", "\"write.hx\""},
      {R"({"write": {"address": 0}})", "\"write\": needs"},
      {R"({"smi": {"ah": 256}})", "\"smi.ah\": 256 is out of range (0 to 255)"},
      {R"({"smi": {"ah": 0}, "expect": {"registers": {"eax": "zero"}}})", "\"expect.registers.eax\""},
      {R"({"smi": {"ah": 0}, "expect": {"unchanged": [{"address": 0}]}})", "\"expect.unchanged[0].length\""},
      {R"({"smi": {"ah": 0}, "expect": {"pcr_extended": {"pcr": 0, "digest": "00"}}})", "\"expect.pcr_extended.digest\""},
      {R"({"smi": {"ah": 0}, "expect": {"fifo_bytes": -1}})", "\"expect.fifo_bytes\""},
      {R"({"read_pcr": "0x18"})", "\"read_pcr\": 0x18 is out of range (0 to 23)"},
      {R"({"log_bookkeeping": 1})", "\"log_bookkeeping\": must be true or false"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.third_step);
    // Two valid steps come first, and each would print something if it ran, so an empty standard
    // output proves that the check came before them.
    File("late.json", std::string(R"({"steps": [{"smi": {"ah": 0}}, {"log_bookkeeping": true}, )") + c.third_step + "]}");
    const Outcome run = Sim("run late.json");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "") << "no step may run";
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A script fails the scenario for every entry left unused and every command
// that differs from its entry.
TEST_F(TcgSim, AScriptedTpmFailsOnUnusedEntriesAndUnmatchedCommands) {
  // The block is 0x12 = 18 bytes long: two 4-byte lengths, low byte first, and a 10-byte TPM
  // command. The command is high byte first: tag 00c1, size 0000000a and ordinal 00000099. 0x40 is
  // the room for the answer.
  const std::string block = R"({"write": {"address": "0x12000000", "hex": "1200 0000 4000 0000 00c1 0000000a 00000099"}},
      {"smi": {"ah": 2, "edi": "0x12000000", "esi": "0x12000100"}})";
  // The one command sent ends in 99 and matches the first entry. The second entry, ending in 98,
  // is left over.
  File("unused.json", R"({"board": {"tpm": {"after_discovery": true, "script": [
      {"command": "00c1 0000000a 00000099", "response": "00c4 0000000a 00000000"},
      {"command": "00c1 0000000a 00000098", "response": "00c4 0000000a 00000000"}]}},
      "steps": [)" + block + "]}");
  const Outcome unused = Sim("run unused.json --json");
  EXPECT_EQ(unused.status, 1);
  std::vector<json> steps = Steps(unused.out);
  ASSERT_EQ(steps.size(), 2u);
  // Leftover entries are known only once the scenario ends, so the failure is attached to its last
  // step.
  EXPECT_NE(steps[1]["failures"].dump().find("script entry 2 was never used"), std::string::npos) << steps[1].dump();

  // The only entry now ends in 98, so the command ending in 99 differs from it in one byte.
  File("unmatched.json", R"({"board": {"tpm": {"after_discovery": true, "script": [
      {"command": "00c1 0000000a 00000098", "response": "00c4 0000000a 00000000"}]}},
      "steps": [)" + block + "]}");
  const Outcome unmatched = Sim("run unmatched.json --json");
  EXPECT_EQ(unmatched.status, 1);
  steps = Steps(unmatched.out);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1]["failures"].dump().find("the script expects 00c1"), std::string::npos) << steps[1].dump();
}

// A long mismatch names its first differing offset and shows a short window.
TEST_F(TcgSim, ALongMemoryMismatchShowsItsFirstDifferenceOnly) {
  // One byte of the 4096 is set: 0x64 is 100, which is the offset the message must give.
  File("long.json", R"({"steps": [{"write": {"address": "0x12000064", "hex": "01"},
      "expect": {"memory": [{"address": "0x12000000", "fill": 0, "length": 4096}]}}]})");
  const Outcome run = Sim("run long.json --json");
  EXPECT_EQ(run.status, 1);
  const std::string failure = Steps(run.out).at(0)["failures"][0];
  EXPECT_NE(failure.find("first differ at offset 100 (0x12000064)"), std::string::npos) << failure;
  // The window opens 8 bytes before the difference, at 100 - 8 = 92, so eight zero bytes come
  // before the 01.
  EXPECT_NE(failure.find("from offset 92: 000000000000000001"), std::string::npos) << failure;
  // Printed in full, 4096 bytes would take 8192 hex digits for each side.
  EXPECT_LT(failure.size(), 300u) << failure;
}

// A write that cannot complete is one error line and exit 2, and leaves no
// file: not the target, not a temporary one. A file size limit of 0 stands in
// for a full file system; /dev/full for a device that fills up.
TEST_F(TcgSim, AFailedWriteExitsTwoAndLeavesNoFile) {
  File("f.bin", "data");
  // The file is there before the run, and the failed write must leave its content alone.
  File("old.log", "the user's old log");
  const struct {
    const char *what, *args, *message;
    bool full;  // under a file size limit of 0
  } cases[] = {
      {"full file system", "measure f.bin --quiet --log-out out.log", "out.log: cannot be written: File too large", true},
      {"an existing file kept as it was", "--log-out old.log --quiet", "old.log: cannot be written", true},
      {"a device that is full", "measure f.bin --log-out /dev/full", "No space left on device", false},
      {"a /proc file", "--log-out /proc/version", "/proc/version: cannot be written", false},
      {"a folder that does not exist", "--log-out no/such/dir/x.log", "no/such/dir/x.log", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The error line goes through a pipe: the size limit would stop it reaching a file.
    const std::string limit = c.full ? "trap '' XFSZ; ulimit -f 0; " : "";
    // Ignoring XFSZ turns the over-limit write into an error the program can report, where the
    // signal would end it. The parentheses keep the limit away from cat, and the braces let Shell
    // capture the whole pipeline. A pipeline's status is that of cat, so the program's own status
    // is printed as text.
    const Outcome run = Shell("{ ( " + limit + TCG_SIM_BINARY + " " + c.args + " >/dev/null; echo \"exit $?\" >&2 ) 2>&1 | cat; }");
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("exit 2"), std::string::npos) << run.out;
    // Two lines in all: the error and the "exit 2" from echo.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.log"));
  EXPECT_EQ(Slurp(dir_ / "old.log"), "the user's old log");
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  // Directory entries come in no fixed order. The stdout and stderr files in the expected list are
  // the ones Shell itself writes; a temporary file left behind would show up as an extra name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"f.bin", "old.log", "stderr", "stdout"}));
}

// Input is read to its end, whatever size the file reports.
TEST_F(TcgSim, LogsAreReadFromPipesStandardInputAndProcessSubstitution) {
  ASSERT_EQ(Sim("--quiet --log-out boot.log").status, 0);
  // The same log read from a plain file is the reference for the three other ways of reading it.
  const std::string expected = Sim("log boot.log --json").out;
  const std::string sim = TCG_SIM_BINARY;
  // The <( ) form belongs to bash, while std::system starts sh, so that case needs its own bash.
  for (const std::string &command : {"cat boot.log | " + sim + " log - --json", sim + " log /dev/stdin --json < boot.log",
                                     "bash -c '" + sim + " log <(cat boot.log) --json'"}) {
    SCOPED_TRACE(command);
    const Outcome run = Shell(command);
    ASSERT_EQ(run.status, 0) << run.err;
    json decoded = json::parse(run.out), want = json::parse(expected);
    // The "file" entry depends on how the log was named, so it is taken out of both sides before
    // they are compared.
    decoded.erase("file");
    want.erase("file");
    EXPECT_EQ(decoded, want);
  }
  // A /proc file reports no size and has bytes all the same: measured, not taken for empty.
  const Outcome proc = Sim("measure /proc/version --json");
  ASSERT_EQ(proc.status, 0) << proc.err;
  // The expected hash is made from the content as this test reads it, since it differs from one
  // machine to another.
  const std::string version = Slurp("/proc/version");
  const std::vector<uint8_t> bytes(version.begin(), version.end());
  std::string sha1;
  // Two hex digits for each byte, high half first: 0xA9 gives "a9". The comma keeps both appends
  // inside the loop.
  for (uint8_t b : agile_log::Hash(EVP_sha1(), bytes)) sha1 += "0123456789abcdef"[b >> 4], sha1 += "0123456789abcdef"[b & 15];
  EXPECT_EQ(json::parse(proc.out)["calls"][0]["output"]["fields"]["hash_value"], sha1);
}

// A record whose digest is not what the rules make it is marked and fails the
// log; text shows its control characters escaped, not sent to the terminal.
TEST_F(TcgSim, LogMarksADigestThatIsNotTheHashOfItsDataAndEscapesControlCharacters) {
  std::string log(32, '\0');
  log[4] = 0x04;   // EV_SEPARATOR
  log[28] = 4;     // four bytes of data, zeros; the digest, zeros too, is not their SHA-1
  log += std::string(4, '\0');
  std::string ipl(32, '\0');
  ipl[0] = 4;
  ipl[4] = 0x0D;  // EV_IPL
  ipl[28] = 9;
  log += ipl + "grub\x1b[2J\n";
  File("odd.log", log);
  const Outcome run = Sim("log odd.log");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("! the sha1 digest is not the hash of the event data"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"grub\\x1b[2J\\n\""), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no escape sequence reaches the terminal";
  const json report = json::parse(Sim("log odd.log --json").out);
  EXPECT_EQ(report["digest_mismatches"], 1);
  EXPECT_EQ(report["events"][1]["text"], "grub\x1b[2J\n");
}

// EV_NO_ACTION is never extended in a replay, so a PCR that HashLogExtendEvent
// extended under that type is one the log cannot account for: the check shows it.
TEST_F(TcgSim, APcrExtendedUnderEvNoActionIsOneTheReplayCannotExplain) {
  File("f.bin", "measured as a note");
  const Outcome run = Sim("measure --event-type EV_NO_ACTION --pcr 5 f.bin --json");
  EXPECT_EQ(run.status, 1) << run.out;
  const json report = json::parse(run.out);
  const json &pcrs = report["verify"]["pcrs"];
  const auto pcr5 = std::find_if(pcrs.begin(), pcrs.end(), [](const json &p) { return p["pcr"] == 5; });
  ASSERT_NE(pcr5, pcrs.end()) << pcrs.dump();
  EXPECT_EQ((*pcr5)["replayed"], std::string(40, '0'));
  EXPECT_EQ((*pcr5)["agree"], false);
}

// An empty file, a log area of nothing but free space and one of zeros: one answer, "no events".
TEST_F(TcgSim, ALogWithNoEventsIsAFailureWithAMessage) {
  File("free.log", std::string(0x10000, '\xFF'));
  File("zeros.log", std::string(0x10000, '\0'));
  const std::pair<const char *, const char *> cases[] = {
      {": | %s log -", "standard input: no events: the file is empty"},
      {"%s log /dev/null", "/dev/null: no events: the file is empty"},
      {"%s log free.log", "free.log: no events: all 65536 bytes are free space (0xFF)"},
      {"%s log zeros.log --json", "zeros.log: no events: all 65536 bytes are zero padding"},
  };
  for (const auto &[command, message] : cases) {
    char text[256];
    std::snprintf(text, sizeof(text), command, TCG_SIM_BINARY);
    const Outcome run = Shell("cd " + dir_.string() + " && " + text);
    EXPECT_EQ(run.status, 1) << text;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    if (std::string(command).find("--json") == std::string::npos) EXPECT_EQ(run.out, "");
  }
}

// The crypto-agile fixture is built byte by byte in tests/tools/agile_log.h.
TEST_F(TcgSim, ACryptoAgileLogDecodesWithBothBanksAsTpm2EventlogReplaysThem) {
  const std::vector<uint8_t> bytes = agile_log::Log(false);  // tpm2-tools 5.4 does not apply StartupLocality
  File("agile.log", std::string(bytes.begin(), bytes.end()));
  const Outcome run = Sim("log agile.log --json");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const json log = json::parse(run.out);
  EXPECT_EQ(log["format"], "crypto_agile");
  ASSERT_EQ(log["banks"].size(), 2u);
  std::map<std::string, std::map<std::string, std::string>> ours;
  for (const json &bank : log["banks"]) ours[bank["algorithm"]] = PcrMap(bank["pcrs"]);
  EXPECT_EQ(ours, OutsideReplay("agile.log"));
  EXPECT_EQ(ours["sha256"].size(), 3u);  // PCRs 0, 4 and 7

  // The event data, decoded in the JSON and in the text.
  std::map<std::string, json> decoded;
  for (const json &e : log["events"])
    if (e.contains("decoded")) decoded[e["event_type"]] = e["decoded"];
  EXPECT_EQ(decoded["EV_EFI_VARIABLE_DRIVER_CONFIG"]["variable_name"], "SecureBoot");
  EXPECT_EQ(decoded["EV_EFI_BOOT_SERVICES_APPLICATION"]["device_path_text"],
            "PciRoot(0x0)/Pci(0x1,0x1)/\\EFI\\BOOT\\BOOTX64.EFI");
  const Outcome text = Sim("log agile.log --full");
  EXPECT_NE(text.out.find("Crypto-agile (TPM 2.0) event log (sha1, sha256)"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("SecureBoot 8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\n  sha256:\n    0 : 0x"), std::string::npos) << "tpm2_pcrread's layout";
  EXPECT_NE(text.out.find("device_path: 02010c00d041030a"), std::string::npos) << "--full shows every field";
  EXPECT_NE(text.out.find("0000  00 00 00 7e 00 00 00 00  00 a0 01 00"), std::string::npos) << "and the whole data";
}

// An option stands before or after the command, or is refused by name.
TEST_F(TcgSim, OptionsWorkWhereUsersPutThemOrAreRefused) {
  File("f.bin", "x");
  EXPECT_EQ(Sim("--log-out before.log measure f.bin --quiet").status, 0);
  EXPECT_TRUE(fs::exists(dir_ / "before.log")) << "a global option before the command";
  EXPECT_EQ(Sim("--pcr 4 --event-type ev_post_code measure f.bin --quiet --log-out after.log").status, 0);
  const json log = json::parse(Sim("log after.log --json").out);
  EXPECT_EQ(log["events"].back()["pcr"], 4);
  EXPECT_EQ(log["events"].back()["event_type"], "EV_POST_CODE");
  const Outcome json_after = Sim("measure f.bin --json");
  EXPECT_EQ(json::parse(json_after.out)["command"], "measure");
  EXPECT_EQ(Sim("measure f.bin --quiet").out.find("Board booted"), std::string::npos) << "--quiet drops the banner";

  // The error document names the command that failed, wherever its options stand.
  const struct {
    const char *args, *message, *command;
  } refused[] = {
      {"log after.log --cpus 2", "--cpus is not an option of tcg-sim log", "log"},
      {"--no-lock run x.json", "--no-lock is not an option of tcg-sim run", "run"},
      {"--pcr 4", "--pcr is not an option of tcg-sim", "main"},
      {"log x.log --tpm-state y", "--tpm-state is not an option of tcg-sim log", "log"},
      {"measure f.bin --pcr 24", "--pcr: 24 is out of range (0 to 23)", "measure"},
      {"--log-out run measure f.bin --pcr 24", "--pcr: 24 is out of range (0 to 23)", "measure"},
      {"measure f.bin --event-type EV_NOPE", "EV_IPL, EV_IPL_PARTITION_DATA", "measure"},
      {"--smi-value 256", "--smi-value: 256 is out of range (0 to 255)", "main"},
      {"call 1 --ebx 0x100000000", "--ebx: 0x100000000 is out of range (0x0 to 0xFFFFFFFF)", "call"},
      // One rule for an option given twice, wherever each stands.
      {"measure f.bin --pcr 4 --pcr 5", "--pcr is given 2 times; give it once", "measure"},
      {"--pcr 4 measure f.bin --pcr 5", "--pcr is given 2 times; give it once", "measure"},
      {"-o x.log --log-out x.log", "--log-out is given 2 times", "main"},
      {"--no-log-out --log-out x.log", "--no-log-out and --log-out", "main"},
      {"call 2 --in - --data -", "standard input can be read once", "call"},
      {"mesure f.bin", "unknown command \"mesure\"; did you mean \"measure\"?", "main"},
      {"call 0 --edi 012000000", "--edi: \"012000000\" is not a number: decimal takes no leading 0, hex takes 0x", "call"},
      {"call 0 --esi 0x", "--esi: \"0x\" is not a number", "call"},
      {"call 0 --ecx 1k", "--ecx: \"1k\" is not a number", "call"},
      {"frobnicate", "unknown command \"frobnicate\" (the commands: measure, call, log, run, board, serve, help;", "main"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.args);
    const Outcome run = Sim(std::string(c.args) + " --json");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    const json error = json::parse(run.out);
    EXPECT_EQ(error["error"]["exit_code"], 2) << "the error as JSON too";
    EXPECT_EQ(error["command"], c.command);
    EXPECT_FALSE(fs::exists(dir_ / "x.log"));
  }
  // A flag given twice is the flag; short names are the long ones.
  EXPECT_EQ(json::parse(Sim("-j -q measure f.bin --json -p 5").out)["verify"]["pcrs"].back()["pcr"], 5);

  // Every option a command takes is in its help, with its value's name.
  const std::map<std::string, std::vector<std::string>> takes = {
      {"", {"--json", "--quiet", "--full", "--log-out FILE", "tcg-sim-boot.log", "--no-log-out", "--cpus NUM",
            "--smi-value NUM", "--tpm-state DIR", "--no-lock", "-j,", "-o,"}},
      {"measure", {"FILE", "--pcr NUM", "--event-type TYPE", "--log-out FILE", "--quiet", "--cpus NUM"}},
      {"call", {"AH NUM", "--ebx NUM", "--edi NUM", "--in FILE|HEX", "--data FILE|HEX", "--out-size NUM", "--quiet",
                "--cpus NUM", "--log-out FILE"}},
      {"log", {"FILE", "--json", "--full", "--expect-pcrs FILE"}},
      {"run", {"SCENARIO FILE", "--json"}},
  };
  for (const auto &[command, options] : takes) {
    const Outcome help = Sim(command + " --help");
    EXPECT_EQ(Sim("help " + command).out, help.out) << "tcg-sim help " << command;
    EXPECT_EQ(Sim("help " + command).status, 0);
    EXPECT_EQ(help.out.find("TEXT"), std::string::npos) << help.out;
    for (const std::string &option : options) EXPECT_NE(help.out.find(option), std::string::npos) << command << ": " << option;
  }
  EXPECT_EQ(Sim("log --help").out.find("--cpus"), std::string::npos) << "log --help lists only what log takes";
  const Outcome unknown = Sim("help frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("unknown command \"frobnicate\""), std::string::npos) << unknown.err;
}

// A number is decimal, or hex with 0x: --edi 12000000 is decimal (it used to
// be labelled HEX and read decimal), and the help says which.
TEST_F(TcgSim, RegisterValuesAreDecimalOrZeroXHexAsTheHelpSays) {
  const struct {
    const char *value, *edi;
  } cases[] = {{"12000000", "0x00B71B00"}, {"0x12000000", "0x12000000"}, {"0X12000000", "0x12000000"}, {"0", "0x00000000"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    const Outcome call = Sim(std::string("call 0 --json --edi ") + c.value);
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(json::parse(call.out)["call"]["registers"]["before"]["edi"], c.edi);
  }
  const std::string help = Sim("call --help").out;
  EXPECT_NE(help.find("--edi NUM"), std::string::npos) << help;
  EXPECT_NE(help.find("--edi 12000000 decimal"), std::string::npos) << help;
  EXPECT_EQ(help.find(" HEX"), std::string::npos) << "no number is labelled HEX (only bytes are, FILE|HEX)";
}

// HashDataLen 0 means "the record carries its digest": an empty file must
// still be logged and extended with SHA-1 of nothing.
TEST_F(TcgSim, MeasuringAnEmptyFileLogsTheDigestOfEmptyInput) {
  File("empty.bin", "");
  const Outcome run = Sim("measure empty.bin --json --log-out e.log");
  ASSERT_EQ(run.status, 0) << run.err;
  const json log = json::parse(Sim("log e.log --json").out);
  // The well-known SHA-1 of no bytes at all. A record that kept a zero digest would differ here.
  EXPECT_EQ(log["events"].back()["digests"][0]["digest"], "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // The log alone is not enough: the TPM must have been extended with the same digest.
  EXPECT_TRUE(json::parse(run.out)["verify"]["agree"].get<bool>());
}

TEST_F(TcgSim, RunChecksEveryScenarioBeforeRunningAny) {
  // This file comes first on the command line, so checking and running one file at a time would
  // print its step before the second file is refused.
  File("good.json", R"({"steps": [{"smi": {"ah": 0}}]})");
  const struct {
    const char *what, *file, *message;
  } bad[] = {
      {"a bad value in a later step", R"({"steps": [{"smi": {"ah": 0}}, {"smi": {"ah": "one"}}]})", "step 2: \"smi.ah\""},
      {"an expectation's bad value", R"({"steps": [{"smi": {"ah": 0}, "expect": {"tpm_commands": "x"}}]})",
       "\"expect.tpm_commands\""},
      {"a CPU the board lacks", R"({"board": {"cpus": 2}, "steps": [{"smi": {"ah": 0, "cpu": 2}}]})",
       "\"smi.cpu\": 2 is out of range (0 to 1)"},
      {"an unchanged range without a length", R"({"steps": [{"smi": {"ah": 0}, "expect": {"unchanged": [{"address": 0}]}}]})",
       "expect.unchanged[0].length"},
      {"a board the simulator cannot build",
       R"({"board": {"memory": [{"name": "a", "base": "0x100000", "size": "0x1000", "type": "boot-data"},
                                {"name": "b", "base": "0x100000", "size": "0x1000", "type": "reserved"}]},
           "steps": [{"smi": {"ah": 0}}]})",
       "\"board\": memory range \"b\" overlaps memory range \"a\""},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.what);
    File("bad.json", c.file);
    const Outcome run = Sim("run good.json bad.json --json");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The parser accepts a single document only, so a step record ahead of the error would make it
    // throw.
    const json only = json::parse(run.out);  // the error alone: no step ran
    EXPECT_TRUE(only.contains("error")) << run.out;
  }
}

// The program's hint names a command that works, and the install puts it on the PATH.
TEST_F(TcgSim, InstalledTcgSimIsOnThePathAndTheHintNamesIt) {
  const Outcome install = Shell("cmake --install " + std::string(BUILD_DIR) + " --prefix " + (dir_ / "prefix").string());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  for (const char *file : {"share/man/man1/tcg-sim.1", "share/bash-completion/completions/tcg-sim",
                           "share/doc/tcg-sim/tcg-sim.schema.json", "share/doc/tcg-sim/board.schema.json",
                           "share/doc/tcg-sim/README.md"})
    EXPECT_GT(fs::file_size(dir_ / "prefix" / file), 0u) << file;
  const Outcome run = Shell("PATH=" + (dir_ / "prefix/bin").string() + ":/usr/bin:/bin tcg-sim --quiet --log-out 'my log'");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("decode it with: tcg-sim log 'my log'"), std::string::npos) << run.out;
  const Outcome hinted = Shell("PATH=" + (dir_ / "prefix/bin").string() + ":/usr/bin:/bin tcg-sim log 'my log'");
  EXPECT_EQ(hinted.status, 0) << hinted.err;
  // Without tcg-sim on the PATH the hint names the program as it was started.
  const Outcome bare = Shell("PATH=/usr/bin:/bin " + std::string(TCG_SIM_BINARY) + " --quiet");
  EXPECT_NE(bare.out.find(std::string("decode it with: ") + TCG_SIM_BINARY + " log tcg-sim-boot.log"), std::string::npos)
      << bare.out;
}

// scripts/run.sh builds in the project but runs where the user is;
// scripts/install.sh puts the program where the user asks. Both build the
// default preset whatever build runs this test.
TEST_F(TcgSim, RunScriptKeepsTheUsersWorkingDirectoryAndInstallScriptInstalls) {
  File("mine.bin", "the user's file");
  const Outcome run = ProjectScript("run.sh measure mine.bin --quiet --log-out mine.log");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(dir_ / "mine.log"));
  const Outcome install = ProjectScript("install.sh " + (dir_ / "prefix").string());
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  EXPECT_NE(install.out.find("is not on your PATH"), std::string::npos) << install.out;
  EXPECT_EQ(Shell((dir_ / "prefix/bin/tcg-sim").string() + " log mine.log").status, 0);
}

// Every command's --json output, errors included, against the documented schema.
TEST_F(TcgSim, EveryCommandsJsonMatchesTheSchema) {
  File("f.bin", "x");
  const std::vector<uint8_t> agile = agile_log::Log();
  File("agile.log", std::string(agile.begin(), agile.end()));
  File("damaged.log", std::string(40, '\0'));
  const std::string in = "'1600 0000 2200 0000 00c1 0000 000e 0000 0015 0000 0000'";
  const std::vector<std::string> commands = {
      "--log-out boot.log", "--tpm-silent", "measure f.bin --log-out m.log", "--no-tcg-protocol measure f.bin",
      "call 0", "call 1", "call 2 --in " + in, "call 5", "call 7 --data 00 --edx 4", "call 9",
      "log boot.log", "log agile.log", "log damaged.log", "log /dev/null", "run " + std::string(EXAMPLES_DIR) + "/*.json",
      "run " + std::string(EXAMPLES_DIR) + "/status_check.json no-such.json", "measure", "frobnicate", "board",
      "--board no-such.json board --print"};
  std::string files;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string out = "out" + std::to_string(i) + ".json";
    Sim(commands[i] + " --json >" + out + " 2>/dev/null; true");
    EXPECT_FALSE(Slurp(dir_ / out).empty()) << commands[i];
    files += " " + out;
  }
  const std::string validate = "python3 " + std::string(SOURCE_DIR) + "/tests/tools/validate_json.py " +
                               std::string(SOURCE_DIR) + "/tools/";
  const Outcome check = Shell(validate + "cli/tcg-sim.schema.json" + files);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // board --print writes a board file: the default board, and every example's
  // board as given and as printed back, against the board file's schema.
  std::string boards;
  File("board0.json", Sim("board --print").out);
  boards += " board0.json";
  for (const auto &entry : fs::directory_iterator(EXAMPLES_DIR)) {
    const json scenario = json::parse(Slurp(entry.path()));
    if (!scenario.contains("board")) continue;
    const std::string name = "board" + std::to_string(boards.size()) + ".json";
    File(name, scenario["board"].dump());
    const Outcome printed = Sim("--board " + name + " board --print --json");
    ASSERT_EQ(printed.status, 0) << entry.path() << printed.err;
    File("printed-" + name, printed.out);
    boards += " " + name + " printed-" + name;
  }
  const Outcome board_check = Shell(validate + "board/board.schema.json" + boards);
  EXPECT_EQ(board_check.status, 0) << board_check.out << board_check.err;
}

// The README's examples of tcg-sim, run as a user types them, in order and in
// one folder: each "$ " line of a fenced block is a command (scripts/run.sh is
// tcg-sim, as the README says), the lines after it what it prints, a line
// "..." any number of lines.
TEST_F(TcgSim, ReadmeExamplesPrintWhatTheReadmeShows) {
  // The README names its scenarios as examples/..., relative to the project. TearDown removes the
  // link and leaves the folder it points to.
  fs::create_directory_symlink(EXAMPLES_DIR, dir_ / "examples");
  const std::string bin = fs::path(TCG_SIM_BINARY).parent_path().string();
  std::istringstream readme(Slurp(std::string(SOURCE_DIR) + "/README.md"));
  // A command with the lines shown below it. An empty command marks lines that are collected but
  // not run or compared.
  struct Example {
    std::string command;
    std::vector<std::string> lines;
  };
  std::vector<Example> examples;
  bool fenced = false;
  for (std::string line; std::getline(readme, line);) {
    if (line.rfind("```", 0) == 0) {
      // Opening and closing fences look alike, so the flag simply flips at each one.
      fenced = !fenced;
      examples.push_back({"", {}});  // lines of a block before its first "$ " belong to no example
      continue;
    }
    if (!fenced) continue;
    if (line.rfind("$ ", 0) == 0) {
      std::string command = line.substr(2);
      // 14 is the length of "scripts/run.sh"; the arguments after it are kept.
      if (command.rfind("scripts/run.sh", 0) == 0) command = "tcg-sim" + command.substr(14);
      // printf lines are run as well, because they can make input for the examples that follow.
      if (command.rfind("tcg-sim", 0) == 0 || command.find("| tcg-sim") != std::string::npos ||
          command.rfind("printf", 0) == 0)
        examples.push_back({command, {}});
      else
        examples.push_back({"", {}});  // not ours: skipped, with what it prints
    } else if (!examples.empty()) {
      examples.back().lines.push_back(line);
    }
  }
  size_t ran = 0;
  for (const Example &example : examples) {
    if (example.command.empty()) continue;
    SCOPED_TRACE(example.command);
    ++ran;
    // Standard error is merged into standard output from the start, as a user sees both in a
    // terminal. Every example runs in a new bash but in the same folder, so a later one can read
    // files that an earlier one wrote.
    File("example.sh", "exec 2>&1\n" + example.command + "\n");
    const Outcome run = Shell("PATH=" + bin + ":$PATH bash example.sh");
    std::vector<std::string> got;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      // Spaces at the end of a line have been dropped by now, so they are not compared with the
      // README.
      got.push_back(line);
    }
    // Match with "..." standing for any lines.
    size_t g = 0;
    bool matched = true;
    for (size_t w = 0; w < example.lines.size() && matched; ++w) {
      // For example, the README shows a, ..., d and the program prints a, b, c, d. After a, g is
      // 1; the dots move it to 3, the first line equal to d, and d is then matched in the next
      // round. Dots at the very end take all remaining lines.
      if (example.lines[w] == "...") {
        if (w + 1 == example.lines.size()) g = got.size();
        else
          while (g < got.size() && got[g] != example.lines[w + 1]) ++g;
        continue;
      }
      // The bound is checked first, so output that is too short counts as a mismatch and is not
      // read past its end.
      matched = g < got.size() && got[g] == example.lines[w];
      ++g;
    }
    // Both conditions are needed: every shown line was found, and no printed line is left over.
    EXPECT_TRUE(matched && g == got.size()) << "the README shows:\n"
                                            << [&] {
                                                 std::string t;
                                                 for (const auto &l : example.lines) t += l + "\n";
                                                 return t;
                                               }()
                                            << "the program prints:\n"
                                            << run.out;
  }
  // If the README's format changed so that no command was recognised, the loop would check
  // nothing. This minimum catches that.
  EXPECT_GE(ran, 10u) << "every command has its examples";
}

// CI runs the examples through this test (scripts/test.sh).
TEST_F(TcgSim, ExamplesPass) {
  // The shell expands the pattern, so a new example is picked up without a change here. All files
  // share one run and one summary line.
  const Outcome run = Sim(std::string("run ") + EXAMPLES_DIR + "/*.json --json");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<json> steps = Steps(run.out);
  for (const json &step : steps) EXPECT_EQ(step["result"], "pass") << step.dump();
  // Keeps the test from passing on an almost empty set of examples.
  EXPECT_GT(steps.size(), 10u);
}

}  // namespace
