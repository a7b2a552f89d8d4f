// The built tcg-sim, run as a user runs it: the main job, measure and log,
// the outside check by tpm2_eventlog, every bad input, and the examples.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Slurp(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TcgSim : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tcg-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome Sim(const std::string &args) { return Shell(std::string(TCG_SIM_BINARY) + " " + args); }
  Outcome Shell(const std::string &command) {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const int raw = std::system(("cd " + dir_.string() + " && " + command + " >" + out.string() + " 2>" + err.string()).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(out), Slurp(err)};
  }
  fs::path File(const std::string &name, const std::string &content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }

  fs::path dir_;
};

TEST_F(TcgSim, MainJobMeasuresTheChainThroughEveryPathAndVerifiesIt) {
  const Outcome run = Sim("--json --log-out boot.log");
  const json report = json::parse(run.out);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(report["verdict"], "pass");
  std::map<std::string, int> functions;
  for (const json &call : report["calls"]) {
    EXPECT_TRUE(call["ok"].get<bool>()) << call.dump();
    ++functions[call["function"].get<std::string>()];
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

TEST_F(TcgSim, MeasuredFilesGiveTheTpmsPcrsWhenTheWrittenLogIsReplayed) {
  File("mbr.bin", std::string(512, '\x5A'));
  File("stage2.bin", "second stage loader");
  const Outcome measure = Sim("measure --pcr 4 mbr.bin stage2.bin --log-out boot.log --json");
  const json report = json::parse(measure.out);
  ASSERT_EQ(measure.status, 0) << measure.out;
  std::map<std::string, std::string> tpm;
  for (const json &pcr : report["verify"]["pcrs"]) tpm[std::to_string(pcr["pcr"].get<unsigned>())] = pcr["tpm"];
  ASSERT_TRUE(tpm.count("4"));

  // Our own decoder on the written file...
  const Outcome log = Sim("log boot.log --json");
  ASSERT_EQ(log.status, 0) << log.err;
  const json decoded = json::parse(log.out);
  EXPECT_EQ(decoded["format"], "exact");
  EXPECT_EQ(decoded["replayed_pcrs"].size(), tpm.size());
  for (const auto &[pcr, value] : decoded["replayed_pcrs"].items()) EXPECT_EQ(value, tpm[pcr]) << "PCR " << pcr;
  const json &last = decoded["events"].back();
  EXPECT_EQ(last["pcr"], 4);
  EXPECT_EQ(last["type"], "EV_IPL");
  EXPECT_EQ(last["text"], "stage2.bin");

  // ...and Debian's tpm2_eventlog, an outside reader of the same format.
  const Outcome outside = Shell("tpm2_eventlog boot.log");
  ASSERT_EQ(outside.status, 0) << "tpm2_eventlog (tpm2-tools, installed by scripts/deps.sh): " << outside.err;
  const std::regex line(R"(^\s*(\d+)\s*:\s*0x([0-9a-fA-F]{40})\s*$)");
  std::map<std::string, std::string> replayed;
  std::istringstream lines(outside.out.substr(outside.out.find("sha1:")));
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      std::string hex = m[2];
      for (char &c : hex) c = static_cast<char>(std::tolower(c));
      replayed[m[1]] = hex;
    }
  }
  EXPECT_EQ(replayed, tpm);
}

TEST_F(TcgSim, DamagedLogIsReportedWithTheOffsetOfTheFirstBadRecord) {
  std::string log(32, '\0');
  log[28] = 4;  // EventSize 4
  log += "abcd";
  std::string damaged = log + std::string(20, '\0');  // 20 bytes: not a whole header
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
  File("nokey.json", "{\"board\": {\"tpm\": \"maybe\"}, \"steps\": [{\"read_pcr\": 0}]}");
  const struct {
    const char *args;
    const char *message;
  } cases[] = {
      {"measure missing.bin", "missing.bin"},
      {"measure big.bin", "do not fit in the caller's memory"},
      {"measure --pcr x f", "--pcr"},
      {"--cpus many", "--cpus"},
      {"--cpus 0", "CPUs"},
      {"--no-such-flag", "no-such-flag"},
      {"call 300", "AH"},
      {"call 2 --in zz", "--in"},
      {"call 1 --ebx 0x1FFFFFFFF", "--ebx"},
      {"log missing.log", "missing.log"},
      {"log .", "directory"},
      {"run bad.json", "bad.json: step 2: \"smi.ah\""},
      {"run broken.json", "not valid JSON"},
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
  EXPECT_EQ(call["return_code"], "TCG_PC_OK");
  EXPECT_EQ(call["after_meaning"]["EBX"], "signature \"TCPA\"");
  EXPECT_NE(call["after_meaning"]["ECX"].get<std::string>().find("1.2"), std::string::npos);
  const Outcome shut = Sim("call 3 && " + std::string(TCG_SIM_BINARY) + " call 9");
  EXPECT_EQ(shut.status, 1);  // AH 9 is unsupported
  EXPECT_NE(shut.out.find("TCG_PC_UNSUPPORTED"), std::string::npos);
}

TEST_F(TcgSim, AFailedExpectationFailsItsStepAndTheRun) {
  File("wrong.json", R"({"steps": [
      {"smi": {"ah": 0}, "expect": {"registers": {"eax": 1}}},
      {"write": {"address": "0x12000000", "hex": "ff"}, "expect": {"unchanged": [{"address": "0x12000000", "length": 4}]}},
      {"smi": {"ah": 0}, "expect": {"registers": {"ebx": "0x41504354"}, "tpm_commands": 1}}]})");
  const Outcome run = Sim("run wrong.json --json");
  EXPECT_EQ(run.status, 1);
  std::istringstream lines(run.out);
  std::vector<json> steps;
  for (std::string text; std::getline(lines, text);) steps.push_back(json::parse(text));
  ASSERT_EQ(steps.size(), 3u);
  for (const json &step : steps) EXPECT_EQ(step["result"], "fail") << step.dump();
  // An eax mismatch says what both values mean.
  EXPECT_NE(steps[0]["failures"][0].get<std::string>().find("eax is 0x00000000 (TCG_PC_OK"), std::string::npos);
  EXPECT_NE(steps[0]["failures"][0].get<std::string>().find("expected 0x00000001 (TCG_PC_TPMERROR"), std::string::npos);
  EXPECT_NE(steps[1]["failures"][0].get<std::string>().find("the unchanged bytes at 0x12000000 are ff000000, expected 00000000"),
            std::string::npos);
  EXPECT_NE(steps[2]["failures"][0].get<std::string>().find("the TPM executed 0 commands"), std::string::npos);
}

