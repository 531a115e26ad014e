// Access log lines: the combined format with the duration, password items masked, and every
// field kept on one line whatever the client sent.
#include "server/http/kshaccess.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/ksh_http.h"

namespace {

TEST(AccessLog, PasswordItemsMasked) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"/soap", "/soap"},
      {"/soap?", "/soap?"},
      {"/soap?action=start&password=s3cret", "/soap?action=start&password=***"},
      {"/soap?PASSWORD=a&userid=u&Password=b", "/soap?PASSWORD=***&userid=u&Password=***"},
      {"/soap?pass%77ord=x&pass+word=y", "/soap?pass%77ord=***&pass+word=y"},
      {"/soap?%70assword=x", "/soap?%70assword=***"},
      {"/soap?password=&x=1", "/soap?password=***&x=1"},
      {"/soap?password&x=1", "/soap?password&x=1"},
      {"/soap?passwords=x&mypassword=y", "/soap?passwords=x&mypassword=y"},
      {"/soap?a=1&&password=x=y", "/soap?a=1&&password=***"},
  };
  for (const Case &c : cases) EXPECT_EQ(WSQL_MaskPasswordItems(c.in), c.out) << c.in;
}

TEST(AccessLog, CombinedLineWithDurationOnOneLine) {
  KSH_HttpExchange e{"192.0.2.7",  "GET", "/soap?password=pw&q=\"x\"\n", "HTTP/1.1", "",
                     "agent\x01\xff", 404, 1234, 12345, 0, true};
  std::string line = WSQL_AccessLogLine(e);
  std::regex form(R"(192\.0\.2\.7 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
                  R"("GET /soap\?password=\*\*\*&q=\\x22x\\x22\\x0A HTTP/1\.1" 404 1234 "-" "agent\\x01\\xFF" 0\.012\n)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find("pw"), std::string::npos);
  // An encoded name is masked in the line too, and a reused line starts afresh.
  e.target = "/soap?%70assword=hidden";
  WSQL_AppendAccessLogLine(&line, e);
  EXPECT_NE(line.find("\"GET /soap?%70assword=*** HTTP/1.1\""), std::string::npos) << line;
  EXPECT_EQ(line.find("192.0.2.7"), 0u);
  EXPECT_EQ(line.find("hidden"), std::string::npos);
}

}  // namespace
