/*
 * Sends whole query strings through WSQL_ParseRequest and compares the return code, status,
 * headers and page with what a client should get. A FakeWriter supplies the query and collects the
 * answer, while FakeHubSql stands in for the hub, serves canned rows by statement text and counts
 * prepares, opens and logons. Those counters let a test show that a refused request stopped before
 * it reached the hub. Some tests go one level lower and call WSQL_FillQueryRecord or WSQL_Request
 * directly.
 */
#include "server/front/kshprs.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kshrc.h"
#include "server/exec/kshreq.h"
#include "unit/exec/reqfixture.h"
#include "unit/support/fake_hubsql.h"

namespace {

// Encodes a number as the four bytes, high byte first, in which the canned rows carry integers:
// 1200 becomes 00 00 04 B0 and -3 becomes FF FF FF FD. The string is created with its full length
// because zero bytes are part of the data.
std::string be32(int v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>((v >> 24) & 0xFF);
  s[1] = static_cast<char>((v >> 16) & 0xFF);
  s[2] = static_cast<char>((v >> 8) & 0xFF);
  s[3] = static_cast<char>(v & 0xFF);
  return s;
}

// Serves as the lookup key for the canned result, so it has to equal the generated statement
// exactly, including the column order and the trailing blank.
const char kDiskSelect[] = "SELECT ORIGINNODE,MOUNTPT,FREEMB,FREEPCT,STATUS FROM KXX.DISK ";

}  // namespace

// Adds a fake hub with two disk rows to the request fixture. The tests use the inherited writer
// for at most one query and create a new FakeWriter for each further one, so answers do not run
// together.
class FrontDoor : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    FakeHubSql::Result disk;
    // Each column gives its type, length and name; the 496 columns are four bytes long, matching
    // be32.
    disk.columns = {{452, 32, "ORIGINNODE"}, {452, 64, "MOUNTPT"}, {496, 4, "FREEMB"}, {496, 4, "FREEPCT"},
                    {496, 4, "STATUS"}};
    // The raw numbers differ from what the page shows: FREEPCT 455 is printed as 45.5 and 1000 as
    // 100.0, and STATUS 0 and 2 appear as Normal and Critical. The mount point /a<b is there to
    // need quoting.
    disk.rows = {{"hubagent:KXX", "/", be32(1200), be32(455), be32(0)},
                 {"hubagent:KXX", "/a<b", be32(-3), be32(1000), be32(2)}};
    hubsql.results[kDiskSelect] = disk;
  }
  void TearDown() override {
    hub.reset();  // releases the shared path through the fake, which must still be installed
    RequestTest::TearDown();
  }
  // Returns the result code only; the page, status and headers are left in the fixture's writer.
  int get(const std::string &query) {
    writer.setQuery(query);
    return WSQL_ParseRequest(&writer, hub.get());
  }
  // As a member of the derived class this is destroyed before the members of RequestTest, so the
  // hub has to be released in TearDown while the fake still exists.
  FakeHubSql hubsql;
};

TEST_F(FrontDoor, SmallQueryGivesTheResultDocumentToTheByte) {
  EXPECT_EQ(get("action=start&table=KXX.DISK"), 0);
  EXPECT_EQ(writer.status, WSQL_HTTP_STATUS_OK);
  EXPECT_EQ(writer.media, WSQL_MEDIA_XML);
  ASSERT_EQ(writer.headers.size(), 1u);
  EXPECT_EQ(writer.headers[0].first, WSQL_HEADER_CACHE);
  // Column names appear as attribute names, and only the text value that contains markup is
  // wrapped in CDATA. The comparison covers the whole output, so a changed line break fails too.
  EXPECT_EQ(writer.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<REQUEST xmlns:dt=\"urn:schemas-xml-data:datatypes\" >\n"
            "<PARMS>\n<action>start</action><table>KXX.DISK</table></PARMS>"
            "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n"
            "<DATA>\n"
            "<ROW>\n<System_Name>hubagent:KXX</System_Name>\n<Mount_Point>/</Mount_Point>\n"
            "<Free_MB dt=\"number\">1200</Free_MB>\n<Free_Percent dt=\"number\">45.5</Free_Percent>\n"
            "<Status dt=\"number\">Normal</Status>\n</ROW>\n"
            "<ROW>\n<System_Name>hubagent:KXX</System_Name>\n<Mount_Point><![CDATA[/a<b]]></Mount_Point>\n"
            "<Free_MB dt=\"number\">-3</Free_MB>\n<Free_Percent dt=\"number\">100.0</Free_Percent>\n"
            "<Status dt=\"number\">Critical</Status>\n</ROW>\n"
            "</DATA>\n</TABLE>\n</REQUEST>\n");
  EXPECT_EQ(hubsql.opensOf(kDiskSelect), 1);
  // A count of zero shows that the request took itself off the register once the answer was
  // written.
  EXPECT_EQ(WSQL_Request::registeredCount(), 0);
}

