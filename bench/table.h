// The one table the benchmarks end with: each figure beside its limit or
// anchor and the ratio of the two. Rows are declared next to the benchmarks
// they read, by item; the table is printed once every benchmark has run.
//
//   const bool kRows = bench::AddRows({
//       {2, "StatusCheck, empty log", bench::TimeOf("BM_StatusCheck/0"), "µs", "SMM budget",
//        bench::Fixed(bench::kSmmBudgetMicroseconds)},
//   });
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// What one benchmark measured in each repetition: host time per iteration and its counters.
struct Figure {
  std::vector<double> microseconds;
  std::map<std::string, std::vector<double>> counters;
  std::string error;
};

class Results {
 public:
  std::map<std::string, Figure> runs;
  // Figures measured outside the benchmarks, given on the command line as
  // --figure=NAME=VALUE (the test suite's wall time, the image's sections, a
  // run of this program under another setting); NAME.spread, when given, is
  // that figure's spread.
  std::map<std::string, double> external;
};

// A figure: the median of its repetitions, and their spread, (largest -
// smallest) / median; a figure formed of others has the largest of theirs.
struct Measured {
  double value = 0;
  double spread = 0;
};

using Value = std::function<std::optional<Measured>(const Results &)>;

struct Row {
  int item;
  std::string figure;
  Value value;
  std::string unit;
  // What the figure is held against; with no anchor value only the name is shown.
  std::string anchor_name;
  Value anchor;
};

// Always true, for registration at load.
bool AddRows(std::vector<Row> rows);

// Host microseconds per iteration of a run.
Value TimeOf(std::string run);
// A counter of a run, as Google Benchmark finished it.
Value CounterOf(std::string run, std::string counter);
Value External(std::string name);
Value Fixed(double value);
// value × factor; absent when value is.
Value Scaled(Value value, double factor);
// 1e6 / microseconds: calls per second.
Value PerSecond(Value microseconds);
// (a - b) / divisor.
Value Growth(Value a, Value b, double divisor);
// a / b.
Value Quotient(Value a, Value b);
// a × b.
Value Product(Value a, Value b);
// value, when `present` is measured too.
Value Gated(Value present, Value value);
// bytes / microseconds, in GB/s.
Value Throughput(double bytes, Value microseconds);

}  // namespace bench
