/*
 * Feeds SOAP and plain XML request bodies to the request parser and checks the record, action,
 * return code and error message that come out. In the SoapParse tests, building a Parsed does the
 * whole parse, and the test then only reads its members. The SoapStart test goes one layer up: it
 * passes bodies together with a hub to WSQL_StartSoapRequest and checks the message, the
 * client-error flag and the client address. Both layers report errors through a FakeWriter in
 * memory, so no HTTP server is involved.
 */
#include "server/front/kshsoap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/kshxml.h"
#include "server/request/kshrec.h"
#include "soapcatalog.h"
#include "unit/http/fakewriter.h"

namespace {

// One parse of a body into a fresh record.
struct Parsed {
  // Writer, document, record and body live side by side in one object, so any pointer the record
  // keeps into the document or the body stays valid while a test reads it.
  FakeWriter w;
  KSH_XML doc;
  WSQL_Request_t rec;
  const char *action = nullptr;
  // The parser takes a writable char pointer, so the text is copied here and the caller's string
  // or literal is left alone.
  std::string body;
  int rc = -1;
  explicit Parsed(const std::string &text) : body(text) {
    // The record is cleared before the parse because tests also check what a body does not set,
    // such as a columnCount of 0 or a null sql.
    WSQL_ClearRequestRecord(&rec);
    rc = WSQL_ParseSoapRequest(&w, nullptr, &body[0], body.size(), &rec, &action, &doc);
  }
  // A null column pointer is shown as "(null)", since a std::string must not be built from a null
  // pointer. The index is used as it comes.
  std::string col(int i) const { return rec.columns[i] ? rec.columns[i] : "(null)"; }
  std::string val(int i) const { return rec.values[i] ? rec.values[i] : "(null)"; }
};

// Puts the text inside the Body as it stands, without escaping, so the inner text must itself be
// well-formed XML.
std::string envelope(const std::string &inner) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>" + inner +
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Each row is parsed on its own. The rows cover the declared prefix, another prefix, the default
// namespace and no envelope at all, then bodies that are refused and method names that are not
// recognised.
TEST(SoapParse, EnvelopesAreRecognisedByNamespaceUnderAnyPrefix) {
  struct Case {
    const char *body;
    int rc;
    // Zero means that no method bit may be set. That goes for refused bodies, and also for
    // QV_Unknown and for qv_get: names are matched with their case, and an unrecognised one still
    // parses with return code 0.
    uint32_t method;
    const char *error;
  } cases[] = {
      {"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
       "<QV_Get><table>KXX.DISK</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       0, QV_M_GET, nullptr},
      // The literal spelling works even without its declaration.
      {"<SOAP-ENV:Envelope><SOAP-ENV:Body><QV_Get><table>T</table></QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>", 0,
       QV_M_GET, nullptr},
      {"<soap-env:Envelope xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap-env:Header/>"
       "<soap-env:Body><ns0:QV_Alert xmlns:ns0=\"urn:x\"><name>S</name></ns0:QV_Alert></soap-env:Body>"
       "</soap-env:Envelope>",
       0, QV_M_ALERT, nullptr},
      {"<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><QV_Reset/></Body></Envelope>", 0,
       QV_M_RESET, nullptr},
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header/></s:Envelope>", 1, 0,
       "Invalid SOAP message"},
      {"<SOAP-ENV:Envelope><SOAP-ENV:Header/></SOAP-ENV:Envelope>", 1, 0, "Invalid SOAP message"},
      // A bare method element is plain XML.
      {"<QV_Get><table>T</table></QV_Get>", 0, QV_M_GET, nullptr},
      {"<request><QV_WTO><data>x</data></QV_WTO></request>", 0, QV_M_WTO, nullptr},
      {"<QV_Get><table>T</table>", 1, 0, "XML parse error"},
      {"not xml at all", 1, 0, "XML parse error"},
      // Document type declarations are refused before any entity is expanded.
      {"<?xml version=\"1.0\"?><!DOCTYPE lol [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
       "<QV_Get><table>&b;</table></QV_Get>",
       1, 0, "XML parse error"},
      {"<QV_Unknown><table>T</table></QV_Unknown>", 0, 0, nullptr},
      {"<qv_get><table>T</table></qv_get>", 0, 0, nullptr},
      {"<QV_Login/>", 0, QV_M_LOGIN, nullptr},
  };
  for (const Case &c : cases) {
    Parsed p(c.body);
    EXPECT_EQ(p.rc, c.rc) << c.body;
    // Only the upper 16 bits are compared, because methods also carries the action. A QV_Get
    // without an action element holds QV_M_GET together with QV_A_START, and the mask drops the
    // start bit.
    EXPECT_EQ(p.rec.methods & 0xFFFF0000u, c.method) << c.body;
    if (c.method) {
      EXPECT_NE(p.rec.requestType & QV_T_SOAPMETHOD, 0u) << c.body;
    }
    if (c.error) {
      EXPECT_STREQ(p.w.getErrorMessage(), c.error) << c.body;
      EXPECT_TRUE(p.w.isClientError()) << c.body;
    } else {
      // An unrecognised method name also takes this branch: the parser leaves the writer without
      // an error, and refusing the request is left to the driver, as the SoapStart test shows with
      // QV_Nothing.
      EXPECT_FALSE(p.w.isRequestErrorSet()) << c.body;
    }
  }
}

// One body carries nearly every query element at once, followed by short bodies for the forms that
// exclude each other or need a record of their own.
TEST(SoapParse, QueryElements) {
  Parsed p(envelope(
      "<q:QV_Get xmlns:q=\"urn:x\" persist=\"YES\"><q:object>Disk</q:object><targets>*ALL</targets>"
      "<parma>SITNAME;MySit;x</parma><parma>B;2</parma>"
      "<filter>FREEMB;GT;100</filter><filter>STATUS;EQ;0</filter><afilter>Free_MB;LT;5</afilter>"
      "<column>ORIGINNODE</column><column>FREEMB</column><history>yes</history><intv>15</intv>"
      "<userid>sysadmin</userid><password>secret</password><hub>HUB_DEMO</hub><thrunode>REMOTE_EAST</thrunode>"
      "<results>Parse</results></q:QV_Get>"));
  ASSERT_EQ(p.rc, 0);
  // The body has no action element, so the action falls back to "start" and QV_A_START joins the
  // method bit.
  EXPECT_STREQ(p.action, "start");
  EXPECT_EQ(p.rec.methods, QV_M_GET | QV_A_START);
  // An object element fills the same table field as a table element would. QV_E_OBJECT is what
  // tells later code that the name is an object name.
  EXPECT_STREQ(p.rec.table, "Disk");
  EXPECT_NE(p.rec.elements & QV_E_OBJECT, 0u);
  EXPECT_NE(p.rec.elements & QV_E_PERSIST, 0u);
  EXPECT_NE(p.rec.requestType & QV_T_ALLTARGETS, 0u);
  // Two parma elements give three entries because targets is stored as a parma too, under the name
  // NODELIST and ahead of the explicit ones.
  ASSERT_EQ(p.rec.parmaCount, 3);
  EXPECT_STREQ(p.rec.parma[0].name, "NODELIST");
  EXPECT_STREQ(p.rec.parma[1].name, "SITNAME");
  // Only the first semicolon separates name from value: "SITNAME;MySit;x" becomes SITNAME and
  // "MySit;x".
  EXPECT_STREQ(p.rec.parma[1].value, "MySit;x");
  EXPECT_STREQ(p.rec.parma[2].value, "2");
  // Only the "filter" elements are read when both kinds are given.
  ASSERT_EQ(p.rec.filterCount, 2);
  EXPECT_STREQ(p.rec.filters[0].column, "FREEMB");
  EXPECT_STREQ(p.rec.filters[0].oper, "GT");
  EXPECT_STREQ(p.rec.filters[0].value, "100");
  EXPECT_EQ(p.rec.filters[0].isAfilter, 0);
  ASSERT_EQ(p.rec.columnCount, 2u);
  EXPECT_EQ(p.col(1), "FREEMB");
  // Zero because the names came in column elements; the attribute elements in the next body set it
  // to 1.
  EXPECT_EQ(p.rec.attributeForm, 0);
  EXPECT_EQ(p.rec.history, 1);
  EXPECT_EQ(p.rec.interval, 15);
  EXPECT_EQ(p.rec.parseResults, 1);
  // Userid and password are fixed-length fields that a 16-character value fills completely, so
  // they are read through WSQL_RecText and not compared as C strings.
  EXPECT_EQ(WSQL_RecText(p.rec.userid), "sysadmin");
  EXPECT_EQ(WSQL_RecText(p.rec.password), "secret");
  EXPECT_STREQ(p.rec.hub, "HUB_DEMO");
  EXPECT_STREQ(p.rec.thrunode, "REMOTE_EAST");

  // This body names neither table nor object. "Disk.Free_MB" is split at the dot: Disk becomes the
  // table and sets QV_E_OBJECT, and Free_MB becomes the column. Mount_Point has no dot and is kept
  // whole.
  Parsed a("<QV_Get><attribute>Disk.Free_MB</attribute><attribute>Mount_Point</attribute>"
           "<afilter>Free_MB;LT;5;6</afilter></QV_Get>");
  ASSERT_EQ(a.rc, 0);
  EXPECT_STREQ(a.rec.table, "Disk");
  EXPECT_NE(a.rec.elements & QV_E_OBJECT, 0u);
  EXPECT_EQ(a.rec.attributeForm, 1);
  EXPECT_EQ(a.col(0), "Free_MB");
  EXPECT_EQ(a.col(1), "Mount_Point");
  ASSERT_EQ(a.rec.filterCount, 1);
  EXPECT_EQ(a.rec.filters[0].isAfilter, 1);
  // A filter is split at its first two semicolons only, so "Free_MB;LT;5;6" leaves "5;6" as the
  // value.
  EXPECT_STREQ(a.rec.filters[0].value, "5;6");

  // Columns are read only for the start action.
  Parsed d("<QV_Get><table>T</table><action>delete</action><column>A</column></QV_Get>");
  EXPECT_STREQ(d.action, "delete");
  // An explicit action element adds QV_M_ACTION beside the method's own bit, and QV_A_DELETE takes
  // the place of the default start bit.
  EXPECT_EQ(d.rec.methods, QV_M_GET | QV_M_ACTION | QV_A_DELETE);
  EXPECT_EQ(d.rec.columnCount, 0u);

  // The interval is read leniently: leading blanks and a sign are accepted, reading stops at the
  // first character that is not a digit, text without digits gives 0, and a number too large for
  // an int is held at 2147483647.
  struct Intv {
    const char *text;
    int value;
  } intvs[] = {{" -3x", -3}, {"abc", 0}, {"99999999999999", 2147483647}, {"+42", 42}};
  for (const Intv &k : intvs) {
    Parsed i(std::string("<QV_Get><table>T</table><intv>") + k.text + "</intv></QV_Get>");
    EXPECT_EQ(i.rec.interval, k.value) << k.text;
  }

  // The handle may be given as an attribute of the method or as a child element; both end up in
  // the same field.
  Parsed h("<QV_Get handle=\"12\"><table>T</table></QV_Get>");
  EXPECT_STREQ(h.rec.handle, "12");
  Parsed h2("<QV_Get><PersistRequest/><handle>7</handle><table>T</table></QV_Get>");
  EXPECT_STREQ(h2.rec.handle, "7");
  // An empty PersistRequest element sets the same flag as the persist="YES" attribute in the first
  // body.
  EXPECT_NE(h2.rec.elements & QV_E_PERSIST, 0u);
}

TEST(SoapParse, StatusAndActivationElementsBecomeColumnPairs) {
  Parsed p("<QV_Alert><name>Disk_Space_Low</name><source>web02:KXX</source><item>/tmp</item><type>pure</type>"
           "<data>full</data><userid>op</userid></QV_Alert>");
  ASSERT_EQ(p.rc, 0);
  // A QV_Alert has no action element here, and its action becomes "insert" where a query would get
  // "start".
  EXPECT_STREQ(p.action, "insert");
  EXPECT_STREQ(p.rec.situation, "Disk_Space_Low");
  // The pairs come in the parser's order and not in the document's: item and type stand before
  // data in the body, yet RESULTS precedes ATOMIZE. The type "pure" is turned into "1", and userid
  // yields no pair, which leaves five.
  const char *expect[][2] = {{"SITNAME", "Disk_Space_Low"}, {"ORIGINNODE", "web02:KXX"}, {"RESULTS", "full"},
                             {"ATOMIZE", "/tmp"}, {"TYPE", "1"}};
  ASSERT_EQ(p.rec.columnCount, 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(p.col(i), expect[i][0]);
    EXPECT_EQ(p.val(i), expect[i][1]);
  }
  EXPECT_NE(p.rec.elements & QV_E_DATA, 0u);

  // The other status methods ignore "type".
  Parsed r("<QV_Reset><name>S</name><type>pure</type></QV_Reset>");
  EXPECT_EQ(r.rec.elements & QV_E_TYPE, 0u);
  // Only the name is left, stored as its single column pair.
  EXPECT_EQ(r.rec.columnCount, 1u);

  Parsed children("<QV_Alert><name>S</name><data><Disk.Free_MB>5</Disk.Free_MB><Disk.Status>2</Disk.Status>"
                  "</data></QV_Alert>");
  // When data holds child elements instead of text, each child becomes an item: the tag is the
  // column, "=" is the operator and the text is the value. Dotted tags such as Disk.Free_MB are
  // not split here.
  ASSERT_EQ(children.rec.dataCount, 2);
  EXPECT_STREQ(children.rec.dataItems[0].column, "Disk.Free_MB");
  EXPECT_STREQ(children.rec.dataItems[0].oper, "=");
  EXPECT_STREQ(children.rec.dataItems[1].value, "2");

  Parsed act("<QV_Activate><name>CPU_Busy</name><type>Policy</type><source>db01:KXX</source></QV_Activate>");
  ASSERT_EQ(act.rec.columnCount, 3u);
  // QV_Activate maps the elements to other columns than QV_Alert does: name goes to OBJNAME
  // instead of SITNAME, source to NODEL instead of ORIGINNODE, and the type Policy is stored as
  // the OBJCLASS number 5130.
  EXPECT_EQ(act.col(0) + "=" + act.val(0), "OBJNAME=CPU_Busy");
  EXPECT_EQ(act.col(1) + "=" + act.val(1), "NODEL=db01:KXX");
  EXPECT_EQ(act.col(2) + "=" + act.val(2), "OBJCLASS=5130");

  Parsed row("<QV_Action><table>O4SRV.TOBJACCL</table><action>insert</action><name>S</name><row>"
             "<column name=\"OBJNAME\">S</column><column name=\"OPERATION\">R</column><column>x</column></row>"
             "</QV_Action>");
  EXPECT_EQ(row.rec.rowCount, 1);
  // The row has three column elements, but the last has no name attribute and is left out, so two
  // pairs remain.
  ASSERT_EQ(row.rec.columnCount, 2u);
  EXPECT_EQ(row.col(1) + "=" + row.val(1), "OPERATION=R");
  ASSERT_EQ(row.rec.parmaCount, 1);
  // For QV_Action the name element is passed as a SITNAME parma and not as a column pair, so it
  // does not mix with the columns of the row.
  EXPECT_STREQ(row.rec.parma[0].name, "SITNAME");
}

TEST(SoapParse, CommandMethodsCarryNamedValues) {
  Parsed w("<QV_WTO><data>disk full</data><severity>2</severity><category>ops</category></QV_WTO>");
  // The command methods reuse the filter array for their named values: the tag goes into column,
  // the text into value, and oper stays null. Code that walks filters must therefore allow for a
  // null operator.
  ASSERT_EQ(w.rec.filterCount, 3);
  EXPECT_STREQ(w.rec.filters[0].column, "data");
  EXPECT_EQ(w.rec.filters[0].oper, nullptr);
  EXPECT_STREQ(w.rec.filters[1].value, "2");
  EXPECT_NE(w.rec.elements & (QV_E_DATA | QV_E_SEVERITY | QV_E_CATEGORY), 0u);

  Parsed t("<QV_Thresholds><targets>web01:KXX</targets><name>Disk_Space_Low</name><keyname>Disk.Mount_Point</keyname>"
           "<keyvalue>/var</keyvalue><thresholdname>Disk.Free_MB</thresholdname><thresholdvalue>5</thresholdvalue>"
           "</QV_Thresholds>");
  ASSERT_EQ(t.rc, 0);
  // The table comes from the prefix of the dotted names, and the filters keep only the part after
  // the dot: "Disk.Mount_Point" gives Disk and "Mount_Point". Unlike QV_Get with attribute
  // elements, QV_E_OBJECT stays clear.
  EXPECT_STREQ(t.rec.table, "Disk");
  EXPECT_EQ(t.rec.elements & QV_E_OBJECT, 0u);
  ASSERT_EQ(t.rec.filterCount, 5);
  EXPECT_STREQ(t.rec.filters[1].column, "keyname");
  EXPECT_STREQ(t.rec.filters[1].value, "Mount_Point");
  EXPECT_STREQ(t.rec.filters[3].value, "Free_MB");

  // An override document is handed on as well-formed XML.
  Parsed o("<QV_Thresholds><target>x</target><overrides><situation name=\"a&amp;b\">1 &lt; 2</situation>"
           "</overrides><thresholdname>ignored</thresholdname></QV_Thresholds>");
  // Once overrides is present it is the only value kept; the thresholdname after it adds no
  // filter.
  ASSERT_EQ(o.rec.filterCount, 1);
  EXPECT_STREQ(o.rec.filters[0].column, "overrides");
  // The value is the inside of the overrides element without its own tag. The ampersand and the
  // less-than sign are escaped again, because raw characters would keep the text from being parsed
  // a second time.
  EXPECT_STREQ(o.rec.filters[0].value, "<situation name=\"a&amp;b\">1 &lt; 2</situation>");
  EXPECT_NE(o.rec.requestType & QV_T_OVERRIDES, 0u);
}

TEST(SoapParse, LimitsRefuseTheRequestWithAFault) {
  std::string parma, filters, columns;
  // Eleven parma settings, 21 filters and 201 columns are each enough to be refused.
  for (int i = 0; i < 11; ++i) parma += "<parma>P" + std::to_string(i) + ";v</parma>";
  for (int i = 0; i < 21; ++i) filters += "<filter>A;EQ;" + std::to_string(i) + "</filter>";
  for (int i = 0; i < 201; ++i) columns += "<column>C" + std::to_string(i) + "</column>";
  // Besides the counts, the rows cover entries lacking a part, such as "A;EQ" without a value, and
  // 17-character credentials. The userid message quotes the userid, while the password message
  // gives only its length.
  struct Case {
    std::string body;
    const char *message;
  } cases[] = {
      {"<QV_Get><table>T</table>" + parma + "</QV_Get>", "Request ///nex/soap has too many parma settings."},
      {"<QV_Get><table>T</table><parma>nosemicolon</parma></QV_Get>",
       "Request ///nex/soap has incorrectly formatted parma."},
      {"<QV_Get><table>T</table>" + filters + "</QV_Get>", "Malformed filter"},
      {"<QV_Get><table>T</table><filter>A;EQ</filter></QV_Get>", "Malformed filter"},
      {"<QV_Get><table>T</table>" + columns + "</QV_Get>", "Request ///nex/soap has too many column values."},
      {"<QV_Get><table>T</table><userid>abcdefghijklmnopq</userid></QV_Get>",
       "Request ///nex/soap Userid 'abcdefghijklmnopq' Length exceeds 16."},
      {"<QV_Get><table>T</table><password>abcdefghijklmnopq</password></QV_Get>",
       "Request ///nex/soap Password Length 17 exceeds 16."},
      {"<QV_Get><table>T</table><filter>A;EQ;x$mmdd$</filter></QV_Get>", "Invalid afilter date/time stamp variable."},
  };
  for (const Case &c : cases) {
    Parsed p(c.body);
    EXPECT_NE(p.rc, 0) << c.message;
    EXPECT_STREQ(p.w.getErrorMessage(), c.message);
    EXPECT_TRUE(p.w.isClientError());
    // The counts are checked after a refusal as well: they must stay within the limits, so that
    // code looking at a refused record does not walk past its arrays.
    EXPECT_LE(p.rec.parmaCount, WSQL_REC_MAXPARMA);
    EXPECT_LE(p.rec.filterCount, WSQL_REC_MAXFILTERS);
    EXPECT_LE(p.rec.columnCount, static_cast<uint32_t>(WSQL_REC_MAXCOLUMNS));
  }
  // Exactly 16 characters fill the field and are kept whole.
  Parsed p("<QV_Get><table>T</table><userid>abcdefghijklmnop</userid><password>0123456789abcdef</password></QV_Get>");
  // This is the accepted side of the limit; the rows above show 17 characters being refused.
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(WSQL_RecText(p.rec.userid), "abcdefghijklmnop");
  EXPECT_EQ(WSQL_RecText(p.rec.password), "0123456789abcdef");
}

// The checks of the whole document cost time in proportion to its size, however it nests.
TEST(SoapParse, DeeplyNestedBodiesAndMethodsAreCheckedInOneWalk) {
  std::string body = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                     "<SOAP-ENV:Body><QV_Get><table>T</table>";
  // These Body elements have no namespace and sit inside QV_Get, so they do not count as a second
  // SOAP Body. A check that scanned the whole subtree again at every level would take about 100000
  // * 100000 / 2, or five billion, steps.
  for (int i = 0; i < 100000; ++i) body += "<Body>";
  for (int i = 0; i < 100000; ++i) body += "</Body>";
  body += "</QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  Parsed p(body);
  EXPECT_EQ(p.rc, 0);
  EXPECT_STREQ(p.rec.table, "T");
}

TEST(SoapParse, DeeplyNestedDocumentsCostNoStack) {
  std::string body;
  // With 100000 levels, parsing or searching by one recursive call per element could exhaust the
  // stack, so both have to work without recursion.
  for (int i = 0; i < 100000; ++i) body += "<a>";
  body += "<QV_Get><table>T</table></QV_Get>";
  for (int i = 0; i < 100000; ++i) body += "</a>";
  Parsed p(body);
  // The method is found by walking down first children however deep it sits.
  EXPECT_EQ(p.rec.methods & QV_M_GET, QV_M_GET);
  EXPECT_STREQ(p.rec.table, "T");
}

// Request elements come from inside the method element only: what sits in the Header or beside
// the method is never read, and a document naming two methods or holding two Bodies is refused.
TEST(SoapParse, ElementsAreReadOnlyInsideTheMethodElement) {
  const std::string ns = "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"";
  // This element is the probe: reading it from any place outside the method would make rec.sql
  // non-null.
  const std::string del = "<sql>DELETE FROM O4SRV.TOBJACCL</sql>";
  // Stray elements in the Header or beside the method are passed over with return code 0. A Body
  // inside the Header is not the envelope's own and is passed over too, but two Bodies directly
  // under the Envelope are refused even if one of them names no method.
  struct Case {
    std::string what;
    std::string body;
    int rc;
  } cases[] = {
      {"header", "<SOAP-ENV:Envelope " + ns + "><SOAP-ENV:Header>" + del + "<table>O4SRV.TOBJACCL</table>"
                 "</SOAP-ENV:Header><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table></QV_Get></SOAP-ENV:Body>"
                 "</SOAP-ENV:Envelope>", 0},
      {"sibling", envelope("<QV_Get><table>KXX.DISK</table></QV_Get><extra>" + del + "</extra>"), 0},
      {"wrapper sibling", "<request><QV_Get><table>KXX.DISK</table></QV_Get>" + del + "</request>", 0},
      {"sibling method", envelope("<QV_Get><table>KXX.DISK</table></QV_Get><QV_SQL>" + del + "</QV_SQL>"), 1},
      {"method in the header", "<SOAP-ENV:Envelope " + ns + "><SOAP-ENV:Header><QV_SQL>" + del + "</QV_SQL>"
                               "</SOAP-ENV:Header><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table></QV_Get>"
                               "</SOAP-ENV:Body></SOAP-ENV:Envelope>", 1},
      {"method inside the method", envelope("<QV_Get><table>KXX.DISK</table><QV_Get>" + del + "</QV_Get></QV_Get>"),
       1},
      {"second body", "<SOAP-ENV:Envelope " + ns + "><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table></QV_Get>"
                      "</SOAP-ENV:Body><SOAP-ENV:Body><QV_SQL>" + del + "</QV_SQL></SOAP-ENV:Body>"
                      "</SOAP-ENV:Envelope>", 1},
      {"body in the header", "<SOAP-ENV:Envelope " + ns + "><SOAP-ENV:Header><SOAP-ENV:Body>" + del +
                             "</SOAP-ENV:Body></SOAP-ENV:Header><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table>"
                             "</QV_Get></SOAP-ENV:Body></SOAP-ENV:Envelope>", 0},
      {"body before the body", "<SOAP-ENV:Envelope " + ns + "><SOAP-ENV:Body><extra>" + del + "</extra>"
                               "</SOAP-ENV:Body><SOAP-ENV:Body><QV_Get><table>KXX.DISK</table></QV_Get>"
                               "</SOAP-ENV:Body></SOAP-ENV:Envelope>", 1},
  };
  for (Case &c : cases) {
    Parsed p(c.body);
    EXPECT_EQ(p.rc, c.rc) << c.what;
    // Holds for accepted and refused rows alike: a refused document must not leave the stray
    // statement in the record either.
    EXPECT_EQ(p.rec.sql, nullptr) << c.what;
    if (c.rc == 0) {
      // The header row also carries a table element with another name, so this shows that the
      // table was taken from the method.
      EXPECT_STREQ(p.rec.table, "KXX.DISK") << c.what;
      EXPECT_FALSE(p.w.isRequestErrorSet()) << c.what;
    } else {
      EXPECT_STREQ(p.w.getErrorMessage(), "Invalid SOAP message") << c.what;
      EXPECT_TRUE(p.w.isClientError()) << c.what;
    }
  }
  // The meta methods hold whole requests: their inner methods are theirs to read.
  Parsed meta("<QV_Export><request><QV_Get><table>KXX.DISK</table></QV_Get></request></QV_Export>");
  // Two method elements would be refused elsewhere, but the QV_Get inside QV_Export counts as its
  // content, and only the outer method is required in the record.
  EXPECT_EQ(meta.rc, 0);
  EXPECT_EQ(meta.rec.methods & QV_M_EXPORT, QV_M_EXPORT);
}

}  // namespace

