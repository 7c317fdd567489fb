/*
 * Keeps counters, histograms and callback-fed values and renders them in the Prometheus text
 * format. An update locks only the calling thread's shard, so threads on different shards do not
 * wait for each other; Render pays for that by adding the shards up by label values. The registry
 * notes metrics in order_ as they are registered and renders them in that order, holding its own
 * lock throughout and taking shard locks inside it.
 */
#include "lib/metrics/metrics.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

namespace metrics {

namespace {

// Beyond this many label combinations a family takes no new ones: label values come from
// bounded sets (routes, statuses), and this keeps a mistake from growing memory without end.
constexpr size_t kMaxSeries = 2000;

void Head(std::string& out, const std::string& name, const std::string& help,
          std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ");
  out += type;
  out += "\n";
}

// Names and values pair up by position; a surplus on either side is left out. The extra pair comes
// last and carries the histogram's le: route /a with le 0.5 gives {route="/a",le="0.5"}.
void LabelSet(std::string& out, const std::vector<std::string>& names,
              const std::vector<std::string>& values, std::string_view extra_name = {},
              std::string_view extra_value = {}) {
  if (names.empty() && extra_name.empty()) return;
  out += '{';
  bool first = true;
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (!first) out += ',';
    first = false;
    out.append(names[i]).append("=\"").append(EscapeLabel(values[i])).append("\"");
  }
  if (!extra_name.empty()) {
    if (!first) out += ',';
    out.append(extra_name).append("=\"").append(EscapeLabel(extra_value)).append("\"");
  }
  out += '}';
}

// The series for values, made by make() when new; null once the shard holds kMaxSeries. The
// key is copied only when a series is added, not on every update.
template <class Map, class Make>
typename Map::mapped_type* FindSeries(Map& series, std::span<const std::string_view> values,
                                      Make make) {
  auto it = series.find(values);
  if (it == series.end()) {
    // A full shard still updates the series it has; only a new combination is refused. The
    // returned pointer is for use under the shard's lock, which the caller holds.
    if (series.size() >= kMaxSeries) return nullptr;
    it = series.emplace(std::vector<std::string>(values.begin(), values.end()), make()).first;
  }
  return &it->second;
}

// Every shard's series added up by labels with combine(sum, one), at most kMaxSeries of them.
template <class Value, class Combine>
std::map<std::vector<std::string>, Value, SeriesLess> MergeShards(
    const std::array<SeriesShard<Value>, kShards>& shards, Combine combine) {
  std::map<std::vector<std::string>, Value, SeriesLess> merged;
  for (const auto& shard : shards) {
    // One shard is locked at a time, so updates go on in the others and the result is not a
    // snapshot of a single instant.
    std::lock_guard lk(shard.mu);
    for (const auto& [values, one] : shard.series) {
      auto it = merged.find(values);
      // The first shard to hold a combination supplies the starting value; combine runs from the
      // second on. At the cap, combinations already merged still add up.
      if (it != merged.end()) {
        combine(it->second, one);
      } else if (merged.size() < kMaxSeries) {
        merged.emplace(values, one);
      }
    }
  }
  return merged;
}

}  // namespace

// Threads get shards in turn at their first call and keep them for life: the first thread and the
// one kShards later share a shard. Only distinct numbers matter, so relaxed order is enough.
std::size_t ShardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

std::string EscapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Whole numbers below 1e15 print in full, as 1234567890, where %.9g would give 1.23456789e+09.
  // Others keep nine significant digits: 1234567.891 becomes 1234567.89.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.9g", v);
  }
  return buf;
}

Counter::Counter(std::string name, std::string help, std::vector<std::string> labels)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {}

void Counter::Add(std::span<const std::string_view> values, double n) {
  auto& shard = shards_[ShardOfThisThread()];
  std::lock_guard lk(shard.mu);
  if (double* v = FindSeries(shard.series, values, [] { return 0.0; })) *v += n;
}

void Counter::Render(std::string& out) const {
  Head(out, name_, help_, "counter");
  const auto series = MergeShards(shards_, [](double& sum, double one) { sum += one; });
  // A counter without labels shows 0 before its first Add; with labels no combination is known
  // yet, so only the head appears.
  if (series.empty() && labels_.empty()) out.append(name_).append(" 0\n");
  for (const auto& [values, v] : series) {
    out += name_;
    LabelSet(out, labels_, values);
    out.append(" ").append(FormatValue(v)).append("\n");
  }
}

// bounds must ascend: Observe stops at the first bound that fits, and Render sums the buckets in
// this order.
Histogram::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                     std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(labels)),
      bounds_(std::move(bounds)) {}

