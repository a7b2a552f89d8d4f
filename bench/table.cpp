// The benchmark program's main: Google Benchmark's own report goes to
// standard error, the table of figures and limits to standard output.
#include "bench/table.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <utility>

namespace bench {

namespace {

std::vector<Row> &AllRows() {
  static std::vector<Row> rows;
  return rows;
}

const char *const kItemTitles[] = {
    "",
    "HashAll through the SMI path, beside OpenSSL's SHA-1 of the same buffer",
    "The fixed cost of an SMI: host time per call against the SMM budget",
    "HashLogExtendEvent end to end with libtpms",
    "The simulator's own speed",
    "SMRAM use and the firmware image",
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Results &results) : results_(results) {}

  bool ReportContext(const Context &context) override {
    cpus_ = context.cpu_info.num_cpus;
    mhz_ = context.cpu_info.cycles_per_second / 1e6;
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Figure figure;
      if (run.error_occurred) {
        figure.error = run.error_message;
      } else {
        figure.microseconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
        for (const auto &[name, counter] : run.counters) figure.counters[name] = counter.value;
      }
      results_.runs[run.benchmark_name()] = std::move(figure);
    }
  }

  int cpus() const { return cpus_; }
  double mhz() const { return mhz_; }

 private:
  Results &results_;
  int cpus_ = 0;
  double mhz_ = 0;
};

std::string Number(double value) {
  char text[32];
  const double magnitude = value < 0 ? -value : value;
  if (magnitude >= 100 || value == static_cast<double>(static_cast<long long>(value))) {
    std::snprintf(text, sizeof(text), "%.0f", value);
  } else if (magnitude >= 10) {
    std::snprintf(text, sizeof(text), "%.1f", value);
  } else if (magnitude >= 0.01) {
    std::snprintf(text, sizeof(text), "%.2f", value);
  } else {
    std::snprintf(text, sizeof(text), "%.2g", value);
  }
  return text;
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown processor";
}

void PrintTable(const Results &results, const CollectingReporter &reporter) {
  std::printf("\nHost: %s, %d logical CPUs at %.0f MHz; build: -O2 -DNDEBUG, compiler %s\n", CpuModel().c_str(),
              reporter.cpus(), reporter.mhz(), __VERSION__);
  std::printf("%-58s %14s  %-30s %8s\n", "figure", "value", "limit or anchor", "ratio");
  std::vector<Row> rows = AllRows();
  std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.item < b.item; });
  int item = 0;
  for (const Row &row : rows) {
    if (row.item != item) {
      item = row.item;
      std::printf("%d. %s\n", item, kItemTitles[item]);
    }
    const std::optional<double> value = row.value(results);
    const std::optional<double> anchor = row.anchor ? row.anchor(results) : std::nullopt;
    std::string shown = value ? Number(*value) + " " + row.unit : "not measured";
    std::string against = row.anchor_name;
    if (anchor) against += " " + Number(*anchor) + " " + row.unit;
    const std::string ratio = value && anchor && *anchor != 0 ? Number(*value / *anchor) : "-";
    std::printf("   %-55s %14s  %-30s %8s\n", row.figure.c_str(), shown.c_str(), against.c_str(), ratio.c_str());
  }
  bool failed = false;
  for (const auto &[name, figure] : results.runs) {
    if (figure.error.empty()) continue;
    if (!failed) std::printf("Not measured:\n");
    failed = true;
    std::printf("   %s: %s\n", name.c_str(), figure.error.c_str());
  }
}

// --figure=NAME=VALUE arguments, taken out of argv.
void TakeExternalFigures(int &argc, char **argv, Results &results) {
  constexpr const char *kPrefix = "--figure=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    const char *equals = std::strncmp(argument, kPrefix, std::strlen(kPrefix)) == 0
                             ? std::strchr(argument + std::strlen(kPrefix), '=')
                             : nullptr;
    if (equals == nullptr) {
      argv[kept++] = argv[i];
      continue;
    }
    const std::string name(argument + std::strlen(kPrefix), equals);
    results.external[name] = std::strtod(equals + 1, nullptr);
  }
  argc = kept;
}

// The image's size and its sections' (--figure=image=N, --figure=image.SECTION=N).
void AddImageRows(const Results &results) {
  if (results.external.count("image") == 0) return;
  AddRows({{5, "firmware image file", External("image"), "B", "", nullptr}});
  for (const auto &[name, size] : results.external) {
    if (name.rfind("image.", 0) != 0) continue;
    AddRows(
        {{5, "  section " + name.substr(std::strlen("image.")), External(name), "B", "image file", External("image")}});
  }
}

}  // namespace

bool AddRows(std::vector<Row> rows) {
  for (Row &row : rows) AllRows().push_back(std::move(row));
  return true;
}

Value TimeOf(std::string run) {
  return [run = std::move(run)](const Results &results) -> std::optional<double> {
    auto it = results.runs.find(run);
    if (it == results.runs.end() || !it->second.error.empty()) return std::nullopt;
    return it->second.microseconds;
  };
}

Value CounterOf(std::string run, std::string counter) {
  return [run = std::move(run), counter = std::move(counter)](const Results &results) -> std::optional<double> {
    auto it = results.runs.find(run);
    if (it == results.runs.end() || !it->second.error.empty()) return std::nullopt;
    auto found = it->second.counters.find(counter);
    if (found == it->second.counters.end()) return std::nullopt;
    return found->second;
  };
}

Value External(std::string name) {
  return [name = std::move(name)](const Results &results) -> std::optional<double> {
    auto it = results.external.find(name);
    if (it == results.external.end()) return std::nullopt;
    return it->second;
  };
}

Value Fixed(double value) {
  return [value](const Results &) -> std::optional<double> { return value; };
}

Value Scaled(Value value, double factor) {
  return [value = std::move(value), factor](const Results &results) -> std::optional<double> {
    const std::optional<double> v = value(results);
    if (!v) return std::nullopt;
    return *v * factor;
  };
}

Value PerSecond(Value microseconds) { return Quotient(Fixed(1e6), std::move(microseconds)); }

Value Growth(Value a, Value b, double divisor) {
  return [a = std::move(a), b = std::move(b), divisor](const Results &results) -> std::optional<double> {
    const std::optional<double> va = a(results);
    const std::optional<double> vb = b(results);
    if (!va || !vb) return std::nullopt;
    return (*va - *vb) / divisor;
  };
}

Value Quotient(Value a, Value b) {
  return [a = std::move(a), b = std::move(b)](const Results &results) -> std::optional<double> {
    const std::optional<double> va = a(results);
    const std::optional<double> vb = b(results);
    if (!va || !vb || *vb == 0) return std::nullopt;
    return *va / *vb;
  };
}

}  // namespace bench

int main(int argc, char **argv) {
  bench::Results results;
  bench::TakeExternalFigures(argc, argv, results);
  bench::AddImageRows(results);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::CollectingReporter reporter(results);
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bench::PrintTable(results, reporter);
  benchmark::Shutdown();
  return 0;
}
