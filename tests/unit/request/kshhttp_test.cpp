#include "server/request/kshhttp.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/http/fakewriter.h"

namespace {

const char kEnvelope[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"  "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"> <SOAP-ENV:Body>";

TEST(ResponseBuffer, NewBufferIsDefaultSizedAndEmpty) {
  WSQL_ResponseBuffer b;
  ASSERT_NE(b.getBuffer(), nullptr);
  EXPECT_EQ(b.getMaxLength(), 10239u);
  EXPECT_EQ(b.getLength(), 0u);
  EXPECT_STREQ(b.text(), "");
  WSQL_ResponseBuffer small(16);
  EXPECT_EQ(small.getMaxLength(), 15u);
}

TEST(ResponseBuffer, LargeAppendGrowsOnceToDoubledCapacity) {
  WSQL_ResponseBuffer b;
  std::string big(20000, 'x');
  ASSERT_EQ(b.append(big.data(), big.size()), 0);
  EXPECT_EQ(b.getMaxLength() + 1, 60478u);
  EXPECT_EQ(b.getLength(), 20000u);
  EXPECT_EQ(std::string(b.text()), big);
}

TEST(ResponseBuffer, ManySmallAppendsKeepContentAndGrowGeometrically) {
  WSQL_ResponseBuffer b(16);
  std::string expect;
  int grows = 0;
  size_t cap = b.getMaxLength();
  for (int i = 0; i < 100000; ++i) {
    std::string row = "<ROW>" + std::to_string(i) + "</ROW>";
    expect += row;
    ASSERT_EQ(b.append(row.c_str()), 0);
    if (b.getMaxLength() != cap) {
      ++grows;
      cap = b.getMaxLength();
    }
  }
  EXPECT_EQ(std::string(b.text(), b.getLength()), expect);
  EXPECT_LT(grows, 40);  // doubling, not a step per append
}

TEST(ResponseBuffer, ClearRecalcAndRelease) {
  WSQL_ResponseBuffer b;
  ASSERT_EQ(b.append("abc"), 0);
  strcpy(b.getBuffer() + b.getLength(), "def");
  b.recalc();
  EXPECT_EQ(b.getLength(), 6u);
  EXPECT_STREQ(b.text(), "abcdef");
  EXPECT_EQ(b.freeSpace(), 10239u - 6u);
  b.clear();
  EXPECT_EQ(b.getLength(), 0u);
  EXPECT_STREQ(b.text(), "");
  ASSERT_EQ(b.append("xyz"), 0);
  size_t len = 0;
  char *owned = b.release(&len);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(owned, "xyz");
  free(owned);
  EXPECT_EQ(b.getBuffer(), nullptr);
  ASSERT_EQ(b.append("again"), 0);  // allocates anew
  EXPECT_STREQ(b.text(), "again");
}

TEST(ResponseBuffer, EscapingTable) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"a<b&\"c\"", "a&lt;b&amp;&quot;c&quot;"},
      {"it's > that", "it&apos;s &gt; that"},
      {"plain", "plain"},
      {"", ""},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
  };
  for (const Case &c : cases) {
    WSQL_ResponseBuffer b;
    ASSERT_EQ(b.appendEscaped(c.in, strlen(c.in)), 0);
    EXPECT_STREQ(b.text(), c.out) << c.in;
    EXPECT_EQ(b.getLength(), strlen(c.out));
  }
}

TEST(ResponseBuffer, EscapingAcrossGrowthKeepsEveryByte) {
  WSQL_ResponseBuffer b(8);
  std::string in, expect;
  for (int i = 0; i < 5000; ++i) {
    in += "x&<y";
    expect += "x&amp;&lt;y";
  }
  ASSERT_EQ(b.appendEscaped(in.data(), in.size()), 0);
  EXPECT_EQ(std::string(b.text(), b.getLength()), expect);
}

