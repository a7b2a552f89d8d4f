// tcg-sim keeps the conventions of TPM tools: output that cannot be written
// is an error, "-" is a standard stream, the log file is written only when
// it should be, the help, the manual page and the completion agree, the
// output is ASCII on a console that is not UTF-8, PCR listings read back; and
// `call` shows what a call changed.
#include "tests/tools/tcg_sim_fixture.h"

#include <sys/stat.h>

#include <set>

#include "legacy_tcg/dispatcher.h"
#include "tools/calls/decode.h"
#include "tools/common/format.h"
#include "tools/log/log_decoder.h"

namespace {

using namespace tcg_sim_test;

// The program with redirections of its own ("<in", ">out"), which the fixture's would override.
std::string Redirected(const std::string &args) { return "(" + std::string(TCG_SIM_BINARY) + " " + args + ")"; }

mode_t ModeOf(const fs::path &path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each command's output to a full device is exit 2 and one line saying so.
TEST_F(TcgSim, OutputThatCannotBeWrittenIsAnError) {
  File("f.bin", "x");
  ASSERT_EQ(Sim("--quiet --log-out boot.log").status, 0);
  for (const std::string args : {std::string("board --print"), std::string("log boot.log"), "run " + std::string(EXAMPLES_DIR) + "/status_check.json",
                                 std::string("measure f.bin"), std::string("call 0"), std::string("--help"),
                                 std::string("--version"), std::string("--json --quiet --no-log-out")}) {
    SCOPED_TRACE(args);
    const Outcome run = Shell(Redirected(args + " >/dev/full"));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("tcg-sim: standard output: cannot be written"), std::string::npos) << run.err;
  }
}

// "-" is standard output for the log (the report then goes to standard
// error) and standard input for every file read.
TEST_F(TcgSim, DashIsTheStandardStreamForEveryFileOption) {
  const Outcome boot = Shell(Redirected("--quiet --log-out - >piped.log"));
  ASSERT_EQ(boot.status, 0) << boot.err;
  EXPECT_NE(boot.err.find("Verdict: PASS"), std::string::npos) << "the report on standard error";
  EXPECT_NE(boot.err.find("went to standard output"), std::string::npos) << boot.err;
  const Outcome decoded = Shell(Redirected("log - --json <piped.log"));
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(json::parse(decoded.out)["events"].size(), 6u);
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  EXPECT_FALSE(fs::exists(dir_ / "tcg-sim-boot.log"));

  const Outcome json_report = Shell(Redirected("measure - --json --log-out - <piped.log >m.log"));
  ASSERT_EQ(json_report.status, 0) << json_report.err;
  EXPECT_EQ(json::parse(json_report.err)["command"], "measure") << "--json goes to standard error too";
  EXPECT_EQ(Sim("log m.log --json").status, 0);

  File("pcr_read.bin", std::string("\x16\x00\x00\x00\x22\x00\x00\x00\x00\xc1\x00\x00\x00\x0e\x00\x00\x00\x15\x00\x00\x00\x00", 22));
  const Outcome call = Shell(Redirected("call 2 --in - --json <pcr_read.bin"));
  ASSERT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(json::parse(call.out)["input"]["bytes"], "1600000022000000" "00c10000000e0000001500000000");
  File("board.json", R"({"cpus": 3})");
  EXPECT_NE(Shell(Redirected("--board - board --print <board.json")).out.find("\"cpus\": 3"), std::string::npos);
  File("s.json", R"({"steps": [{"smi": {"ah": 0}}]})");
  EXPECT_EQ(Shell(Redirected("run - <s.json")).status, 0);
}

// The main job's log file is written when there is a log and the user did
// not say no; a file it replaces keeps its mode; a state folder is not made.
TEST_F(TcgSim, TheLogFileIsWrittenOnlyWhenItShouldBe) {
  File("tcg-sim-boot.log", "the user's log");
  for (const char *args : {"--quiet --no-log-out", "--quiet --no-tcg-protocol", "measure tcg-sim-boot.log --quiet",
                           "call 0 --quiet"}) {
    SCOPED_TRACE(args);
    const Outcome run = Sim(args);
    EXPECT_EQ(Slurp(dir_ / "tcg-sim-boot.log"), "the user's log");
    if (std::string(args).find("no-tcg") != std::string::npos)
      EXPECT_NE(run.out.find("tcg-sim-boot.log: not written, there is no event log to write"), std::string::npos) << run.out;
  }
  EXPECT_NE(Sim("--help").out.find("tcg-sim-boot.log"), std::string::npos) << "the default is named";

  chmod((dir_ / "tcg-sim-boot.log").c_str(), 0640);
  ASSERT_EQ(Sim("--quiet").status, 0);
  EXPECT_NE(Slurp(dir_ / "tcg-sim-boot.log"), "the user's log");
  EXPECT_EQ(ModeOf(dir_ / "tcg-sim-boot.log"), 0640u);
  ASSERT_EQ(Shell("umask 027; " + std::string(TCG_SIM_BINARY) + " --quiet --log-out new.log").status, 0);
  EXPECT_EQ(ModeOf(dir_ / "new.log"), 0640u) << "a new file as the umask makes it";

  const Outcome state = Sim("--quiet --no-log-out --tpm-state no/such");
  EXPECT_EQ(state.status, 2);
  EXPECT_NE(state.err.find("--tpm-state: no/such: no such folder"), std::string::npos) << state.err;
  EXPECT_FALSE(fs::exists(dir_ / "no"));
  File("plain", "");
  EXPECT_NE(Sim("--quiet --tpm-state plain").err.find("--tpm-state: plain: is not a folder"), std::string::npos);
}

TEST_F(TcgSim, VersionNamesTheCommitAndTheLibraries) {
  const Outcome version = Sim("-v");
  ASSERT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^tcg-sim \S+ \(commit ([0-9a-f]{12}(-modified)?|unknown)\)\n)")))
      << version.out;
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(\nlibtpms \d+\.\d+\.\d+\n)"))) << version.out;
  EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(\nOpenSSL \d)"))) << version.out;
}

