// The SOAP query client over a fake transport that records what it was given.
#include "cli/kuisoapquery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ksh_soapclient.h"

namespace {

// Stands in for the network: a test sets status and answer before sending, then reads back the
// endpoint and body of the last post.
struct FakeTransport : KSH_SoapClient {
  std::string endpoint, body;
  int status = 0;
  const char *answer = "<DATA/>";
  // The answer is duplicated with strdup because send hands it to std::free; a null answer stays
  // null, as a transport that failed would leave it.
  int post(const char *ep, const char *b, size_t len, void **slot, char **response) override {
    endpoint = ep;
    // Copied by the given length, so the recorded body does not depend on a terminator after it.
    body.assign(b, len);
    *response = answer != nullptr ? strdup(answer) : nullptr;
    return status;
  }
};

// Registers the fake for the length of one test and keeps the six connection slots: scheme, port,
// host, user, password and a null.
struct Query : ::testing::Test {
  FakeTransport fake;
  std::string scheme = "http://", port = "8089", host = "127.0.0.1", user = "sysadmin", password = "pw";
  // The slots point into the strings' own buffers. Assigning to a string may move its buffer, so a
  // test that changes one must set its slot again.
  char *connection[6] = {scheme.data(), port.data(), host.data(), user.data(), password.data(), nullptr};
  void SetUp() override { KSH_SetSoapClient(&fake); }
  // The fake is a member of the fixture, so the global pointer has to be cleared before it is
  // destroyed.
  void TearDown() override { KSH_SetSoapClient(nullptr); }
  int send(const char *sql, const char *request) {
    char *response = nullptr;
    int set = 0;
    int rc = issueSoapRequest(connection, sql, request, &response, &set);
    // Checked on every send, so the flag must be set for timeouts and refused connections too.
    EXPECT_EQ(set, 1);
    std::free(response);
    return rc;
  }
};

TEST_F(Query, DefaultRequestIsWrappedInTheExportBody) {
  ASSERT_EQ(send("SELECT * FROM O4SRV.UTCTIME", nullptr), 0);
  EXPECT_EQ(fake.endpoint, "http://127.0.0.1:8089///nex/soap");
  // Without a caller's request the query builds one itself; the table element comes from the name
  // after FROM in the statement.
  EXPECT_EQ(fake.body,
            "<QV_Export><filename>a</filename><request><QV_Get><userid>sysadmin</userid><password>pw</password>"
            "<table>O4SRV.UTCTIME</table><sql>SELECT * FROM O4SRV.UTCTIME</sql></QV_Get></request></QV_Export>");
}

TEST_F(Query, NullPasswordGivesEmptyElementAndTextsAreEscaped) {
  connection[4] = nullptr;
  user = "a<b&c";
  connection[3] = user.data();
  ASSERT_EQ(send("SELECT * FROM T WHERE A < 3", nullptr), 0);
  EXPECT_NE(fake.body.find("<userid>a&lt;b&amp;c</userid><password></password>"), std::string::npos) << fake.body;
  EXPECT_NE(fake.body.find("<sql>SELECT * FROM T WHERE A &lt; 3</sql>"), std::string::npos);
}

// A request given by the caller replaces the generated one but still goes inside the export
// wrapper. Both placeholders are filled, and the twelve-character user is cut to "abcdefghij".
TEST_F(Query, PlaceholderTakesTheUserCutToTenCharacters) {
  user = "abcdefghijkl";
  connection[3] = user.data();
  ASSERT_EQ(send(nullptr, "<x>&QIBUSER-&QIBUSER</x>"), 0);
  EXPECT_EQ(fake.body, "<QV_Export><filename>a</filename><x>abcdefghij-abcdefghij</x></QV_Export>");
}

TEST_F(Query, LongRequestsAreSentWhole) {
  std::string request = "<x>" + std::string(30000, 'q') + "&QIBUSER</x>";
  ASSERT_EQ(send(nullptr, request.c_str()), 0);
  // The wrapper has 45 characters and the request 30015; "&QIBUSER" and "sysadmin" both have 8, so
  // 30060 are expected.
  EXPECT_EQ(fake.body.size(), std::strlen("<QV_Export><filename>a</filename></QV_Export>") + request.size() -
                                  std::strlen("&QIBUSER") + user.size());
}

TEST_F(Query, TransportStatusAndBadConnectionsAreReported) {
  fake.status = KSH_SOAP_TIMEOUT;
  fake.answer = nullptr;
  EXPECT_EQ(send("x", nullptr), KSH_SOAP_TIMEOUT);
  // Emptied here so that the last check can show that none of the refused connections below
  // reached the transport.
  fake.body.clear();
  // An empty host, or one holding a slash or an at sign, would change the meaning of the URL and
  // is refused with 6.
  for (const char *bad : {"", "a/b", "h@x"}) {
    host = bad;
    connection[2] = host.data();
    EXPECT_EQ(send("x", nullptr), 6) << bad;
  }
  host = "127.0.0.1";
  connection[2] = host.data();
  port = "80a";
  connection[1] = port.data();
  EXPECT_EQ(send("x", nullptr), 6);
  EXPECT_EQ(fake.body, "");
}

}  // namespace

namespace {

// A server answering every body with a fault: the one-character export wrapper is the request
// (the server answers it with the collected rows and writes no file), so nothing is ever resent.
struct FaultTransport : KSH_SoapClient {
  // Keeps the bodies in order of arrival, so a second attempt would show up as a second entry.
  std::vector<std::string> bodies;
  int post(const char *, const char *b, size_t len, void **, char **response) override {
    bodies.emplace_back(b, len);
    *response = strdup("<Fault><faultstring>Invalid table.</faultstring></Fault>");
    return KSH_SOAP_HTTPERROR;
  }
};

TEST(QueryExport, TheWrappedRequestIsSentOnceWhateverTheAnswer) {
  FaultTransport t;
  KSH_SetSoapClient(&t);
  std::string scheme = "http://", port = "1", host = "h", user = "u";
  char *connection[6] = {scheme.data(), port.data(), host.data(), user.data(), nullptr, nullptr};
  char *response = nullptr;
  int set = 0;
  EXPECT_EQ(issueSoapRequest(connection, nullptr, "<request><QV_Get><userid>&QIBUSER</userid></QV_Get></request>",
                             &response, &set),
            KSH_SOAP_HTTPERROR);
  // The transport lives on this stack frame; it is unregistered before the ASSERT below, which
  // could leave the function early.
  KSH_SetSoapClient(nullptr);
  ASSERT_EQ(t.bodies.size(), 1u);
  EXPECT_EQ(t.bodies[0], "<QV_Export><filename>a</filename><request><QV_Get><userid>u</userid></QV_Get></request></QV_Export>");
  std::free(response);
}

}  // namespace
