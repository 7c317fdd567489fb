// The Prometheus text the registry renders: what a scraper parses.
#include "lib/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

TEST(Registry, RendersCountersHistogramsAndCallbacksInTextFormat) {
  metrics::Registry r;
  // The returned reference is used after more families are registered, so it has to stay valid
  // while the registry grows.
  auto& requests = r.NewCounter("req_total", "Requests.", {"route", "status"});
  auto& latency = r.NewHistogram("lat_seconds", "Latency.", {"route"}, {0.1, 1});
  int depth = 3;
  // The callback holds depth by reference, so depth must outlive every Render call that may invoke
  // it.
  r.Register("queue_depth", "Depth.", [&depth] { return depth; }, {{"queue", "mail"}});
  // A second registration under the same name joins the existing family. Its empty help adds no
  // header, and its label value keeps its sample apart from the mail one.
  r.Register("queue_depth", "", [] { return 0.5; }, {{"queue", "hash"}});
  r.Register(
      "waits_total", "Waits.", [] { return 7; }, {}, "counter");

  requests.Add({"/a/:id", "200"});
  requests.Add({"/a/:id", "200"}, 2);
  requests.Add({"/b", "404"});
  // Buckets are cumulative: 0.05 falls under both bounds, 0.5 only under 1, and 3 under neither,
  // which gives 1, 2 and, for +Inf, 3. The sum is 0.05 + 0.5 + 3 = 3.55.
  latency.Observe({"/a/:id"}, 0.05);
  latency.Observe({"/a/:id"}, 0.5);
  latency.Observe({"/a/:id"}, 3);
  depth = 9;  // read at render time, not at registration

  const std::string text = r.Render();
  const char* want[] = {
      "# HELP req_total Requests.\n# TYPE req_total counter\n",
      "req_total{route=\"/a/:id\",status=\"200\"} 3\n",
      "req_total{route=\"/b\",status=\"404\"} 1\n",
      "# TYPE lat_seconds histogram\n",
      "lat_seconds_bucket{route=\"/a/:id\",le=\"0.1\"} 1\n",
      "lat_seconds_bucket{route=\"/a/:id\",le=\"1\"} 2\n",
      "lat_seconds_bucket{route=\"/a/:id\",le=\"+Inf\"} 3\n",
      "lat_seconds_sum{route=\"/a/:id\"} 3.55\n",
      "lat_seconds_count{route=\"/a/:id\"} 3\n",
      "# TYPE queue_depth gauge\nqueue_depth{queue=\"mail\"} 9\nqueue_depth{queue=\"hash\"} 0.5\n",
      "# TYPE waits_total counter\nwaits_total 7\n",
  };
  // Each fragment has to appear unbroken, newlines included, but this loop says nothing about the
  // order of the fragments.
  for (const char* w : want) {
    SCOPED_TRACE(w);
    EXPECT_NE(text.find(w), std::string::npos) << text;
  }
  // One HELP/TYPE pair per family, however many callbacks it has.
  EXPECT_EQ(text.find("# TYPE queue_depth"), text.rfind("# TYPE queue_depth"));
  // Families come out in registration order.
  EXPECT_LT(text.find("req_total"), text.find("lat_seconds"));
  EXPECT_LT(text.find("lat_seconds"), text.find("queue_depth"));
}

TEST(Registry, EscapesLabelValuesAndSpecialNumbers) {
  // The input holds a quote, a backslash and a real newline; each comes out as two characters, so
  // a label value cannot end its quotes or its line early.
  EXPECT_EQ(metrics::EscapeLabel("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(metrics::FormatValue(12), "12");
  EXPECT_EQ(metrics::FormatValue(0.25), "0.25");
  EXPECT_EQ(metrics::FormatValue(INFINITY), "+Inf");
  EXPECT_EQ(metrics::FormatValue(NAN), "NaN");
  metrics::Registry r;
  r.NewCounter("c_total", "C.", {"path"}).Add({"/x\"y"});
  EXPECT_NE(r.Render().find("c_total{path=\"/x\\\"y\"} 1\n"), std::string::npos);
}

TEST(Registry, BoundsTheNumberOfSeries) {
  metrics::Registry r;
  auto& c = r.NewCounter("c_total", "C.", {"k"});
  // Each value would be a new series, hence 5000 sample lines if nothing capped them.
  for (int i = 0; i < 5000; ++i) c.Add({std::to_string(i)});
  const std::string text = r.Render();
  size_t lines = 0;
  // The comparison adds 1 for a newline and 0 otherwise, so the HELP and TYPE lines count towards
  // the limit too.
  for (char ch : text) lines += ch == '\n';
  EXPECT_LT(lines, 2100u);
}

// Updates from many threads land in different shards; the rendered totals are their sums.
TEST(Registry, AddsUpUpdatesFromManyThreads) {
  metrics::Registry r;
  auto& c = r.NewCounter("hits_total", "Hits.", {"route"});
  auto& h = r.NewHistogram("took_seconds", "Took.", {"route"}, {0.1, 1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.Add({"/a"});
        // Half of the 24000 observations are 0.05 and half are 0.5, so the sum is 12000 * 0.05 +
        // 12000 * 0.5 = 6600.
        h.Observe({"/a"}, i % 2 == 0 ? 0.05 : 0.5);
      }
    });
  }
  // Joining first makes all updates visible to Render and ends the threads before the locals they
  // captured by reference go away.
  for (auto& th : threads) th.join();
  const std::string text = r.Render();
  EXPECT_NE(text.find("hits_total{route=\"/a\"} 24000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("took_seconds_bucket{route=\"/a\",le=\"0.1\"} 12000\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("took_seconds_bucket{route=\"/a\",le=\"1\"} 24000\n"), std::string::npos);
  EXPECT_NE(text.find("took_seconds_count{route=\"/a\"} 24000\n"), std::string::npos);
  EXPECT_NE(text.find("took_seconds_sum{route=\"/a\"} 6600\n"), std::string::npos) << text;
}

}  // namespace