// Before the lock the driver may use any address outside SMRAM; one the board
// has no memory at ends the scenario with a message, not a crash.
TEST_F(TcgSim, ADriverTouchingMemoryTheBoardLacksFailsTheStepWithAMessage) {
  File("unmapped.json", R"({"board": {"ready_to_lock": false}, "steps": [
      {"write": {"address": "0x20000", "hex": "10000000 00000030 10000000 04000000"}},
      {"smi": {"ah": 5, "edi": "0x20000", "esi": "0x20100"}, "expect": {"registers": {"eax": 0}}},
      {"smi": {"ah": 0}}]})");
  const Outcome run = Sim("run unmapped.json --json");
  EXPECT_EQ(run.status, 1);
  std::istringstream lines(run.out);
  std::vector<json> steps;
  for (std::string text; std::getline(lines, text);) steps.push_back(json::parse(text));
  ASSERT_EQ(steps.size(), 2u) << "the scenario stops at the fault";
  EXPECT_EQ(steps[1]["result"], "fail");
  EXPECT_NE(steps[1].dump().find("unmapped memory at 0x30000000"), std::string::npos) << steps[1].dump();
}

std::vector<json> JsonLines(const std::string &text) {
  std::istringstream lines(text);
  std::vector<json> out;
  for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
  return out;
}

// The default board printed, read back and printed again gives the same
// bytes; a board file reaches every command and its versions keep all four bytes.
TEST_F(TcgSim, TheBoardFileRoundTripsAndReachesEveryCommand) {
  const Outcome printed = Sim("board --print");
  ASSERT_EQ(printed.status, 0) << printed.err;
  File("default.json", printed.out);
  const Outcome again = Sim("--board default.json board --print");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, printed.out);

  json board = json::parse(printed.out);
  board["cpus"] = 1;
  board["capability"]["protocol_spec_version"] = "1.2.3.4";
  board["capability"]["structure_version"] = "5.6";
  File("one.json", board.dump());
  const json reread = json::parse(Sim("--board one.json board --print").out);
  EXPECT_EQ(reread["capability"]["protocol_spec_version"], "1.2.3.4");
  EXPECT_EQ(reread["capability"]["structure_version"], "5.6.0.0");
  EXPECT_EQ(json::parse(Sim("--board one.json --json").out)["boot"]["cpus"], 1);
  File("cpu1.json", R"({"steps": [{"smi": {"ah": 0, "cpu": 1}}]})");
  const Outcome run = Sim("--board one.json run cpu1.json");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("\"smi.cpu\": the board has 1 CPUs"), std::string::npos) << run.err;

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
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.board);
    File("bad.json", c.board);
    const Outcome refused = Sim("--board bad.json");
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
}