// The manual page and the completion come from the program's own command
// line: every option each command's --help shows is in both, and no other.
TEST_F(TcgSim, HelpManualPageAndCompletionAgree) {
  const fs::path tools = fs::path(TCG_SIM_BINARY).parent_path();
  const std::string manual = Slurp(tools / "tcg-sim.1");
  ASSERT_FALSE(manual.empty()) << "the build writes it";
  const std::string completion = (tools / "tcg-sim.bash-completion").string();
  const std::regex option_line(R"(^\s+(-\w,)?(--[a-z][a-z-]*)\b)");
  for (const std::string command : {"", "measure", "call", "log", "run", "board"}) {
    SCOPED_TRACE(command);
    std::set<std::string> shown;
    std::istringstream help(Sim(command + " --help").out);
    for (std::string line; std::getline(help, line);) {
      std::smatch m;
      if (std::regex_search(line, m, option_line)) shown.insert(m[2]);
    }
    ASSERT_FALSE(shown.empty());
    // What bash completes after "tcg-sim COMMAND --".
    const Outcome completed = Shell("bash -c 'source " + completion + "; COMP_WORDS=(tcg-sim " + command +
                                    " --); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tcg_sim; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
    std::set<std::string> offered;
    std::istringstream words(completed.out);
    for (std::string word; std::getline(words, word);) offered.insert(word);
    EXPECT_EQ(offered, shown) << completed.err;
    for (const std::string &option : shown) {
      std::string roff;
      for (char c : option) roff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(manual.find("\\fB" + roff + "\\fR"), std::string::npos) << option;
    }
  }
  // Commands complete by their start, options' values by their kind.
  const Outcome command = Shell("bash -c 'source " + completion +
                                "; COMP_WORDS=(tcg-sim --board b.json me); COMP_CWORD=3; _tcg_sim; echo \"${COMPREPLY[*]}\"'");
  EXPECT_EQ(command.out, "measure\n");
  EXPECT_NE(manual.find(".SS \"tcg\\-sim measure FILE...\""), std::string::npos);
}

// The verdict's dash (and everything else) is ASCII on a console that is not UTF-8.
TEST_F(TcgSim, OutputIsAsciiOnAConsoleThatIsNotUtf8) {
  const std::string binary = TCG_SIM_BINARY;
  const struct {
    const char *env;
    bool utf8;
  } consoles[] = {{"LC_ALL=C", false}, {"LC_ALL= LC_CTYPE= LANG=C", false}, {"LC_ALL=C.UTF-8", true},
                  {"LC_ALL= LC_CTYPE= LANG=C.UTF-8", true}, {"LC_ALL= LANG=C.UTF-8 LC_CTYPE=POSIX", false}};
  for (const auto &c : consoles) {
    SCOPED_TRACE(c.env);
    const Outcome run = Shell(std::string("env ") + c.env + " " + binary + " --no-log-out");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(c.utf8 ? "Verdict: PASS \u2014 " : "Verdict: PASS - "), std::string::npos) << run.out;
    if (!c.utf8)
      EXPECT_TRUE(std::all_of(run.out.begin(), run.out.end(), [](char ch) { return (ch & 0x80) == 0; })) << run.out;
  }
}

