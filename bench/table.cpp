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

// A function-local static is built on first use, so rows registered by namespace-scope
// initialisers in other source files find a constructed vector whatever the order of
// initialisation.
std::vector<Row> &AllRows() {
  static std::vector<Row> rows;
  return rows;
}

const char *const kItemTitles[] = {
    "",
    "SHA-1: the firmware image's own beside the host's libcrypto, and HashAll through the SMI path",
    "The fixed cost of an SMI: host time per call against the SMM budget",
    "HashLogExtendEvent end to end with libtpms",
    "The simulator's own speed",
    "SMRAM use and the firmware image",
    "TPM 1.2 commands from one TCP client: tcg-sim serve beside swtpm's TCP server, and the SMI path alone",
    "tcg-sim log of a 16 MiB event log (508,000 records) beside tpm2_eventlog",
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps a reference, so the Results must outlive the reporter; main declares it first.
  explicit CollectingReporter(Results &results) : results_(results) {}

  bool ReportContext(const Context &context) override {
    cpus_ = context.cpu_info.num_cpus;
    mhz_ = context.cpu_info.cycles_per_second / 1e6;
    return ConsoleReporter::ReportContext(context);
  }

  // Repetitions of a benchmark share one name, so their values gather in one Figure, from which
  // the median is taken later. Google Benchmark's own mean, median and deviation runs are skipped,
  // or they would count as further repetitions.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      Figure &figure = results_.runs[run.benchmark_name()];
      // One failed repetition is enough to mark the figure: TimeOf and CounterOf then treat the
      // whole run as not measured, even if other repetitions delivered times.
      if (run.error_occurred) {
        figure.error = run.error_message;
        continue;
      }
      // The adjusted time is per iteration in the run's own unit; dividing by the unit's
      // multiplier gives seconds. A run of 2.5 ms becomes 2.5 / 1000 * 1e6 = 2500 microseconds, so
      // figures compare whatever unit they were declared with.
      figure.microseconds.push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6);
      for (const auto &[name, counter] : run.counters) figure.counters[name].push_back(counter.value);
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
  // Whole numbers get no decimals and others about three digits: 123.4 gives 123, 12.34 gives
  // 12.3, 0.5 gives 0.50, 0.00123 gives 0.0012. The magnitude is tested first so that a large
  // value skips the cast, which could overflow.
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
    // The + 2 steps over the colon and the blank after it. Where the file cannot be read, the loop
    // ends at once and the fallback is returned.
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown processor";
}

constexpr double kSpreadMarked = 0.10;

// Rows whose figure was not measured are left out: a filtered run shows the
// rows it ran, and a run that failed is listed by name below the table.
void PrintTable(const Results &results, const CollectingReporter &reporter) {
  std::printf("\nHost: %s, %d logical CPUs at %.0f MHz; build: -O2 -DNDEBUG, compiler %s\n", CpuModel().c_str(),
              reporter.cpus(), reporter.mhz(), __VERSION__);
  std::printf("Each figure is the median of its repetitions; spread: (largest - smallest) / median, ! above %.0f%%\n",
              kSpreadMarked * 100);
  std::printf("%-58s %14s  %-30s %8s %6s\n", "figure", "value", "limit or anchor", "ratio", "spread");
  std::vector<Row> rows = AllRows();
  // Sorting by item brings together rows registered from different files; stability keeps the
  // order of declaration within an item, which the indented part rows need to stay below their
  // total.
  std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.item < b.item; });
  int item = 0;
  for (const Row &row : rows) {
    const std::optional<Measured> value = row.value(results);
    // Skipped before the heading is considered, so an item without a measured row prints no
    // heading either.
    if (!value) continue;
    // A row may carry a null anchor, and calling an empty std::function throws, hence the test
    // first.
    const std::optional<Measured> anchor = row.anchor ? row.anchor(results) : std::nullopt;
    if (row.item != item) {
      item = row.item;
      std::printf("%d. %s\n", item, kItemTitles[item]);
    }
    const std::string shown = Number(value->value) + " " + row.unit;
    std::string against = row.anchor_name;
    if (anchor) against += " " + Number(anchor->value) + " " + row.unit;
    // A missing or zero anchor shows a dash. A call of 30 us against a budget of 150 us shows
    // 0.20.
    const std::string ratio = anchor && anchor->value != 0 ? Number(value->value / anchor->value) : "-";
    // The ratio is as noisy as the noisier of its two sides, so the larger spread is the one shown
    // and marked.
    const double spread = std::max(value->spread, anchor ? anchor->spread : 0.0);
    char spread_text[16];
    std::snprintf(spread_text, sizeof(spread_text), "%.0f%%", spread * 100);
    std::printf("   %-55s %14s  %-30s %8s %6s%s\n", row.figure.c_str(), shown.c_str(), against.c_str(), ratio.c_str(),
                spread_text, spread > kSpreadMarked ? " !" : "");
  }
  bool failed = false;
  for (const auto &[name, figure] : results.runs) {
    if (figure.error.empty()) continue;
    if (!failed) std::printf("Not measured:\n");
    failed = true;
    std::printf("   %s: %s\n", name.c_str(), figure.error.c_str());
  }
}