// The action is matched with its exact case, so Start is refused although start is valid. The
// return code is 0 even so, since the 400 page itself is the complete answer.
TEST_F(FrontDoor, UnknownOrMissingActionGetsThe400Page) {
  for (const char *q : {"action=Start&table=KXX.DISK", "action=addHub", "table=KXX.DISK", "action="}) {
    FakeWriter w;
    w.setQuery(q);
    EXPECT_EQ(WSQL_ParseRequest(&w, hub.get()), 0) << q;
    EXPECT_EQ(w.status, WSQL_HTTP_STATUS_BAD_REQUEST) << q;
    EXPECT_EQ(w.media, WSQL_MEDIA_HTML) << q;
    EXPECT_EQ(w.out,
              "<HTML><TITLE>Error</TITLE><BODY><H1>Error 400</H1><P>Invalid or missing action in query string.</P>"
              "</BODY></HTML>")
        << q;
  }
  EXPECT_EQ(hubsql.opens, 0);
}

TEST_F(FrontDoor, BadQueryItemsGetTheErrorPageAndReachNoHub) {
  // Malformed items give 1, while a well-formed query that fails later gives a KSH code. The long
  // query asks for eleven parma entries, 6 + 2 + 2 + 1, because targets and name take one each as
  // well.
  struct Case {
    const char *query;
    int rc;
  } cases[] = {
      {"action=start", 1},
      {"action=start&table=KXX.DISK&filter=A;EQ", 1},
      {"action=start&table=KXX.DISK&afilter=nosemicolon", 1},
      {"action=start&table=KXX.DISK&parma=abc", 1},
      {"action=start&table=KXX.DISK&parma=a;1&parma=a;1&parma=a;1&parma=a;1&parma=a;1&parma=a;1&targets=t&"
       "targets=t&name=n&name=n&parma=a;1",
       1},
      {"action=start&table=KXX.NOSUCH", KSH_NOTFOUND},
      {"action=start&table=KXX.DISK&filter=FREEMB;EQ;1%20OR%201=1", KSH_FAILED},
      {"action=start&table=KXX.DISK&column=A%22B", KSH_FAILED},
      {"action=delete&table=KXX.DISK%3BDROP&filter=A;EQ;1", KSH_NOTFOUND},
  };
  for (const Case &c : cases) {
    FakeWriter w;
    w.setQuery(c.query);
    EXPECT_EQ(WSQL_ParseRequest(&w, hub.get()), c.rc) << c.query;
    EXPECT_EQ(w.status, WSQL_HTTP_STATUS_FORBIDDEN) << c.query;
    EXPECT_NE(w.out.find("Unable to start request."), std::string::npos) << c.query;
    // The page repeats the return code in a table cell, so each case checks the same number twice.
    EXPECT_NE(w.out.find("<TD>" + std::to_string(c.rc) + "</TD>"), std::string::npos) << c.query << w.out;
  }
  // Looking at prepares is stricter than looking at opens: no statement was even handed over for
  // preparation.
  EXPECT_EQ(hubsql.prepares, 0);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0);
}

