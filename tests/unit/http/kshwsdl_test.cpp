/*
 * Checks the two steps that let a WSDL document name the address it was requested at: building the
 * address from the Host header and path, then writing it into the soap:address element. The steps
 * are tested apart, followed by the recognition of a WSDL query.
 */
#include "server/http/kshwsdl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The path is cut behind the service name, found without regard to case but kept as spelled:
// "///NEX/SOAP/examples/x.xml" gives "///NEX/SOAP". A path without that name is kept whole. Ports
// run from 1 to 65535.
TEST(Wsdl, AddressFromTheRequest) {
  struct Case {
    const char *host;
    const char *path;
    const char *expect;  // null: refused
  } cases[] = {
      {"127.0.0.1:8089", "///nex/soap", "http://127.0.0.1:8089///nex/soap"},
      {"Monitor-1.example", "///NEX/SOAP/examples/x.xml", "http://Monitor-1.example///NEX/SOAP"},
      {"[::1]:9000", "///nex/soap/", "http://[::1]:9000///nex/soap"},
      {"h:65535", "/other/path", "http://h:65535/other/path"},
      {nullptr, "///nex/soap", nullptr},
      {"", "///nex/soap", nullptr},
      {"h:0", "///nex/soap", nullptr},
      {"h:65536", "///nex/soap", nullptr},
      {"h:", "///nex/soap", nullptr},
      {"a b", "///nex/soap", nullptr},
      {"x\"/><evil", "///nex/soap", nullptr},
      {"[::1", "///nex/soap", nullptr},
      {"[]", "///nex/soap", nullptr},
      {"user@h", "///nex/soap", nullptr},
  };
  for (const Case &c : cases) {
    std::string address;
    bool ok = WSQL_ServiceAddress(c.host, c.path, "soap", &address);
    EXPECT_EQ(ok, c.expect != nullptr) << (c.host ? c.host : "(none)");
    if (ok && c.expect) {
      EXPECT_EQ(address, c.expect);
    }
  }
  // Each character is allowed in a host, so the length alone causes the refusal.
  std::string longName(300, 'a');
  std::string address;
  EXPECT_FALSE(WSQL_ServiceAddress(longName.c_str(), "///nex/soap", "soap", &address));
}

TEST(Wsdl, SoapAddressIsReplacedAndEscaped) {
  std::string wsdl = "<service><port><soap:address location=\"http://127.0.0.1:8089///nex/soap\"/></port></service>";
  ASSERT_TRUE(WSQL_SetSoapAddress(&wsdl, "http://h:1///nex/soap?a=1&b=\"2\""));
  EXPECT_EQ(wsdl, "<service><port><soap:address location=\"http://h:1///nex/soap?a=1&amp;b=&quot;2&quot;\"/>"
                  "</port></service>");
  std::string single = "<soap:address  location='x'/>";
  ASSERT_TRUE(WSQL_SetSoapAddress(&single, "y"));
  EXPECT_EQ(single, "<soap:address  location='y'/>");
  // A refusal leaves the text unchanged. In the second text the location belongs to a later
  // element and must not be taken for that of soap:address; in the third it has no quotes.
  for (std::string bad : {"<definitions/>", "<soap:address/><x location=\"z\"/>", "<soap:address location=x/>"}) {
    std::string before = bad;
    EXPECT_FALSE(WSQL_SetSoapAddress(&bad, "y")) << before;
    EXPECT_EQ(bad, before);
  }
  EXPECT_TRUE(WSQL_WantsWsdl("wsdl"));
  EXPECT_TRUE(WSQL_WantsWsdl("WSDL"));
  EXPECT_FALSE(WSQL_WantsWsdl("wsdl=1"));
  EXPECT_FALSE(WSQL_WantsWsdl(nullptr));
}

}  // namespace