TEST(HttpWriter, AppendsAndStatusTables) {
  FakeWriter w;
  ASSERT_NE(w.getBuffer(), nullptr);
  EXPECT_EQ(w.append("<a>"), 0);
  EXPECT_EQ(w.appendText("x&y"), 0);
  EXPECT_EQ(w.appendUTF8("</a>"), 0);
  EXPECT_STREQ(w.getBuffer()->text(), "<a>x&amp;y</a>");
  EXPECT_EQ(w.setBuffer(0), 0);
  EXPECT_EQ(w.getBuffer()->getLength(), 0u);

  EXPECT_EQ(WSQL_HttpStatusCode(WSQL_HTTP_STATUS_OK), 200);
  EXPECT_EQ(WSQL_HttpStatusCode(WSQL_HTTP_STATUS_BAD_REQUEST), 400);
  EXPECT_EQ(WSQL_HttpStatusCode(WSQL_HTTP_STATUS_UNAUTHORIZED), 401);
  EXPECT_EQ(WSQL_HttpStatusCode(WSQL_HTTP_STATUS_TOO_LARGE), 413);
  EXPECT_EQ(WSQL_HttpStatusCode(WSQL_HTTP_STATUS_SERVER_ERROR), 500);
  EXPECT_EQ(WSQL_HttpStatusCode(9999), 500);
  EXPECT_STREQ(WSQL_MediaTypeText(WSQL_MEDIA_XML), "text/xml; charset=utf-8");
  EXPECT_STREQ(WSQL_MediaTypeText(WSQL_MEDIA_HTML), "text/html; charset=utf-8");
  EXPECT_STREQ(WSQL_MediaTypeText(12345), "application/octet-stream");
}

TEST(HttpWriter, SendHeadersMapOntoHttp) {
  struct Case {
    WSQL_SendHeader h;
    bool known;
    const char *name;
    const char *value;
  } cases[] = {
      {{WSQL_HEADER_CACHE, "cache"}, true, "Cache-Control", "no-cache"},
      {{WSQL_HEADER_LAST_MODIFIED, "Tue, 22 Dec 2026 17:00:00 GMT"}, true, "Last-Modified",
       "Tue, 22 Dec 2026 17:00:00 GMT"},
      {{12345, "x"}, false, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    const char *name = nullptr;
    const char *value = nullptr;
    EXPECT_EQ(WSQL_SendHeaderText(c.h, &name, &value), c.known);
    if (c.known) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(value, c.value);
    }
  }
  EXPECT_STREQ(WSQL_MediaTypeText(WSQL_MEDIA_TEXT), "text/plain; charset=utf-8");
  EXPECT_STREQ(WSQL_MediaTypeText(WSQL_MEDIA_CSS), "text/css");
  EXPECT_STREQ(WSQL_MediaTypeText(WSQL_MEDIA_PDF), "application/pdf");
  EXPECT_STREQ(WSQL_MediaTypeText(WSQL_MEDIA_DEFAULT), "application/octet-stream");
}

TEST(HttpWriter, FirstErrorWins) {
  FakeWriter w;
  EXPECT_FALSE(w.isRequestErrorSet());
  w.setRequestError(true, "first", "d1", 6);
  w.setRequestError(false, "second", "d2", 7);
  w.setRequestMemoryError();
  EXPECT_TRUE(w.isRequestErrorSet());
  EXPECT_EQ(w.getErrorFlags(), 0x80000000u);
  EXPECT_STREQ(w.getErrorMessage(), "first");
  EXPECT_STREQ(w.getErrorDetail(), "d1");
  EXPECT_EQ(w.getErrorCode(), 6);

  FakeWriter m;
  m.setRequestMemoryError();
  EXPECT_EQ(m.getErrorFlags(), 0x40000000u);
  EXPECT_STREQ(m.getErrorMessage(), "Unable to obtain memory.");
}

