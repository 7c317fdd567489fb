#pragma once
// Process metrics in the Prometheus text exposition format (version 0.0.4): counters and
// histograms that code updates, and values that are read only when the metrics are rendered,
// each from one registered callback (a gauge such as a queue's depth is one Register call).
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Orders series keys and finds one by the label values as given, without copying them.
struct SeriesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Updates come from every I/O thread at the request rate: each family keeps its series in a
// few shards, each thread updating one of its own, so that threads seldom wait for each other;
// rendering adds the shards up.
inline constexpr std::size_t kShards = 16;
// The shard the calling thread updates.
std::size_t ShardOfThisThread();

template <class Value>
struct alignas(64) SeriesShard {
  mutable std::mutex mu;
  std::map<std::vector<std::string>, Value, SeriesLess> series;
};

// A family of counters told apart by label values, given in the order of the label names.
class Counter {
 public:
  Counter(std::string name, std::string help, std::vector<std::string> labels);
  // values: in the order of the label names. Neither form allocates for a series already seen.
  void Add(std::initializer_list<std::string_view> values, double n = 1) {
    Add(std::span<const std::string_view>(values.begin(), values.size()), n);
  }
  void Add(std::span<const std::string_view> values, double n = 1);
  void Render(std::string& out) const;

 private:
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::array<SeriesShard<double>, kShards> shards_;
};

// A family of histograms with fixed upper bounds (the +Inf bucket is implied).
class Histogram {
 public:
  Histogram(std::string name, std::string help, std::vector<std::string> labels,
            std::vector<double> bounds);
  void Observe(std::initializer_list<std::string_view> values, double v) {
    Observe(std::span<const std::string_view>(values.begin(), values.size()), v);
  }
  void Observe(std::span<const std::string_view> values, double v);
  void Render(std::string& out) const;

 private:
  struct Series {
    std::vector<uint64_t> buckets;  // per bound, not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  std::string name_, help_;
  std::vector<std::string> labels_;
  std::vector<double> bounds_;
  std::array<SeriesShard<Series>, kShards> shards_;
};

// One value read at render time; labels and their values fixed at registration.
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

class Registry {
 public:
  // Families live as long as the registry; the references stay valid.
  Counter& NewCounter(std::string name, std::string help, std::vector<std::string> labels = {});
  Histogram& NewHistogram(std::string name, std::string help, std::vector<std::string> labels,
                          std::vector<double> bounds);
  // A gauge (or, with type "counter", a running total kept elsewhere) whose value is read by
  // fn whenever the metrics are rendered. Several calls with one name add labelled series to
  // one family; fn must be cheap and safe to call from any thread.
  void Register(std::string name, std::string help, std::function<double()> fn,
                std::vector<std::pair<std::string, std::string>> labels = {},
                std::string type = "gauge");

  // Every family, in registration order.
  std::string Render() const;

 private:
  struct Callback {
    std::vector<std::pair<std::string, std::string>> labels;
    std::function<double()> fn;
  };
  struct Family {
    std::string name, help, type;
    std::vector<Callback> callbacks;
  };
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Counter>> counters_;
  std::vector<std::unique_ptr<Histogram>> histograms_;
  std::vector<std::unique_ptr<Family>> families_;
  // Render order across the three kinds: {kind, index}.
  std::vector<std::pair<int, size_t>> order_;
};

// The process-wide registry.
Registry& Default();

// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabel(std::string_view v);
// A sample value: integers without a fraction, +Inf/-Inf/NaN by name.
std::string FormatValue(double v);

}  // namespace metrics
