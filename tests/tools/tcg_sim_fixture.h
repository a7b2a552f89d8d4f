// The built tcg-sim, run as a user runs it in a folder of its own, and the
// helpers its tests share.
#pragma once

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
#include <vector>

namespace tcg_sim_test {

namespace fs = std::filesystem;
using nlohmann::json;

struct Outcome {
  int status = -1;
  std::string out, err;
};

inline std::string Slurp(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The step records of `run --json`; the summary must be the last line.
inline std::vector<json> Steps(const std::string &out) {
  std::istringstream lines(out);
  std::vector<json> records;
  for (std::string text; std::getline(lines, text);) records.push_back(json::parse(text));
  EXPECT_FALSE(records.empty());
  if (records.empty()) return records;
  EXPECT_EQ(records.back()["record"], "summary") << records.back().dump();
  records.pop_back();
  for (const json &r : records) EXPECT_EQ(r["record"], "step");
  return records;
}

// {"0": "hex", ...} of a list of {"pcr", "value"}.
inline std::map<std::string, std::string> PcrMap(const json &pcrs) {
  std::map<std::string, std::string> out;
  for (const json &p : pcrs) out[std::to_string(p["pcr"].get<unsigned>())] = p["value"];
  return out;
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
  // A project script that builds build/default (run.sh, install.sh,
  // build_tcg_sim.sh), one at a time whatever runs beside it: two builds in
  // one folder at once would corrupt it.
  Outcome ProjectScript(const std::string &script_and_arguments) {
    return Shell("flock " + std::string(SOURCE_DIR) + "/build/.default-build.lock " + std::string(SOURCE_DIR) +
                 "/scripts/" + script_and_arguments);
  }
  fs::path File(const std::string &name, const std::string &content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return dir_ / name;
  }

  // What Debian's tpm2_eventlog, an outside reader of both formats, replays: bank -> PCR -> value.
  std::map<std::string, std::map<std::string, std::string>> OutsideReplay(const std::string &log) {
    const Outcome outside = Shell("tpm2_eventlog " + log);
    EXPECT_EQ(outside.status, 0) << "tpm2_eventlog (tpm2-tools, installed by scripts/deps.sh): " << outside.err;
    std::map<std::string, std::map<std::string, std::string>> banks;
    const size_t pcrs = outside.out.find("\npcrs:");
    if (pcrs == std::string::npos) return banks;
    std::istringstream lines(outside.out.substr(pcrs + 6));
    const std::regex bank(R"(^\s*(sha\w*):\s*$)"), value(R"(^\s*(\d+)\s*:\s*0x([0-9a-fA-F]+)\s*$)");
    std::string current;
    for (std::string text; std::getline(lines, text);) {
      std::smatch m;
      if (std::regex_match(text, m, bank)) current = m[1];
      if (std::regex_match(text, m, value)) {
        std::string hex = m[2];
        for (char &c : hex) c = static_cast<char>(std::tolower(c));
        banks[current][m[1]] = hex;
      }
    }
    return banks;
  }

  fs::path dir_;
};

}  // namespace tcg_sim_test