TEST(HttpWriter, SoapSuccessEnvelope) {
  FakeWriter w;
  ASSERT_EQ(w.addXSLReference("view.xsl"), 0);
  ASSERT_EQ(w.append("<ROW/>"), 0);
  ASSERT_EQ(w.WriteSoapResponse(), 0);
  std::string expect = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") +
                       "<?xml-stylesheet type=\"text/xsl\" href=\"view.xsl\" ?>\n" + kEnvelope +
                       "<SOAP-CHK:Success xmlns:SOAP-CHK = \"http://soaptest.example.org/check\" "
                       "xmlns=\"urn:quorra-soap:attributes\"><ROW/>"
                       "</SOAP-CHK:Success></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  EXPECT_EQ(w.out, expect);
  EXPECT_EQ(w.status, WSQL_HTTP_STATUS_OK);
  EXPECT_EQ(w.media, WSQL_MEDIA_XML);
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, WSQL_HEADER_CACHE);
  EXPECT_EQ(w.headers[0].second, "cache");
  EXPECT_EQ(w.getBuffer()->getLength(), 0u);  // sent and cleared
}

TEST(HttpWriter, StyleSheetAddressCannotLeaveItsPseudoAttribute) {
  struct Case {
    const char *href;
    const char *line;
  };
  const Case cases[] = {
      {"view.xsl", "<?xml-stylesheet type=\"text/xsl\" href=\"view.xsl\" ?>\n"},
      {"a.xsl?x=1&y=%41", "<?xml-stylesheet type=\"text/xsl\" href=\"a.xsl?x=1&amp;y=%41\" ?>\n"},
      {"x\"?><script>alert(1)</script><?x \"",
       "<?xml-stylesheet type=\"text/xsl\" href=\"x&quot;?&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;?x &quot;\" ?>\n"},
      {"'&amp;", "<?xml-stylesheet type=\"text/xsl\" href=\"&apos;&amp;amp;\" ?>\n"},
      {"a\x01\tb\r\n\x7f", "<?xml-stylesheet type=\"text/xsl\" href=\"a%01%09b%0D%0A%7F\" ?>\n"},
      {"\xc3\xa9\xff.xsl", "<?xml-stylesheet type=\"text/xsl\" href=\"%C3%A9%FF.xsl\" ?>\n"},
      {"", "<?xml-stylesheet type=\"text/xsl\" href=\"\" ?>\n"},
  };
  for (const Case &c : cases) EXPECT_EQ(WSQL_StyleSheetLine(c.href), c.line) << c.href;
  FakeWriter w;
  ASSERT_EQ(w.addXSLReference("\"?><x/>"), 0);
  ASSERT_EQ(w.writeXMLHeader(0, nullptr), 0);
  EXPECT_EQ(w.out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<?xml-stylesheet type=\"text/xsl\" href=\"&quot;?&gt;&lt;x/&gt;\" ?>\n");
}

TEST(HttpWriter, SoapFaultForms) {
  struct Case {
    bool client;
    const char *detail;
    const char *tail;
  } cases[] = {
      {true, "the detail", "\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>bad &lt;thing&gt;</faultstring>"
                           "\n<detail>the detail</detail>\n"},
      {true, nullptr, "\n<faultcode>SOAP-ENV:Client</faultcode>\n<faultstring>bad &lt;thing&gt;</faultstring>"},
      // A server error's detail is never sent.
      {false, "secret detail", "\n<faultcode>SOAP-ENV:Server</faultcode>\n<faultstring>bad &lt;thing&gt;</faultstring>"},
  };
  for (const Case &c : cases) {
    FakeWriter w;
    ASSERT_EQ(w.append("<ROW/>"), 0);
    w.setRequestError(c.client, "bad <thing>", c.detail, 6);
    ASSERT_EQ(w.WriteSoapResponse(), 0);
    std::string expect = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + kEnvelope +
                         "<SOAP-ENV:Fault>" + c.tail + "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(w.out, expect);
    EXPECT_EQ(w.out.find("<ROW/>"), std::string::npos);
    EXPECT_EQ(w.status, WSQL_HTTP_STATUS_SERVER_ERROR);  // SOAP 1.1: a fault is sent with 500
  }
}