// `log` lists the replay as tpm2_pcrread does, and --expect-pcrs reads that
// listing (or tpm2_eventlog's) back: exit 0 when every value agrees, 1 with
// the mismatch named, 2 for a file it cannot read.
TEST_F(TcgSim, ExpectedPcrsAreCheckedAgainstTheReplay) {
  File("mbr.bin", "boot");
  ASSERT_EQ(Sim("measure --pcr 4 mbr.bin --log-out boot.log --quiet").status, 0);
  const std::string text = Sim("log boot.log").out;
  const size_t listing = text.find("replayed PCRs:\n");
  ASSERT_NE(listing, std::string::npos) << text;
  const std::string pcrs = text.substr(listing + 15);
  EXPECT_TRUE(std::regex_search(pcrs, std::regex(R"(^  sha1:\n    0 : 0x[0-9A-F]{40}\n    1 : 0x)"))) << pcrs;
  File("pcrs.txt", pcrs);
  const Outcome same = Sim("log boot.log --expect-pcrs pcrs.txt");
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("3 of 3 PCRs in pcrs.txt agree with the replay"), std::string::npos) << same.out;

  // tpm2_eventlog's own listing, and PCRs the log never extends (zeros).
  const Outcome outside = Shell("(tpm2_eventlog boot.log | sed -n '/^pcrs:/,$p' >outside.txt)");
  ASSERT_EQ(outside.status, 0);
  File("untouched.txt", "sha1:\n  12 : 0x" + std::string(40, '0') + "\n  17: 0x" + std::string(40, 'F') + "\n  23: 0x" +
                            std::string(40, '0') + "\n");
  for (const char *file : {"outside.txt", "untouched.txt"}) {
    SCOPED_TRACE(file);
    const Outcome run = Sim(std::string("log boot.log --expect-pcrs ") + file + " --json");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(json::parse(run.out)["expected_pcrs"]["agree"].get<bool>());
  }

  std::string wrong = pcrs;
  const size_t four = wrong.find("    4 : 0x");
  ASSERT_NE(four, std::string::npos);
  wrong[four + 10] = wrong[four + 10] == '0' ? '1' : '0';
  File("wrong.txt", wrong + "  sha256:\n    0 : 0x" + std::string(64, '0') + "\n");
  const Outcome mismatch = Sim("log boot.log --expect-pcrs wrong.txt");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.out.find("MISMATCH sha1 PCR 4: expected "), std::string::npos) << mismatch.out;
  EXPECT_NE(mismatch.out.find("MISMATCH sha256 PCR 0: expected 0000"), std::string::npos) << mismatch.out;
  EXPECT_NE(mismatch.out.find("the log has no sha256 bank"), std::string::npos) << mismatch.out;

  const struct {
    const char *content, *message;
  } bad[] = {{"  0 : 0x00\n", "wrong.txt: line 1: a PCR value before its bank's line"},
             {"sha1:\n  24 : 0x00\n", "wrong.txt: line 2: the PCR: 24 is out of range (0 to 23)"},
             {"sha1:\n  0 = 0x00\n", "wrong.txt: line 2: \"0 = 0x00\" is neither"},
             {"sha1:\n  0 : 0xZZ\n", "wrong.txt: line 2: the value"},
             {"sha1:\n  0 : 0x00\n  0 : 0x00\n", "wrong.txt: line 3: sha1 PCR 0 is given twice"},
             {"", "wrong.txt: no PCR values"}};
  for (const auto &c : bad) {
    SCOPED_TRACE(c.content);
    File("wrong.txt", c.content);
    const Outcome run = Sim("log boot.log --expect-pcrs wrong.txt");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// `call` shows the blocks it placed, the record the driver appended, the
// PCRs that changed (read from the TPM itself) and the variables written,
// and writes the log after the call.
TEST_F(TcgSim, CallShowsItsSideEffectsAndWritesTheLog) {
  const Outcome extend = Sim("call 7 --data 00 --edx 4 --esi 0x12345678 --json --log-out call.log");
  ASSERT_EQ(extend.status, 0) << extend.err;
  const json report = json::parse(extend.out);
  EXPECT_EQ(report["data"]["bytes"], "00");
  const json &effects = report["side_effects"];
  ASSERT_EQ(effects["log_appended"].size(), 1u) << effects.dump();
  EXPECT_EQ(effects["log_appended"][0]["pcr"], 4);
  EXPECT_EQ(effects["log_appended"][0]["data"], "78563412");
  const std::string digest = tcgsim::Hex(tcgsim::Bytes(tcgsim::Sha1({0x00})));
  EXPECT_EQ(effects["log_appended"][0]["digests"][0]["digest"], digest);
  ASSERT_EQ(effects["pcrs_changed"].size(), 1u) << effects.dump();
  EXPECT_EQ(effects["pcrs_changed"][0]["pcr"], 4);
  tcgsim::Digest zero{}, logged{};
  const std::vector<uint8_t> bytes = tcgsim::ParseHex(digest, "digest");
  std::copy(bytes.begin(), bytes.end(), logged.begin());
  EXPECT_EQ(effects["pcrs_changed"][0]["after"], tcgsim::Hex(tcgsim::Bytes(tcgsim::Extend(zero, logged))));
  EXPECT_TRUE(effects["variable_writes"].empty());
  const json log = json::parse(Sim("log call.log --json").out);
  EXPECT_EQ(log["events"].back()["data"], "78563412");
  EXPECT_EQ(log["size"], report["log"]["size"]);

  const Outcome mor = Sim("call 8 --in '0500 0000 01' --quiet");
  ASSERT_EQ(mor.status, 0) << mor.err;
  EXPECT_NE(mor.out.find("input block at 0x12000000, 5 bytes:"), std::string::npos) << mor.out;
  EXPECT_NE(mor.out.find("MemoryOverwriteRequestControl e20939be-32d4-41be-a150-897f85d49829 attributes 0x00000007 data 01"),
            std::string::npos)
      << mor.out;
  EXPECT_NE(mor.out.find("PCRs changed (read from the TPM itself): none"), std::string::npos) << mor.out;
  EXPECT_NE(mor.out.find("Records appended to the event log"), std::string::npos) << mor.out;
}

// A scenario expects a PCR's whole value, read from the TPM itself.
TEST_F(TcgSim, AScenarioExpectsAnAbsolutePcrValue) {
  const std::string pcr0 = "b18cc348e15e58c878f2654714c42a88f84a57a6";  // the default board's pre-boot events
  File("value.json", R"({"steps": [{"read_pcr": 0, "expect": {"pcr_value": {"pcr": 0, "value": ")" + pcr0 + R"("}}},
      {"read_pcr": 5, "expect": {"pcr_value": {"pcr": 5, "value": ")" + pcr0 + R"("}}}]})");
  const Outcome run = Sim("run value.json --json");
  EXPECT_EQ(run.status, 1);
  const std::vector<json> steps = Steps(run.out);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["result"], "pass") << steps[0].dump();
  EXPECT_EQ(steps[1]["result"], "fail") << steps[1].dump();
  EXPECT_EQ(steps[1].value("failures", json::array()).dump(), json::array({"PCR 5 is " + std::string(40, '0') + ", expected " + pcr0}).dump());
  File("bad.json", R"({"steps": [{"read_pcr": 0, "expect": {"pcr_value": {"pcr": 0, "valu": "00"}}}]})");
  EXPECT_NE(Sim("run bad.json").err.find("\"expect.pcr_value.valu\""), std::string::npos);
}