// Takes its own copy because it sorts. Times 10, 12, 11, 10, 13 sort to 10, 10, 11, 12, 13: median
// 11, spread (13 - 10) / 11, about 0.27. An even count averages the two middle values, and a zero
// median gives spread 0 instead of a division by zero.
std::optional<Measured> MedianAndSpread(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return Measured{median, median != 0 ? (values.back() - values.front()) / median : 0};
}

// --figures-out=FILE: every run's median time and spread as NAME=VALUE lines,
// which another run takes as --figure arguments.
void WriteFigures(const Results &results, const std::string &path) {
  std::ofstream out(path);
  for (const auto &[name, figure] : results.runs) {
    const std::optional<Measured> time = MedianAndSpread(figure.microseconds);
    if (!figure.error.empty() || !time) continue;
    // The .spread suffix is the one External looks up when the figure is read back.
    out << name << "=" << time->value << "\n" << name << ".spread=" << time->spread << "\n";
  }
}

// --figure=NAME=VALUE and --figures-out=FILE arguments, taken out of argv.
void TakeOwnArguments(int &argc, char **argv, Results &results, std::string &figures_out) {
  constexpr const char *kPrefix = "--figure=";
  constexpr const char *kOut = "--figures-out=";
  // Arguments that stay are moved down in place behind the program name, in their order.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const char *argument = argv[i];
    if (std::strncmp(argument, kOut, std::strlen(kOut)) == 0) {
      figures_out = argument + std::strlen(kOut);
      continue;
    }
    const char *equals = std::strncmp(argument, kPrefix, std::strlen(kPrefix)) == 0
                             ? std::strchr(argument + std::strlen(kPrefix), '=')
                             : nullptr;
    // An argument with the prefix but no second equals sign stays in argv too, where main's check
    // for unrecognized arguments ends the program.
    if (equals == nullptr) {
      argv[kept++] = argv[i];
      continue;
    }
    // The name ends at the first equals sign after the prefix, so it cannot contain one itself:
    // --figure=image.text=4096 gives image.text and 4096. A name given twice keeps the last value.
    const std::string name(argument + std::strlen(kPrefix), equals);
    results.external[name] = std::strtod(equals + 1, nullptr);
  }
  argc = kept;
}

// The image's size and its sections' (--figure=image=N, --figure=image.SECTION=N).
void AddImageRows(const Results &results) {
  // The section rows are held against the whole image, so without its size none are added.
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
  // The closure owns the run's name and looks it up when the table is printed; rows can therefore
  // be declared at load, before any result exists.
  return [run = std::move(run)](const Results &results) -> std::optional<Measured> {
    auto it = results.runs.find(run);
    if (it == results.runs.end() || !it->second.error.empty()) return std::nullopt;
    return MedianAndSpread(it->second.microseconds);
  };
}

Value CounterOf(std::string run, std::string counter) {
  return [run = std::move(run), counter = std::move(counter)](const Results &results) -> std::optional<Measured> {
    auto it = results.runs.find(run);
    if (it == results.runs.end() || !it->second.error.empty()) return std::nullopt;
    auto found = it->second.counters.find(counter);
    if (found == it->second.counters.end()) return std::nullopt;
    return MedianAndSpread(found->second);
  };
}

Value External(std::string name) {
  return [name = std::move(name)](const Results &results) -> std::optional<Measured> {
    auto it = results.external.find(name);
    if (it == results.external.end()) return std::nullopt;
    // A figure given without a spread counts as exact.
    auto spread = results.external.find(name + ".spread");
    return Measured{it->second, spread != results.external.end() ? spread->second : 0};
  };
}