TEST_F(FrontDoor, QueryItemsFillTheRecord) {
  // Filter2 is accepted as another filter, so case and a trailing digit do not matter there. The
  // 17 items include repeated names, which are kept as separate entries.
  writer.setQuery(
      "action=start&table=T&filter=A;EQ;1&Filter2=B;GT;5&afilter=C;LT;5&parma=SITNAME;MySit;x&targets=*ALL&name=S1&"
      "history=yes&history=no&results=PARSE&type=anything&intv=%20-42x&column=C1&column=C2&thrunode=N1&sql=SELECT%201");
  writer.parseQueryString();
  ASSERT_EQ(writer.getNumQueryItems(), 17);
  WSQL_Request_t r;
  WSQL_ClearRequestRecord(&r);
  ASSERT_EQ(WSQL_FillQueryRecord(&writer, &r), 0);
  EXPECT_STREQ(r.table, "T");
  ASSERT_EQ(r.filterCount, 3);
  EXPECT_STREQ(r.filters[0].column, "A");
  EXPECT_STREQ(r.filters[0].oper, "EQ");
  EXPECT_STREQ(r.filters[0].value, "1");
  EXPECT_EQ(r.filters[0].isAfilter, 0);
  EXPECT_STREQ(r.filters[1].column, "B");
  EXPECT_EQ(r.filters[1].isAfilter, 0);
  EXPECT_STREQ(r.filters[2].column, "C");
  EXPECT_EQ(r.filters[2].isAfilter, 1);
  ASSERT_EQ(r.parmaCount, 3);
  EXPECT_STREQ(r.parma[0].name, "SITNAME");
  // Only the first semicolon separates name and value, so the rest, MySit;x, stays together.
  EXPECT_STREQ(r.parma[0].value, "MySit;x");
  // Targets and name have no list of their own here: they become the parma entries NODELIST and
  // SITNAME, in query order.
  EXPECT_STREQ(r.parma[1].name, "NODELIST");
  EXPECT_STREQ(r.parma[1].value, "*ALL");
  EXPECT_STREQ(r.parma[2].name, "SITNAME");
  EXPECT_STREQ(r.parma[2].value, "S1");
  // The later history=no does not undo the earlier yes.
  EXPECT_EQ(r.history, 1);
  EXPECT_EQ(r.parseResults, 1);
  // The value decodes to a blank, -42 and an x: the blank is skipped, the sign is kept and reading
  // stops at the x.
  EXPECT_EQ(r.interval, -42);
  ASSERT_EQ(r.columnCount, 2u);
  EXPECT_STREQ(r.columns[1], "C2");
  EXPECT_STREQ(r.thrunode, "N1");
  EXPECT_STREQ(r.sql, "SELECT 1");
}

// The value %3C is decoded once and goes into the statement as a plain <, but it is escaped as
// &lt; wherever the page repeats it. The xsl item adds the stylesheet line before the root
// element.
TEST_F(FrontDoor, InsertEchoesTheQueryItems) {
  EXPECT_EQ(get("action=insert&table=KXX.DISK&filter=MOUNTPT;EQ;/t%3Cmp&xsl=s.xsl"), 0);
  EXPECT_EQ(hubsql.opensOf("INSERT INTO KXX.DISK AT (\"*HUB\") ( MOUNTPT) VALUES( \"/t<mp\" )"), 1);
  EXPECT_EQ(writer.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"s.xsl\" ?>\n"
            "<REQUEST xmlns:dt=\"urn:schemas-xml-data:datatypes\" >\n"
            "<PARMS>\n<action>insert</action><table>KXX.DISK</table><filter>MOUNTPT;EQ;/t&lt;mp</filter>"
            "<xsl>s.xsl</xsl></PARMS>"
            "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n"
            "<DATA>\n<ROW>\n<RC>0</RC><action>insert</action><MOUNTPT>/t&lt;mp</MOUNTPT></ROW>\n</DATA>\n"
            "\n</TABLE>\n</REQUEST>\n");
}

TEST_F(FrontDoor, RawSqlShowsNoValueInParmsAndEmptyAnswerHasOnlyObject) {
  // The result has a column but no rows, so the page shows the object and no DATA block. In the
  // PARMS echo the sql item appears with its text left out.
  hubsql.results["SELECT ORIGINNODE FROM KXX.DISK WHERE ORIGINNODE = \"none\""] = {{{452, 32, "ORIGINNODE"}}, {}};
  EXPECT_EQ(get("action=start&table=KXX.DISK&sql=SELECT%20ORIGINNODE%20FROM%20KXX.DISK%20WHERE%20ORIGINNODE%20=%20"
                "%22none%22"),
            0);
  EXPECT_NE(writer.out.find("<PARMS>\n<action>start</action><table>KXX.DISK</table><sql></sql></PARMS>"
                            "<TABLE name=\"KXX.DISK\">\n<OBJECT>Disk</OBJECT>\n\n</TABLE>\n</REQUEST>\n"),
            std::string::npos)
      << writer.out;
}