// The README's table of return codes is the code's: every EAX value the tool
// decodes, with its name and meaning, and every value the driver's table gives.
TEST_F(TcgSim, TheReadmeTablesTheReturnCodesOfTheCode) {
  std::istringstream readme(Slurp(std::string(SOURCE_DIR) + "/README.md"));
  const std::regex row(R"(^\| `(0x[0-9A-F]{8})` \| `([^`]+)` \| (.+) \|$)");
  std::vector<uint32_t> listed;
  for (std::string line; std::getline(readme, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const uint32_t eax = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    listed.push_back(eax);
    const tcgsim::ReturnCode code = tcgsim::DecodeReturnCode(eax);
    EXPECT_EQ(m[2].str(), code.name) << m[1];
    EXPECT_EQ(m[3].str(), code.meaning) << m[1];
  }
  EXPECT_EQ(listed, tcgsim::ReturnCodeValues());
  for (UINTN number = 0; number < TCG_RETURN_CODE_COUNT; ++number)
    EXPECT_NE(std::find(listed.begin(), listed.end(), TcgReturnCodeTable[number]), listed.end()) << number;
}

// The set-up scripts: the main job's packages without the real firmware's,
// and a build that fails shows why.
TEST_F(TcgSim, TheScriptsInstallWhatTheirJobNeedsAndShowTheBuild) {
  // Nothing installed, and not root: the script prints the packages it would install.
  fs::create_directory(dir_ / "bin");
  File("bin/dpkg-query", "#!/bin/sh\nexit 1\n");
  File("bin/id", "#!/bin/sh\necho 1000\n");
  fs::permissions(dir_ / "bin/dpkg-query", fs::perms::owner_all);
  fs::permissions(dir_ / "bin/id", fs::perms::owner_all);
  const std::string deps = "PATH=" + (dir_ / "bin").string() + ":$PATH " + SOURCE_DIR + "/scripts/deps.sh";
  const Outcome main_job = Shell(deps);
  EXPECT_EQ(main_job.status, 1);
  for (const char *package : {"libtpms-dev", "libcli11-dev", "tpm2-tools", "dpkg-dev"})
    EXPECT_NE(main_job.err.find(std::string(" ") + package), std::string::npos) << package;
  for (const char *package : {"qemu-system-x86", "ovmf", "nasm", "acpica-tools", "uuid-dev", "python3-distutils"})
    EXPECT_EQ(main_job.err.find(std::string(" ") + package), std::string::npos) << package;
  const Outcome vm = Shell(deps + " vm");
  for (const char *package : {"qemu-system-x86", "ovmf", "nasm", "acpica-tools", "uuid-dev", "python3-distutils"})
    EXPECT_NE(vm.err.find(std::string(" ") + package), std::string::npos) << package;
  EXPECT_EQ(Shell(deps + " everything").status, 2);

  const Outcome failed = ProjectScript("build_tcg_sim.sh no-such-target");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("no-such-target"), std::string::npos) << "the build's own message: " << failed.err;
  EXPECT_NE(failed.err.find("the build failed (above)"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "");
}

}  // namespace