Value Fixed(double value) {
  // Present in every run and without spread, so combining with it neither hides a row nor widens
  // its spread.
  return [value](const Results &) -> std::optional<Measured> { return Measured{value, 0}; };
}

namespace {

// f(a, b) with the larger spread; absent when either is.
Value Combined(Value a, Value b, std::function<std::optional<double>(double, double)> f) {
  return [a = std::move(a), b = std::move(b), f = std::move(f)](const Results &results) -> std::optional<Measured> {
    const std::optional<Measured> va = a(results);
    const std::optional<Measured> vb = b(results);
    if (!va || !vb) return std::nullopt;
    const std::optional<double> value = f(va->value, vb->value);
    if (!value) return std::nullopt;
    // Spreads are relative, so scaling by a constant leaves them as they are. For a difference,
    // too, this is the larger spread of the inputs, not one worked out for the result.
    return Measured{*value, std::max(va->spread, vb->spread)};
  };
}

}  // namespace

Value Scaled(Value value, double factor) {
  return Combined(std::move(value), Fixed(factor), [](double v, double f) -> std::optional<double> { return v * f; });
}

// 250 us per call gives 4000 calls per second; a time of zero gives no figure, through Quotient.
Value PerSecond(Value microseconds) { return Quotient(Fixed(1e6), std::move(microseconds)); }

Value Growth(Value a, Value b, double divisor) {
  return Combined(std::move(a), std::move(b),
                  [divisor](double va, double vb) -> std::optional<double> { return (va - vb) / divisor; });
}

Value Quotient(Value a, Value b) {
  return Combined(std::move(a), std::move(b), [](double va, double vb) -> std::optional<double> {
    if (vb == 0) return std::nullopt;
    return va / vb;
  });
}

Value Product(Value a, Value b) {
  return Combined(std::move(a), std::move(b), [](double va, double vb) -> std::optional<double> { return va * vb; });
}

Value Gated(Value present, Value value) {
  // The value of present is dropped, but its spread still counts in the result.
  return Combined(std::move(present), std::move(value), [](double, double v) -> std::optional<double> { return v; });
}

Value Throughput(double bytes, Value microseconds) {
  // Bytes per microsecond are MB/s, and 1e-3 makes them GB/s: 1,000,000 bytes in 500 us are 2000
  // MB/s, or 2 GB/s.
  return Scaled(Quotient(Fixed(bytes), std::move(microseconds)), 1e-3);
}

}  // namespace bench

// Every figure is the median of several runs unless the command line says
// otherwise; each run is kept short, so the whole program stays within minutes.
int main(int argc, char **argv) {
  bench::Results results;
  std::string figures_out;
  // Has to come before benchmark::Initialize and the check for unrecognized arguments, which would
  // refuse these flags, and before AddImageRows, which reads the external figures.
  bench::TakeOwnArguments(argc, argv, results, figures_out);
  bench::AddImageRows(results);
  std::vector<char *> arguments(argv, argv + argc);
  // Repetitions in random order, so that a slow spell of the shared machine
  // spreads over the figures instead of landing on one.
  std::string repetitions = "--benchmark_repetitions=5", min_time = "--benchmark_min_time=0.1",
              interleaving = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char *flag) {
    return std::any_of(arguments.begin(), arguments.end(),
                       [flag](const char *a) { return std::strncmp(a, flag, std::strlen(flag)) == 0; });
  };
  // A default goes in just behind the program name, and only when the command line does not set
  // that flag itself.
  if (!given("--benchmark_repetitions")) arguments.insert(arguments.begin() + 1, repetitions.data());
  if (!given("--benchmark_min_time")) arguments.insert(arguments.begin() + 1, min_time.data());
  if (!given("--benchmark_enable_random_interleaving")) arguments.insert(arguments.begin() + 1, interleaving.data());
  // Counted before the closing null pointer is added, as argv[argc] is by convention null and not
  // an argument.
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  bench::CollectingReporter reporter(results);
  // Both streams go to standard error, which leaves standard output to the table alone.
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With --figures-out the figures go to the file instead of the table, not in addition to it.
  if (!figures_out.empty()) {
    bench::WriteFigures(results, figures_out);
  } else {
    bench::PrintTable(results, reporter);
  }
  benchmark::Shutdown();
  return 0;
}