TEST_F(FrontDoor, AccessListsDecideWhoMayReadAndWrite) {
  // The list is created with free as the function that releases its entries, so they have to come
  // from malloc, as those of strdup do.
  LinkedList *readers = new LinkedList(free);
  (void)readers->AppendEntry(strdup("reader"));
  hub->setQueryUserList(readers);
  // A query-string request carries no user id: a hub with access lists refuses it.
  EXPECT_EQ(get("action=start&table=KXX.DISK"), KSH_FAILED);
  EXPECT_EQ(writer.status, WSQL_HTTP_STATUS_FORBIDDEN);
  EXPECT_EQ(hubsql.opens, 0);

  // The user reader is on the query list only. For raw SQL the statement decides, not the action:
  // a plain SELECT passes, a DELETE does not, and neither does a SELECT followed by a second
  // statement.
  struct Case {
    const char *sql;
    const char *action;
    uint32_t methods;
    int rc;
  } cases[] = {
      {"SELECT ORIGINNODE FROM KXX.DISK", "start", QV_M_SQL, 0},
      {"DELETE FROM KXX.DISK", "start", QV_M_SQL, KSH_FAILED},
      {"SELECT 1; DELETE FROM KXX.DISK", "start", QV_M_SQL, KSH_FAILED},
      {nullptr, "start", QV_M_GET, 0},
      {nullptr, "insert", QV_M_ACTION, KSH_FAILED},
      {nullptr, "insert", QV_M_ALERT, KSH_FAILED},
  };
  for (const Case &c : cases) {
    FakeWriter w;
    // The fixture's record is shared by the cases, so without clearing it the filters would pile
    // up and the SQL text of an earlier case could remain.
    WSQL_ClearRequestRecord(&rec);
    rec.table = "KXX.DISK";
    rec.sql = c.sql;
    rec.methods = c.methods;
    WSQL_RecSetText(rec.userid, "reader");
    ASSERT_EQ(WSQL_RecAddFilter(&rec, "MOUNTPT", "EQ", "/", false), KSH_OK);
    // Declared after the writer, so the request is destroyed first and its writer pointer stays
    // valid for its whole life.
    WSQL_Request req(hub.get(), &w);
    ASSERT_EQ(req.InitReq(&rec, c.action), 0) << (c.sql ? c.sql : c.action);
    EXPECT_EQ(req.Start(), c.rc) << (c.sql ? c.sql : c.action);
    if (c.rc != 0) {
      EXPECT_STREQ(w.getErrorMessage(), "Hub User Access List Validation Failed.");
    }
    // Done is called after a refused Start as well as after a successful one.
    req.Done(0);
  }
}