void Histogram::Observe(std::span<const std::string_view> values, double v) {
  auto& shard = shards_[ShardOfThisThread()];
  std::lock_guard lk(shard.mu);
  Series* found = FindSeries(shard.series, values, [&] {
    Series s;
    s.buckets.assign(bounds_.size(), 0);
    return s;
  });
  if (!found) return;
  Series& s = *found;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // A value counts in one bucket at most, the bound itself included: with bounds 0.1, 0.5 and 1,
    // 0.5 goes to the second and 3 to none, showing only in count and sum.
    if (v <= bounds_[i]) {
      ++s.buckets[i];
      break;
    }
  }
  ++s.count;
  s.sum += v;
}

void Histogram::Render(std::string& out) const {
  Head(out, name_, help_, "histogram");
  const auto series = MergeShards(shards_, [](Series& sum, const Series& one) {
    for (size_t i = 0; i < sum.buckets.size() && i < one.buckets.size(); ++i)
      sum.buckets[i] += one.buckets[i];
    sum.count += one.count;
    sum.sum += one.sum;
  });
  for (const auto& [values, s] : series) {
    // Buckets are stored apart but shown as running totals: 2, 3, 0 with count 6 come out as 2, 5,
    // 5 and +Inf 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
      cumulative += s.buckets[i];
      out.append(name_).append("_bucket");
      LabelSet(out, labels_, values, "le", FormatValue(bounds_[i]));
      out.append(" ").append(std::to_string(cumulative)).append("\n");
    }
    out.append(name_).append("_bucket");
    LabelSet(out, labels_, values, "le", "+Inf");
    out.append(" ").append(std::to_string(s.count)).append("\n");
    out.append(name_).append("_sum");
    LabelSet(out, labels_, values);
    out.append(" ").append(FormatValue(s.sum)).append("\n");
    out.append(name_).append("_count");
    LabelSet(out, labels_, values);
    out.append(" ").append(std::to_string(s.count)).append("\n");
  }
}

Counter& Registry::NewCounter(std::string name, std::string help, std::vector<std::string> labels) {
  std::lock_guard lk(mu_);
  // Held by pointer, so the returned reference stays good when the vector grows.
  counters_.push_back(
      std::make_unique<Counter>(std::move(name), std::move(help), std::move(labels)));
  // The first number tells Render which vector the index belongs to: 0 counters, 1 histograms, 2
  // callback families.
  order_.emplace_back(0, counters_.size() - 1);
  return *counters_.back();
}

Histogram& Registry::NewHistogram(std::string name, std::string help,
                                  std::vector<std::string> labels, std::vector<double> bounds) {
  std::lock_guard lk(mu_);
  histograms_.push_back(std::make_unique<Histogram>(std::move(name), std::move(help),
                                                    std::move(labels), std::move(bounds)));
  order_.emplace_back(1, histograms_.size() - 1);
  return *histograms_.back();
}

void Registry::Register(std::string name, std::string help, std::function<double()> fn,
                        std::vector<std::pair<std::string, std::string>> labels, std::string type) {
  std::lock_guard lk(mu_);
  for (auto& f : families_) {
    // A known name joins its family, so the head is written once; the help and type of the later
    // call are ignored.
    if (f->name == name) {
      f->callbacks.push_back(Callback{std::move(labels), std::move(fn)});
      return;
    }
  }
  auto f = std::make_unique<Family>();
  f->name = std::move(name);
  f->help = std::move(help);
  f->type = std::move(type);
  f->callbacks.push_back(Callback{std::move(labels), std::move(fn)});
  families_.push_back(std::move(f));
  order_.emplace_back(2, families_.size() - 1);
}

std::string Registry::Render() const {
  std::string out;
  std::lock_guard lk(mu_);
  for (const auto& [kind, i] : order_) {
    if (kind == 0) {
      counters_[i]->Render(out);
    } else if (kind == 1) {
      histograms_[i]->Render(out);
    } else {
      const Family& f = *families_[i];
      Head(out, f.name, f.help, f.type);
      for (const auto& c : f.callbacks) {
        std::vector<std::string> names, values;
        for (const auto& [k, v] : c.labels) {
          names.push_back(k);
          values.push_back(v);
        }
        out += f.name;
        LabelSet(out, names, values);
        // fn runs at each render with mu_ held, so a slow callback holds up registration and other
        // renders.
        out.append(" ").append(FormatValue(c.fn())).append("\n");
      }
    }
  }
  return out;
}

Registry& Default() {
  static Registry r;
  return r;
}

}  // namespace metrics
