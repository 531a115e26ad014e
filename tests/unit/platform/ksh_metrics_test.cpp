// The counters and their exposition text: outcomes from faults and statuses, cumulative
// histogram buckets, failure classes of hub statuses, and gauges of the layers above.
#include "platform/ksh_metrics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The value of the sample whose name and labels are exactly series ("name{...}"), or -1.
double sampleValue(const std::string &text, const std::string &series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, series.size() + 1, series + " ") == 0) return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return -1;
}

TEST(Metrics, OutcomeFromFaultOrStatus) {
  struct Case {
    int fault, status;
    const char *series;
  } cases[] = {
      {KSH_FAULT_NONE, 200, "ksh_http_requests_total{kind=\"action\",outcome=\"ok\",code=\"200\"}"},
      {KSH_FAULT_NONE, 304, "ksh_http_requests_total{kind=\"action\",outcome=\"ok\",code=\"304\"}"},
      {KSH_FAULT_NONE, 404, "ksh_http_requests_total{kind=\"action\",outcome=\"client_fault\",code=\"404\"}"},
      {KSH_FAULT_NONE, 503, "ksh_http_requests_total{kind=\"action\",outcome=\"server_fault\",code=\"503\"}"},
      {KSH_FAULT_CLIENT, 500, "ksh_http_requests_total{kind=\"action\",outcome=\"client_fault\",code=\"500\"}"},
      {KSH_FAULT_SERVER, 200, "ksh_http_requests_total{kind=\"action\",outcome=\"server_fault\",code=\"200\"}"},
      {KSH_FAULT_NONE, 99, "ksh_http_requests_total{kind=\"action\",outcome=\"server_fault\",code=\"500\"}"},
      {KSH_FAULT_NONE, 299, "ksh_http_requests_total{kind=\"action\",outcome=\"ok\",code=\"other\"}"},
  };
  for (const Case &c : cases) {
    double before = sampleValue(KSH_MetricsText(), c.series);
    KSH_MetricsRequest(KSH_KIND_ACTION, c.fault, c.status, 10, 100);
    double after = sampleValue(KSH_MetricsText(), c.series);
    EXPECT_EQ(after, (before < 0 ? 0 : before) + 1) << c.series;
  }
}

TEST(Metrics, HistogramBucketsAreCumulativeAndBytesAdd) {
  const std::string b = "ksh_http_request_duration_seconds_bucket{kind=\"health\",le=\"";
  std::string text = KSH_MetricsText();
  double fast = sampleValue(text, b + "0.001\"}"), mid = sampleValue(text, b + "0.1\"}");
  double all = sampleValue(text, b + "+Inf\"}"), count = sampleValue(text, "ksh_http_request_duration_seconds_count{kind=\"health\"}");
  double bytes = sampleValue(text, "ksh_http_sent_bytes_total{kind=\"health\"}");
  KSH_MetricsRequest(KSH_KIND_HEALTH, KSH_FAULT_NONE, 200, 5, 1000);      // exactly on the first bound
  KSH_MetricsRequest(KSH_KIND_HEALTH, KSH_FAULT_NONE, 200, 7, 50001);     // in the 0.1 bucket
  KSH_MetricsRequest(KSH_KIND_HEALTH, KSH_FAULT_NONE, 200, 0, 60000000);  // past every bound
  text = KSH_MetricsText();
  EXPECT_EQ(sampleValue(text, b + "0.001\"}"), fast + 1);
  EXPECT_EQ(sampleValue(text, b + "0.1\"}"), mid + 2);
  EXPECT_EQ(sampleValue(text, b + "10\"}"), sampleValue(text, b + "+Inf\"}") - 1);
  EXPECT_EQ(sampleValue(text, b + "+Inf\"}"), all + 3);
  EXPECT_EQ(sampleValue(text, "ksh_http_request_duration_seconds_count{kind=\"health\"}"), count + 3);
  EXPECT_EQ(sampleValue(text, "ksh_http_sent_bytes_total{kind=\"health\"}"), bytes + 12);
}

TEST(Metrics, HubFailuresByClass) {
  struct Case {
    int status;
    const char *cls;  // null: no failure
  } cases[] = {{0, nullptr},        {514, nullptr},      {150, "connection"}, {199, "connection"},
               {1005, "logon"},     {1109, "busy"},      {1110, "busy"},      {1100, "statement"},
               {1106, "statement"}, {2, "other"},        {1103, "statement"}};
  for (const Case &c : cases) {
    std::string text = KSH_MetricsText();
    double statements = sampleValue(text, "ksh_hub_sql_statements_total");
    double failures = c.cls ? sampleValue(text, std::string("ksh_hub_sql_failures_total{class=\"") + c.cls + "\"}") : 0;
    KSH_MetricsHubStatement(c.status);
    text = KSH_MetricsText();
    EXPECT_EQ(sampleValue(text, "ksh_hub_sql_statements_total"), statements + 1) << c.status;
    if (c.cls) {
      EXPECT_EQ(sampleValue(text, std::string("ksh_hub_sql_failures_total{class=\"") + c.cls + "\"}"), failures + 1)
          << c.status;
    }
  }
}

double fortyTwo() { return 42; }
double seven() { return 7; }

TEST(Metrics, CountsOfEveryThreadAddUp) {
  const std::string series = "ksh_http_requests_total{kind=\"metrics\",outcome=\"ok\",code=\"204\"}";
  double before = sampleValue(KSH_MetricsText(), series);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) KSH_MetricsRequest(KSH_KIND_METRICS, KSH_FAULT_NONE, 204, 1, 1);
    });
  for (auto &th : threads) th.join();  // the blocks of ended threads still count
  EXPECT_EQ(sampleValue(KSH_MetricsText(), series), (before < 0 ? 0 : before) + 8000);
}

TEST(Metrics, GaugesAndTypesOfEveryFamily) {
  KSH_MetricsSetGauge("ksh_test_things", "Things for the test.", fortyTwo);
  std::string text = KSH_MetricsText();
  EXPECT_EQ(sampleValue(text, "ksh_test_things"), 42);
  KSH_MetricsSetGauge("ksh_test_things", "Things for the test.", seven);  // replaced, not added
  text = KSH_MetricsText();
  EXPECT_EQ(sampleValue(text, "ksh_test_things"), 7);
  EXPECT_EQ(text.find("# TYPE ksh_test_things gauge"), text.rfind("# TYPE ksh_test_things gauge"));
  KSH_MetricsConnection(1);
  EXPECT_GE(sampleValue(KSH_MetricsText(), "ksh_http_open_connections"), 1);
  KSH_MetricsConnection(-1);
  for (const char *family : {"ksh_http_requests_total counter", "ksh_http_request_duration_seconds histogram",
                             "ksh_http_sent_bytes_total counter", "ksh_http_open_connections gauge",
                             "ksh_hub_sql_statements_total counter", "ksh_hub_sql_failures_total counter",
                             "ksh_node_cache_refreshes_total counter", "ksh_uptime_seconds gauge",
                             "ksh_start_time_seconds gauge"})
    EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  EXPECT_GE(sampleValue(text, "ksh_uptime_seconds"), 0);
}

}  // namespace