TEST(HttpWriter, HtmlErrorPage) {
  FakeWriter w;
  ASSERT_EQ(w.returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified", 0), 0);
  EXPECT_EQ(w.out,
            "<HTML><HEAD><TITLE>Request Failed</TITLE></HEAD><BODY><H2>Request Failed:</H2><TABLE><TR><TH>Error "
            "Code</TH><TH>Status</TH><TH>Message</TH></TR><TD>22</TD><TD>0</TD><TD>Illegal filename "
            "specified</TD></TABLE></BODY></HTML>");
  EXPECT_EQ(w.media, WSQL_MEDIA_HTML);
  EXPECT_EQ(w.status, WSQL_HTTP_STATUS_BAD_REQUEST);
  EXPECT_EQ(w.length, static_cast<long>(w.out.size()));

  FakeWriter x;
  ASSERT_EQ(x.returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "<script>", 5), 0);
  EXPECT_NE(x.out.find("<TD>&lt;script&gt;</TD>"), std::string::npos);
}

TEST(HttpWriter, XmlHeaderLinesInOrder) {
  FakeWriter w;
  ASSERT_EQ(w.addRawXMLHeader("<!-- one -->\n"), 0);
  ASSERT_EQ(w.addXMLHeader(strdup("<!-- two -->\n")), 0);
  ASSERT_EQ(w.writeXMLHeader(0, nullptr), 0);
  EXPECT_EQ(w.out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- one -->\n<!-- two -->\n");
  EXPECT_EQ(w.length, -1);
}

// The reason of an error answer travels in X-KSH-Error as one header line: passwords masked,
// bytes outside printable ASCII and "%" percent-encoded, the length bounded.
TEST(HttpWriter, ErrorReasonHeaderValue) {
  struct Case {
    const char *message;
    const char *detail;
    const char *expect;
  } cases[] = {
      {"Invalid object name", "KXX_DISK", "Invalid object name - KXX_DISK"},
      {"Invalid object name", nullptr, "Invalid object name"},
      {"Invalid object name", "", "Invalid object name"},
      {"line\r\nX-Injected: 1", nullptr, "line%0D%0AX-Injected: 1"},
      {"100% \xc3\xa9t\xc3\xa9", nullptr, "100%25 %C3%A9t%C3%A9"},
      {"bad item", "userid=bob&password=hunter2&x=1", "bad item - userid=bob&password=xxxxxxx&x=1"},
      {"bad", "<password>hunter2</password>", "bad - <password>xxxxxxx</password>"},
      {"cannot open", "postgresql://hub:hunter2@db.example/hub", "cannot open - postgresql://hub:xxxxxxx@db.example/hub"},
      {nullptr, nullptr, ""},
  };
  for (const Case &c : cases) EXPECT_EQ(WSQL_ErrorHeaderValue(c.message, c.detail), c.expect) << c.expect;
  // Bounded, and never cut through an encoded byte.
  std::string longText(WSQL_ERROR_HEADER_MAX - 2, 'a');
  longText += "\xc3\xa9";
  std::string v = WSQL_ErrorHeaderValue(longText.c_str(), nullptr);
  EXPECT_EQ(v, std::string(WSQL_ERROR_HEADER_MAX - 2, 'a'));
  EXPECT_EQ(WSQL_ErrorHeaderValue(std::string(5000, 'b').c_str(), nullptr).size(), size_t{WSQL_ERROR_HEADER_MAX});
  const char *name = nullptr;
  const char *value = nullptr;
  ASSERT_TRUE(WSQL_SendHeaderText(WSQL_SendHeader{WSQL_HEADER_ERROR, "why"}, &name, &value));
  EXPECT_STREQ(name, "X-KSH-Error");
  EXPECT_STREQ(value, "why");
}

// Error pages and faults carry the recorded reason; their bytes do not change.
TEST(HttpWriter, ErrorAnswersCarryTheRecordedReason) {
  auto reasonOf = [](const FakeWriter &w) {
    for (const auto &h : w.headers)
      if (h.first == WSQL_HEADER_ERROR) return h.second;
    return std::string("(none)");
  };
  FakeWriter page;
  page.setRequestError(true, "Invalid object name", "KXX_DISK", 5);
  ASSERT_EQ(page.returnError(WSQL_HTTP_STATUS_FORBIDDEN, "Unable to start request.", 5), 0);
  EXPECT_EQ(reasonOf(page), "Invalid object name - KXX_DISK");
  EXPECT_NE(page.out.find("<TD>Unable to start request.</TD>"), std::string::npos);
  EXPECT_EQ(page.out.find("KXX_DISK"), std::string::npos);
  FakeWriter plain;  // nothing recorded: the page's own message
  ASSERT_EQ(plain.returnError(WSQL_HTTP_STATUS_BAD_REQUEST, "Illegal filename specified", 0), 0);
  EXPECT_EQ(reasonOf(plain), "Illegal filename specified");
  for (bool client : {true, false}) {
    FakeWriter fault;
    fault.setRequestError(client, "Unable to start request (1102)", "unknown column NOPE in KXX.DISK", 1102);
    ASSERT_EQ(fault.WriteSoapResponse(), 0);
    EXPECT_EQ(reasonOf(fault), "Unable to start request (1102) - unknown column NOPE in KXX.DISK");
    EXPECT_EQ(fault.headers[0].first, WSQL_HEADER_CACHE);
    // The body of a server fault still leaves the detail out.
    EXPECT_EQ(fault.out.find("unknown column") != std::string::npos, client);
  }
}

TEST(HttpWriter, AcceptHeaderAsksForJson) {
  struct Case {
    const char *accept;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/json, text/plain, */*", true},
      {"text/xml;q=0.2, application/json", true},
      {"application/json;q=0.5, text/xml", false},
      {"application/json;q=0", false},
      {"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", false},
      {"*/*", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case &c : cases) EXPECT_EQ(WSQL_AcceptsJson(c.accept), c.json) << (c.accept ? c.accept : "(none)");
}

// A JSON answer's errors: the recorded error as an object, the status given, X-KSH-Error.
TEST(HttpWriter, JsonErrorsAndAnswers) {
  FakeWriter w;
  w.setJsonAnswer(true);
  ASSERT_EQ(w.append("{\"rows\":[]}"), 0);
  w.setRequestError(true, "Invalid object name", "KXX_\"DISK\"", 5);
  ASSERT_EQ(w.returnError(WSQL_HTTP_STATUS_FORBIDDEN, "Unable to start request.", 5), 0);
  EXPECT_EQ(w.out, "{\"error\":{\"message\":\"Invalid object name\",\"detail\":\"KXX_\\\"DISK\\\"\",\"code\":5}}\n");
  EXPECT_EQ(w.status, WSQL_HTTP_STATUS_FORBIDDEN);
  EXPECT_EQ(w.media, WSQL_MEDIA_JSON);
  ASSERT_EQ(w.headers.size(), 1u);
  EXPECT_EQ(w.headers[0].first, WSQL_HEADER_ERROR);
  FakeWriter none;  // nothing recorded: the message given, no detail
  none.setJsonAnswer(true);
  ASSERT_EQ(none.writeJsonError(WSQL_HTTP_STATUS_UNAUTHORIZED, "Invalid user ID or password.", 401), 0);
  EXPECT_EQ(none.out, "{\"error\":{\"message\":\"Invalid user ID or password.\",\"detail\":null,\"code\":401}}\n");
  FakeWriter ok;
  ok.setJsonAnswer(true);
  ASSERT_EQ(ok.append("{\"rows\":[]}"), 0);
  ASSERT_EQ(ok.WriteSoapResponse(), 0);
  EXPECT_EQ(ok.out, "{\"rows\":[]}");
  EXPECT_EQ(ok.status, WSQL_HTTP_STATUS_OK);
  EXPECT_EQ(ok.media, WSQL_MEDIA_JSON);
  FakeWriter cut;  // rows cut short by a server error: 500, never a partial answer
  cut.setJsonAnswer(true);
  ASSERT_EQ(cut.append("{\"rows\":[{}"), 0);
  cut.setRequestError(false, "Unable to fetch rows (150)", nullptr, 150);
  ASSERT_EQ(cut.WriteSoapResponse(), 0);
  EXPECT_EQ(cut.status, WSQL_HTTP_STATUS_SERVER_ERROR);
  EXPECT_EQ(cut.out.find("[{"), std::string::npos);
  EXPECT_NE(cut.out.find("Unable to fetch rows (150)"), std::string::npos);
}

}  // namespace