// SMRAM at 0x40000000 with 16 MiB and the log elsewhere: before the lock the
// driver may touch any address outside SMRAM, and the old SMRAM address and
// the default board's log area are no memory of this board.
TEST_F(TcgSim, MemoryTheBoardDoesNotNameIsNotMapped) {
  json board = json::parse(Slurp(fs::path(EXAMPLES_DIR) / "moved_smram.json"))["board"];
  board["ready_to_lock"] = false;
  File("moved.json", board.dump());
  for (const char *address : {"0x7F000000", "0x11100000"}) {
    SCOPED_TRACE(address);
    char ipb[64];
    const uint32_t value = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    std::snprintf(ipb, sizeof(ipb), "10000000 %02x%02x%02x%02x 10000000 04000000", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    File("touch.json", std::string(R"({"steps": [
        {"smi": {"ah": 2, "edi": "0x40100000", "esi": "0x31000100"}, "expect": {"registers": {"eax": "0x00190001"}}},
        {"write": {"address": "0x20000", "hex": ")") + ipb + R"("}},
        {"smi": {"ah": 5, "edi": "0x20000", "esi": "0x20100"}}]})");
    const Outcome run = Sim("--board moved.json run touch.json --json");
    EXPECT_EQ(run.status, 1);
    const std::vector<json> steps = JsonLines(run.out);
    ASSERT_EQ(steps.size(), 3u) << run.out << run.err;
    EXPECT_EQ(steps[0]["result"], "pass") << steps[0].dump();
    EXPECT_NE(steps[2].dump().find(std::string("unmapped memory at ") + address), std::string::npos) << steps[2].dump();
  }
}

// Every key, value and CPU number of every step is checked before the first
// step runs: nothing is printed for a step when a later one is malformed.
TEST_F(TcgSim, EveryKeyOfEveryStepIsCheckedBeforeTheFirstRuns) {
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
      {R"({"smi": {"ah": 256}})", "\"smi.ah\""},
      {R"({"smi": {"ah": 0}, "expect": {"registers": {"eax": "zero"}}})", "\"expect.registers.eax\""},
      {R"({"smi": {"ah": 0}, "expect": {"unchanged": [{"address": 0}]}})", "\"expect.unchanged[0].length\""},
      {R"({"smi": {"ah": 0}, "expect": {"pcr_extended": {"pcr": 0, "digest": "00"}}})", "\"expect.pcr_extended.digest\""},
      {R"({"smi": {"ah": 0}, "expect": {"fifo_bytes": -1}})", "\"expect.fifo_bytes\""},
      {R"({"read_pcr": 24})", "\"read_pcr\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.third_step);
    File("late.json", std::string(R"({"steps": [{"smi": {"ah": 0}}, {"log_bookkeeping": true}, )") + c.third_step + "]}");
    const Outcome run = Sim("run late.json --json");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "") << "no step may run";
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A script fails the scenario for every entry left unused and every command
// that differs from its entry.
TEST_F(TcgSim, AScriptedTpmFailsOnUnusedEntriesAndUnmatchedCommands) {
  const std::string block = R"({"write": {"address": "0x12000000", "hex": "1200 0000 4000 0000 00c1 0000000a 00000099"}},
      {"smi": {"ah": 2, "edi": "0x12000000", "esi": "0x12000100"}})";
  File("unused.json", R"({"board": {"tpm": {"after_discovery": true, "script": [
      {"command": "00c1 0000000a 00000099", "response": "00c4 0000000a 00000000"},
      {"command": "00c1 0000000a 00000098", "response": "00c4 0000000a 00000000"}]}},
      "steps": [)" + block + "]}");
  const Outcome unused = Sim("run unused.json --json");
  EXPECT_EQ(unused.status, 1);
  std::vector<json> steps = JsonLines(unused.out);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1]["failures"].dump().find("script entry 2 was never used"), std::string::npos) << steps[1].dump();

  File("unmatched.json", R"({"board": {"tpm": {"after_discovery": true, "script": [
      {"command": "00c1 0000000a 00000098", "response": "00c4 0000000a 00000000"}]}},
      "steps": [)" + block + "]}");
  const Outcome unmatched = Sim("run unmatched.json --json");
  EXPECT_EQ(unmatched.status, 1);
  steps = JsonLines(unmatched.out);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_NE(steps[1]["failures"].dump().find("the script expects 00c1"), std::string::npos) << steps[1].dump();
}

// A long mismatch names its first differing offset and shows a short window.
TEST_F(TcgSim, ALongMemoryMismatchShowsItsFirstDifferenceOnly) {
  File("long.json", R"({"steps": [{"write": {"address": "0x12000064", "hex": "01"},
      "expect": {"memory": [{"address": "0x12000000", "fill": 0, "length": 4096}]}}]})");
  const Outcome run = Sim("run long.json --json");
  EXPECT_EQ(run.status, 1);
  const std::string failure = JsonLines(run.out).at(0)["failures"][0];
  EXPECT_NE(failure.find("first differ at offset 100 (0x12000064)"), std::string::npos) << failure;
  EXPECT_NE(failure.find("from offset 92: 000000000000000001"), std::string::npos) << failure;
  EXPECT_LT(failure.size(), 300u) << failure;
}

// CI runs the examples through this test (scripts/test.sh).
TEST_F(TcgSim, ExamplesPass) {
  const Outcome run = Sim(std::string("run ") + EXAMPLES_DIR + "/*.json --json");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  size_t steps = 0;
  for (std::string text; std::getline(lines, text); ++steps) EXPECT_EQ(json::parse(text)["result"], "pass") << text;
  EXPECT_GT(steps, 10u);
}

}  // namespace