// On a hub that validates users a query string runs with its own credentials, never on the
// server's logon: the query items, else HTTP Basic; without acceptable ones the 401 page.
TEST_F(FrontDoor, ValidatingHubQueryStringsLogOnWithTheirOwnCredentials) {
  // This setting makes the fake report a hub that validates users. It has to be in place before
  // the first request, which is when the server finds out.
  hubsql.attrs[112] = 1;
  const std::string kChallenge = "Basic realm=\"" + std::string(hub->getNEXName()) + "\", charset=\"UTF-8\"";
  // A malformed Basic header gives 401 even if the query holds a user id and password, but with a
  // well-formed header the query items win. A user id of 17 characters is refused with 403 before
  // any logon.
  struct Case {
    const char *what;
    const char *query;
    const char *authorization;
    int status;          // the answer's status
    const char *logon;   // the user id of the last logon, or null when the hub was not asked
  } cases[] = {
      {"no credentials", "action=delete&table=KXX.DISK&filter=MOUNTPT;EQ;/", nullptr,
       WSQL_HTTP_STATUS_UNAUTHORIZED, nullptr},
      {"another scheme", "action=delete&table=KXX.DISK&filter=MOUNTPT;EQ;/", "Negotiate abc",
       WSQL_HTTP_STATUS_UNAUTHORIZED, nullptr},
      {"malformed Basic", "action=start&table=KXX.DISK&userid=admin&password=pw", "Basic YWRtaW4=",
       WSQL_HTTP_STATUS_UNAUTHORIZED, nullptr},
      {"Basic", "action=start&table=KXX.DISK", "Basic YWRtaW46czNjcmV0", WSQL_HTTP_STATUS_OK, "admin"},
      {"items over Basic", "action=start&table=KXX.DISK&userid=bob&password=pw", "Basic YWRtaW46czNjcmV0",
       WSQL_HTTP_STATUS_OK, "bob"},
      {"user id too long", "action=start&table=KXX.DISK&userid=ABCDEFGHIJKLMNOPQ&password=pw", nullptr,
       WSQL_HTTP_STATUS_FORBIDDEN, nullptr},
  };
  for (const Case &c : cases) {
    // The first request also learns that the hub validates; later ones know it beforehand.
    for (int round = 0; round < 2; ++round) {
      FakeWriter w;
      w.setQuery(c.query);
      if (c.authorization) w.requestHeaders.emplace_back("authorization", c.authorization);
      // The fake keeps logons from all cases, so the count before the request marks where the new
      // ones begin.
      size_t logons = hubsql.logons.size();
      (void)WSQL_ParseRequest(&w, hub.get());
      EXPECT_EQ(w.status, c.status) << c.what << w.out;
      if (c.status == WSQL_HTTP_STATUS_UNAUTHORIZED) {
        EXPECT_NE(w.out.find("Invalid user ID or password."), std::string::npos) << c.what;
        ASSERT_EQ(w.headers.size(), 2u) << c.what;
        // The order matters to this check: the challenge comes first, the error header second.
        EXPECT_EQ(w.headers[0], std::make_pair(static_cast<int>(WSQL_HEADER_AUTHENTICATE), kChallenge))
            << c.what;
        // The reason, without the credentials.
        EXPECT_EQ(w.headers[1].first, static_cast<int>(WSQL_HEADER_ERROR)) << c.what;
        EXPECT_FALSE(w.headers[1].second.empty()) << c.what;
        EXPECT_EQ(w.headers[1].second.find("s3cret"), std::string::npos) << c.what;
      }
      // A logon with an empty user id is not the caller's own and may occur while the server finds
      // out about the hub. Only entries with a user id count, and refused cases must have none.
      bool privateLogon = false;
      for (size_t i = logons; i < hubsql.logons.size(); ++i)
        if (hubsql.logons[i].userid[0] != '\0') privateLogon = true;
      if (c.logon) {
        // This holds in both rounds, so each request logs on again instead of reusing the path of
        // the round before.
        ASSERT_GT(hubsql.logons.size(), logons) << c.what;
        EXPECT_EQ(WSQL_RecText(hubsql.logons.back().userid), c.logon) << c.what;
        // The password has to come from the same source as the user id; bob from the query must
        // not be paired with the password from the header.
        EXPECT_EQ(WSQL_RecText(hubsql.logons.back().password), std::string(c.logon) == "bob" ? "pw" : "s3cret");
      } else {
        EXPECT_FALSE(privateLogon) << c.what;
      }
    }
  }
  // The two delete cases were refused, so their statement must not have been opened in either
  // round.
  EXPECT_EQ(hubsql.opensOf("DELETE FROM KXX.DISK AT (\"*HUB\") WHERE MOUNTPT = \"/\""), 0);
  EXPECT_EQ(WSQL_Request::registeredCount(), 0);
}