#include "server/hub/kshhub.h"

namespace {

// The checks of the driver that refuse a request before it reaches the hub.
TEST(SoapStart, ChecksRefuseBeforeAnyHubAccess) {
  // Each body breaks one rule and is otherwise complete enough to get as far as that check.
  // QV_Login is refused like an unknown method, although the parser gives it a method bit of its
  // own.
  struct Case {
    // Handed to setValidate. The row with 3 is refused for having no userid or password; rows with
    // 0 get past that check without credentials and reach the one they are about.
    int validate;
    const char *body;
    const char *message;
    bool client;
  } cases[] = {
      {0, "<QV_Nothing><table>T</table></QV_Nothing>", "Invalid or missing QV method in string.", true},
      {0, "<QV_Login><userid>u</userid></QV_Login>", "Invalid or missing QV method in string.", true},
      {3, "<QV_Get><table>KXX.DISK</table></QV_Get>", "Missing Userid or Password for NEX validation.", true},
      {0, "<QV_Get><hub>NO_SUCH_HUB</hub><table>T</table></QV_Get>", "Invalid Hub Alias.", true},
      {0, "<QV_WTO><severity>1</severity></QV_WTO>", "Must specify data for QV WTO method", true},
      {0, "<QV_Alert><name>S</name></QV_Alert>", "Invalid or missing source name for QV_Alert.", true},
      {0, "<QV_Reset><source>s</source></QV_Reset>", "Invalid or missing object name.", true},
      {0, "<QV_Deactivate><name>S</name></QV_Deactivate>", "Invalid or missing object name.", true},
      // The results checks are the status methods' only.
      {0, "<QV_Deactivate><results>r</results></QV_Deactivate>", "Invalid or missing object name.", true},
      {0, "<QV_Reset><name>S</name><results>r</results></QV_Reset>",
       "Missing timestamp for results in QV status method.", true},
      {0, "<QV_Acknowledge><name>S</name><expire>-5</expire></QV_Acknowledge>", "Invalid QV_Alert expire value.", true},
      {0, "<QV_Thresholds><overrides><x/></overrides></QV_Thresholds>",
       "Must specify a target with QV Thresholds method", true},
      {0, "<QV_Thresholds><target>t</target><name>S</name><thresholdname>Disk.Free_MB</thresholdname>"
          "<thresholdvalue>1</thresholdvalue><keyname>Disk.Status</keyname></QV_Thresholds>",
       "Must specify a key value with key name for QV Thresholds method", true},
      {0, "<QV_Get><targets>x</targets></QV_Get>", "Invalid or missing object or table in request string.", true},
      {0, "<QV_Get><table>T</table><action>update</action></QV_Get>", "Invalid or missing action in query string.",
       true},
      {0, "<QV_Action><table>T</table></QV_Action>", "Invalid or missing action in query string.", true},
      {0, "<QV_Export><request/></QV_Export>", "Export filename or warehouse missing.", true},
  };
  // Must come before the requests, so that names such as KXX.DISK and Disk can be found in the
  // process catalog.
  SoapTestCatalog();
  for (const Case &c : cases) {
    // Hub and writer are new for each case, so an error set by one body cannot be mistaken for the
    // result of the next.
    WSQL_Hub hub("HUB_DEMO", "soap", "HUB_DEMO", nullptr);
    hub.setServerPathText("QV/DS:{SERVER=SRVR01 USER=KSH}", "HUB_DEMO");
    hub.setValidate(c.validate);
    FakeWriter w;
    w.client = "10.0.0.9:41000";
    std::string body = c.body;
    // The length is passed by address, so it needs a variable of its own.
    size_t length = body.size();
    WSQL_Request_t rec;
    WSQL_ClearRequestRecord(&rec);
    const char *action = nullptr;
    (void)WSQL_StartSoapRequest(&w, &hub, &body[0], &length, &rec, &action);
    EXPECT_STREQ(w.getErrorMessage(), c.message) << c.body;
    EXPECT_EQ(w.isClientError(), c.client) << c.body;
    EXPECT_EQ(WSQL_RecText(rec.clientAddress), "10.0.0.9") << c.body;
  }
}

}  // namespace
