// The allow lists of redirect endpoints and mail servers.
#include "server/extended/kshroreq.h"

#include <string>

#include <gtest/gtest.h>

#include "server/extended/kshemail.h"

namespace {

// Checks how redirect endpoints and mail servers are matched against comma-separated allow lists.
// The functions get the list as an argument, so no hub or writer is needed. Redirect endpoints are
// full http or https URLs, whereas mail servers are a bare host or host and port, which
// splitServer takes apart.
TEST(RedirectAllow, EndpointsAreMatchedByHostAndPort) {
  // The uneven blanks are part of the test. The last entry has several colons and no brackets, so
  // it is an IPv6 host without a port.
  const char *allow = " peer.example:8089 , 10.0.0.5, [::1]:9000 ,fd00::7";
  // Host names match without regard to case, the scheme only supplies a default port, and the path
  // is ignored. Listed text counts only as the host, not as user information or in the query, and
  // a port above 65535 is refused.
  struct Case {
    const char *endpoint;
    bool allowed;
  } cases[] = {
      {"http://peer.example:8089///nex/soap", true},
      {"HTTP://PEER.Example:8089/", true},
      {"http://peer.example/", false},          // port 80 is not the entry's
      {"https://peer.example:8089", true},
      {"http://10.0.0.5:1234/x", true},         // an entry without a port allows every port
      {"https://10.0.0.5/", true},
      {"http://[::1]:9000/", true},
      {"http://[::1]:9001/", false},
      {"http://[fd00::7]:1/", true},
      {"http://10.0.0.5@evil.example/", false},  // user information is refused
      {"http://evil.example/?peer.example:8089", false},
      {"file:///etc/passwd", false},
      {"ftp://10.0.0.5/", false},
      {"gopher://10.0.0.5/", false},
      {"10.0.0.5:80", false},
      {"http://10.0.0.5:99999/", false},
      {"http://10.0.0.5 /", false},
      {"http://", false},
      {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(WSQL_RedirectAllowed(c.endpoint, allow), c.allowed) << c.endpoint;
  // An empty list allows nothing, rather than everything.
  EXPECT_FALSE(WSQL_RedirectAllowed("http://10.0.0.5/", ""));
  EXPECT_FALSE(WSQL_RedirectAllowed(nullptr, allow));
}

TEST(MailAllow, ServersAreHostOrHostPort) {
  // Without a port the result is 25. Brackets are stripped from an IPv6 host, and a bare ::1 is
  // read as host only. An empty port or one above 65535 fails.
  struct Case {
    const char *server;
    bool ok;
    const char *host;
    int port;
  } cases[] = {
      {"localhost", true, "localhost", 25},     {"127.0.0.1:2525", true, "127.0.0.1", 2525},
      {"[::1]:26", true, "::1", 26},             {"::1", true, "::1", 25},
      {"host:", false, "", 0},                   {"host:70000", false, "", 0},
      {"bad host", false, "", 0},                {"a@b", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case &c : cases) {
    std::string host;
    int port = 0;
    EXPECT_EQ(WSQL_EMailRequest::splitServer(c.server, &host, &port), c.ok) << c.server;
    // Host and port are compared only on success, so the tests promise nothing about their values
    // after a failure.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  // The entry is written [::1] but must match the server ::1, so brackets do not count in the
  // comparison.
  const char *allow = "localhost, 127.0.0.1,[::1]";
  EXPECT_TRUE(WSQL_EMailRequest::serverAllowed("LOCALHOST", allow));
  EXPECT_TRUE(WSQL_EMailRequest::serverAllowed("::1", allow));
  EXPECT_FALSE(WSQL_EMailRequest::serverAllowed("mail.example", allow));
  EXPECT_FALSE(WSQL_EMailRequest::serverAllowed("127.0.0.2", allow));
}

}  // namespace