TEST_F(FrontDoor, LoginAcceptedRefusedAndIncomplete) {
  // The hub validates users: the first path is the shared one, the second the caller's.
  hubsql.attrs[112] = 1;
  // The statuses are used up in order: the shared path succeeds and the caller's own is refused.
  // With a single refusal the shared path would fail first and the login itself would not be
  // tested.
  hubsql.createPathStatus = {0, HUBSQL_LOGON_REFUSED};
  EXPECT_EQ(get("action=login&userid=bob&password=wrong"), HUBSQL_LOGON_REFUSED);
  EXPECT_EQ(writer.status, WSQL_HTTP_STATUS_UNAUTHORIZED);
  EXPECT_EQ(writer.out,
            "<HTML><HEAD><META HTTP-EQUIV='Refresh' CONTENT='2; URL=login.htm'></META><TITLE>Error</TITLE></HEAD>"
            "<BODY><H1>Error 401</H1> <P>Invalid user ID or password.</P></BODY></HTML>");
  // At least two logons must be recorded, and the last is the caller's; only its first three
  // characters are compared with bob.
  ASSERT_GE(hubsql.logons.size(), 2u);
  EXPECT_EQ(std::string(hubsql.logons.back().userid, 3), "bob");

  FakeWriter ok;
  ok.setQuery("action=login&userid=bob&password=right");
  EXPECT_EQ(WSQL_ParseRequest(&ok, hub.get()), 0);
  EXPECT_NE(ok.status, WSQL_HTTP_STATUS_UNAUTHORIZED);

  // A login takes exactly a user id and a password. An extra item or a missing password returns 1
  // with neither header nor page written, unlike a refused login, which gets the 401 page.
  for (const char *q : {"action=login&userid=bob&password=x&lang=en", "action=login&userid=bob"}) {
    FakeWriter w;
    w.setQuery(q);
    EXPECT_EQ(WSQL_ParseRequest(&w, hub.get()), 1) << q;
    EXPECT_EQ(w.headerCalls, 0) << q;
    EXPECT_TRUE(w.out.empty()) << q;
  }
  // Longer than a logon field: refused, never cut into another user id.
  FakeWriter lng;
  lng.setQuery("action=login&userid=ABCDEFGHIJKLMNOPQ&password=x");
  EXPECT_EQ(WSQL_ParseRequest(&lng, hub.get()), HUBSQL_LOGON_REFUSED);
  EXPECT_EQ(lng.status, WSQL_HTTP_STATUS_UNAUTHORIZED);
}

TEST_F(FrontDoor, HubAdministrationNeedsALogonWithUpdateAccess) {
  LinkedList *admins = new LinkedList(free);
  (void)admins->AppendEntry(strdup("admin"));
  hub->setUpdateUserList(admins);
  // Each query lacks one thing: credentials, a user on the update list, the aliasname, or the #
  // (%23) in front of a hub number. The third and fifth use admin, so they fail on their items and
  // not on access.
  const char *refused[] = {
      "action=addhub&nexname=HUB1&servicename=soap2&aliasname=h1",
      "action=addhub&nexname=HUB1&servicename=soap2&aliasname=h1&userid=someone&password=x",
      "action=addhub&nexname=HUB1&servicename=soap2&userid=admin&password=x",
      "action=delhub&DelHubList=%232",
      "action=delhub&DelHubList=2&userid=admin&password=x",
      "action=delhub&DelHubList=%232&userid=someone&password=x",
  };
  for (const char *q : refused) {
    FakeWriter w;
    w.setQuery(q);
    EXPECT_EQ(WSQL_ParseRequest(&w, hub.get()), 1) << q;
    EXPECT_EQ(w.status, WSQL_HTTP_STATUS_FORBIDDEN) << q;
    EXPECT_NE(w.out.find("Unable to start request."), std::string::npos) << q;
  }
  FakeWriter w;
  // The list decodes to #2#5, two numbers each led by its own #. Accepting it shows that the
  // refusals above came from the queries and not from the set-up.
  w.setQuery("action=delhub&DelHubList=%232%235&userid=admin&password=x");
  EXPECT_EQ(WSQL_ParseRequest(&w, hub.get()), 0);
  EXPECT_EQ(w.out.find("Unable to start request."), std::string::npos);
}

// The item is spelled Password with a capital, so leaving it out of the echo must not depend on
// case.
TEST_F(FrontDoor, InsertEchoNeverShowsAPassword) {
  EXPECT_EQ(get("action=insert&table=KXX.DISK&filter=MOUNTPT;EQ;/tmp&Password=s3cret"), 0);
  // Finding the success row first proves that the echo page was written; an empty or error page
  // would pass the next check without showing anything.
  EXPECT_NE(writer.out.find("<RC>0</RC>"), std::string::npos);
  EXPECT_EQ(writer.out.find("s3cret"), std::string::npos) << writer.out;
}
