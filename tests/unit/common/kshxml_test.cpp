// XML document model: parsing, queries, building and serialisation.
#include "common/kshxml.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ksh_trace.h"

namespace {

// Gives each test a fresh document and turns results into strings, so that a failed comparison
// shows what went wrong.
struct XmlFixture : ::testing::Test {
  KSH_XML doc;
  int parse(const std::string &text) { return doc.parseMessage(text.data(), text.size()); }
  std::string extract(const KSH_DOMNode *node, bool escape = false) {
    char *t = nullptr;
    int len = -1;
    int rc = doc.extractMessage(node, &t, &len, escape);
    // A failure is returned as text such as "rc=5", which cannot be mistaken for XML.
    if (rc != 0) return "rc=" + std::to_string(rc);
    EXPECT_EQ(static_cast<size_t>(len), std::strlen(t));
    return std::string(t, static_cast<size_t>(len));
  }
  std::string value(const char *name) {
    char *v = nullptr;
    int len = 0;
    // Covers a missing element as well as one that exists without a value.
    if (doc.getElementValue(name, &v, &len) != 0) return "<none>";
    return std::string(v, static_cast<size_t>(len));
  }
};

TEST_F(XmlFixture, ValueDeliveredInChunksIsStoredWholeAndWrittenUnescaped) {
  // The entity splits the text into several pieces for the parser, which have to be joined into
  // one value.
  ASSERT_EQ(parse("<r><v>a&amp;b</v></r>"), 0);
  EXPECT_EQ(value("v"), "a&b");
  // Values are written as stored by default, so this output may no longer be parseable; passing
  // true puts the entities back.
  EXPECT_EQ(extract(doc.getRoot()), "<r><v>a&b</v></r>");
  EXPECT_EQ(extract(doc.getRoot(), true), "<r><v>a&amp;b</v></r>");
}

TEST_F(XmlFixture, IndentationIsNotAValueButInnerLineBreaksAre) {
  ASSERT_EQ(parse("<r>\n  <v>\n line one\n\n line two\n  </v>\n\t<w> x </w>\r\n</r>\n"), 0);
  char *v = nullptr;
  int len = 0;
  // With a value pointer an element counts only if it has a value; without one, its existence is
  // enough.
  EXPECT_EQ(doc.getElementValue("r", &v, &len), 5);  // r has no value: only layout
  EXPECT_EQ(doc.getElementValue("r"), 0);             // but exists
  // leading and trailing blank lines are layout, the line breaks between the lines are kept
  EXPECT_EQ(value("v"), " line one\n\n line two");
  EXPECT_EQ(value("w"), " x ");
}

TEST_F(XmlFixture, ParseErrors) {
  // Positions are line and column, with columns counted from 0. In "<a><b>x</c></a>" the wrong
  // name c is at offset 9, after the "</".
  struct Case {
    const char *text;
    const char *error;  // prefix of the parse error
  } cases[] = {
      {"<a><b>x</b>", "no ending tag for tag name \"a\""},
      {"<a><b>x</c></a>", "1:9: mismatched tag"},
      {"", "1:0: no element found"},
      {"\x01\x02junk", "1:0: not well-formed"},
      {"<!DOCTYPE a [<!ENTITY e \"xxxxxxxx\">]><a>&e;</a>", "1:"},
      {"<a x='1' x='2'/>", "1:9: duplicate attribute"},
  };
  for (const Case &c : cases) {
    KSH_XML d;
    EXPECT_EQ(d.parseMessage(c.text, std::strlen(c.text)), 6) << c.text;
    ASSERT_NE(d.getParseError(), nullptr) << c.text;
    // rfind limited to position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(d.getParseError()).rfind(c.error, 0), 0u) << c.text << " -> " << d.getParseError();
  }
}

TEST_F(XmlFixture, DoctypeRefusedUnlessAllowedAndEntitiesNeverExpanded) {
  // y refers to x eight times; adding more levels of this kind would make a tiny document expand
  // without bound.
  const std::string bomb =
      "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxxxxxxxxxxxxxxxxxx\"><!ENTITY y \"&x;&x;&x;&x;&x;&x;&x;&x;\">]><a>&y;</a>";
  EXPECT_EQ(parse(bomb), 6);
  EXPECT_NE(std::string(doc.getParseError()).find("document type"), std::string::npos);
  EXPECT_EQ(doc.getRoot(), nullptr);  // refused before any element was built

  KSH_XML allowed;
  // The first argument admits a document type, and a plain one then parses.
  allowed.setParseLimits(true, 0);
  const char *plain = "<!DOCTYPE a><a>v</a>";
  EXPECT_EQ(allowed.parseMessage(plain, std::strlen(plain)), 0);
  KSH_XML withEntity;
  withEntity.setParseLimits(true, 0);
  // Declaring an entity stays an error even where a document type is allowed.
  EXPECT_EQ(withEntity.parseMessage(bomb.data(), bomb.size()), 6);
}

TEST_F(XmlFixture, MemoryCapFailsTheParseInsteadOfGrowing) {
  // The text comes to 20000 items of 24 characters plus the root tags, about 480,000 bytes against
  // a cap of 65,536.
  std::string big = "<r>";
  for (int i = 0; i < 20000; ++i) big += "<item a='1'>value</item>";
  big += "</r>";
  KSH_XML capped;
  capped.setParseLimits(false, 64 * 1024);
  EXPECT_EQ(capped.parseMessage(big.data(), big.size()), 6);
  EXPECT_NE(std::string(capped.getParseError()).find("memory"), std::string::npos);
  KSH_XML uncapped;
  // Parsing the same text without a cap shows that the limit caused the failure, not the input.
  EXPECT_EQ(uncapped.parseMessage(big.data(), big.size()), 0);
}

TEST_F(XmlFixture, PartialTreeStaysAfterAnErrorInTheMiddle) {
  EXPECT_EQ(parse("<E><HUB><A>1</A></HUB><HUB><A>2</A></HUB><HUB><A>3</B></HUB></E>"), 6);
  int count = 0;
  ASSERT_EQ(doc.getArray("HUB", &count), 0);
  // The third HUB had been opened before the wrong closing tag was met, so it is counted. A caller
  // must look at the return code, as a tree being present does not mean success.
  EXPECT_EQ(count, 3);
}

TEST_F(XmlFixture, GetArrayTakesOnlySiblingsOfTheFirstOccurrence) {
  ASSERT_EQ(parse("<r><p><i>1</i><x/><i>2</i></p><q><i>3</i><i>4</i><i>5</i></q></r>"), 0);
  // The first i in document order lies in p, so the array holds the i elements of p, skips x
  // between them and leaves out those in q.
  int count = 0;
  ASSERT_EQ(doc.getArray("i", &count), 0);
  EXPECT_EQ(count, 2);
  std::string seen;
  // getArray already stands on the first match, so the value is read before moving on; a test at
  // the top would skip it.
  do {
    char *v;
    int len;
    ASSERT_EQ(doc.getNodeValue(&v, &len), 0);
    seen += v;
  } while (doc.nextNode() == 0);
  EXPECT_EQ(seen, "12");
  EXPECT_EQ(doc.getArray("none", &count), 5);
  // The count from the earlier search is reset when nothing is found.
  EXPECT_EQ(count, 0);

  // Found elements become the current node, which makes q the starting point of the next call.
  ASSERT_EQ(doc.getElementValue("q"), 0);
  // Looks among the children of the current node, here the three i elements of q.
  ASSERT_EQ(doc.getArrayImmediate("i", &count), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(XmlFixture, GetElementValueScopes) {
  ASSERT_EQ(parse("<r><a><n>inner</n></a><n>outer</n><e></e></r>"), 0);
  EXPECT_EQ(value("n"), "inner");  // document order
  KSH_DOMNode *r = doc.getRoot();
  char *v = nullptr;
  int len = 0;
  char *found = nullptr;
  // With a parent given, just its direct children are searched, so the n inside a is passed over.
  ASSERT_EQ(doc.getElementValue("n", &v, &len, &found, r), 0);
  EXPECT_STREQ(v, "outer");
  EXPECT_STREQ(found, "n");
  // A null parent stands for the top level, where r is the one element.
  EXPECT_EQ(doc.getElementValue("n", nullptr, nullptr, nullptr, nullptr), 5);  // not top level
  EXPECT_EQ(doc.getElementValue("r", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(value("e"), "<none>");  // empty value does not count with a value pointer
  EXPECT_TRUE(doc.testElement("e"));
  EXPECT_FALSE(doc.testElement("N"));  // case-sensitive
  // Puts the current node back on the root, whose children are what the next call tests.
  doc.resetCurrentNode();
  EXPECT_TRUE(doc.testElementImmediate("a"));
  EXPECT_FALSE(doc.testElementImmediate("e"));  // current node is now a
}

TEST_F(XmlFixture, ChildWalkAttributesAndParent) {
  ASSERT_EQ(parse("<r k='v' m=\"w\"><a/><b>2</b><c/></r>"), 0);
  doc.resetCurrentNode();
  // Returns the number of attributes and sets up the walk done by getNextAttribute.
  EXPECT_EQ(doc.getAttributeList(), 2);
  char *n, *v;
  ASSERT_EQ(doc.getNextAttribute(&n, &v), 0);
  EXPECT_STREQ(n, "k");
  EXPECT_STREQ(v, "v");
  ASSERT_EQ(doc.getNextAttribute(&n, &v), 0);
  EXPECT_STREQ(n, "m");
  EXPECT_EQ(doc.getNextAttribute(&n, &v), 5);
  ASSERT_EQ(doc.getAttribute("m", &v), 0);
  EXPECT_STREQ(v, "w");
  EXPECT_EQ(doc.getAttribute("z", &v), 5);

  std::string names;
  // The walk moves through the children in document order and stays on the last one when it ends,
  // as the next check shows.
  for (KSH_DOMNode *c = doc.getFirstChild(); c; c = doc.getNextChild()) names += c->getName();
  EXPECT_EQ(names, "abc");
  EXPECT_STREQ(doc.getChild()->getName(), "c");
  // Each successful call moves up one level. At the root the result is null and the root remains
  // current, so the tag name below is "r".
  EXPECT_EQ(doc.getParent(), doc.getRoot());
  EXPECT_EQ(doc.getParent(), nullptr);
  char *tag;
  ASSERT_EQ(doc.getNodeTagname(&tag), 0);
  EXPECT_STREQ(tag, "r");
  EXPECT_STREQ(doc.getRootName(), "r");

  KSH_XML empty;
  // Without a current node the answer is 7, as opposed to 5 for something that was looked for and
  // not found.
  EXPECT_EQ(empty.getNodeValue(&v, nullptr), 7);
  EXPECT_EQ(empty.getNodeTagname(&tag), 7);
  EXPECT_EQ(empty.getFirstChild(), nullptr);
}

TEST_F(XmlFixture, SerialisationOfParsedTreeAndSubtrees) {
  ASSERT_EQ(parse("<r a=\"1\"><x>v</x><y><z b=\"2\">w</z></y></r>"), 0);
  EXPECT_EQ(extract(doc.getRoot()), "<r a=\"1\"><x>v</x><y><z b=\"2\">w</z></y></r>");
  // Called for its side effect: it makes y the current node.
  ASSERT_EQ(doc.getElementValue("y"), 0);
  EXPECT_EQ(extract(doc.getCurrentNode()), "<y><z b=\"2\">w</z></y>");
  char *t;
  int len;
  // Writes the child of the current node and also moves to it, which is why the same call then
  // fails on z.
  ASSERT_EQ(doc.extractChildNodeXML(&t, &len), 0);
  EXPECT_STREQ(t, "<z b=\"2\">w</z>");
  EXPECT_EQ(doc.extractChildNodeXML(&t, &len), 5);  // z has no children
  EXPECT_EQ(doc.extractMessage(nullptr, &t, &len), 5);
}

TEST_F(XmlFixture, HandBuiltTreeSerialisesWhateverItsXmlLength) {
  // A built tree has XML length 0; extraction grows its buffer instead of failing.
  const char *attrs[] = {"id", "7", nullptr};
  ASSERT_NE(doc.addElement("root", attrs), nullptr);
  // A new element goes below the one still open, so the closeElement calls decide the shape of the
  // tree.
  ASSERT_NE(doc.addElement("child"), nullptr);
  EXPECT_EQ(doc.setElementValue("abc", 3), 0);
  // A second value is added to the first instead of replacing it; length -1 means up to the
  // terminator.
  EXPECT_EQ(doc.setNativeElementValue("def", -1), 0);
  doc.closeElement();
  LinkedList list;
  // Attributes can also come as a list. This one lives on the stack, so it has to exist until
  // addElement has read it.
  KSH_XMLAttribute a1("k", "v");
  ASSERT_EQ(list.AppendEntry(&a1), 0);
  ASSERT_NE(doc.addElement("other", &list), nullptr);
  EXPECT_EQ(doc.setElementValue(" ", 1), 0);  // builders keep blanks
  doc.closeElement();
  doc.closeElement();
  EXPECT_EQ(doc.getXMLLength(), 0u);
  EXPECT_EQ(extract(doc.getRoot()), "<root id=\"7\"><child>abcdef</child><other k=\"v\"> </other></root>");
  EXPECT_STREQ(doc.getRootName(), "root");
  // Once the root is closed there is no open element to take a value.
  EXPECT_EQ(doc.setElementValue("x", 1), 7);  // nothing open

  std::string big(100000, 'q');
  KSH_XML b;
  b.addElement("v");
  ASSERT_EQ(b.setElementValue(big.data(), static_cast<int>(big.size())), 0);
  b.closeElement();
  char *t;
  int len;
  ASSERT_EQ(b.extractDocumentXML(&t, &len), 0);
  // The 7 are the characters of "<v>" and "</v>".
  EXPECT_EQ(len, 100000 + 7);
}

TEST_F(XmlFixture, FragmentsCopySubtreesAndInheritLength) {
  const std::string text = "<E><HUB><A>one</A><N>n1</N></HUB><HUB><A>two</A></HUB></E>";
  ASSERT_EQ(parse(text), 0);
  int count = 0;
  ASSERT_EQ(doc.getArray("HUB", &count), 0);
  ASSERT_EQ(count, 2);
  // Moves to the second HUB, which is the subtree copied next.
  ASSERT_EQ(doc.nextNode(), 0);
  KSH_XML *frag = doc.createFragment();
  ASSERT_NE(frag, nullptr);
  // The fragment carries the length of the source document, not that of its own shorter text.
  EXPECT_EQ(frag->getXMLLength(), text.size());
  EXPECT_STREQ(frag->getRootName(), "HUB");
  char *v;
  int len;
  ASSERT_EQ(frag->getElementValue("A", &v, &len), 0);
  EXPECT_STREQ(v, "two");
  // N exists in the first HUB only, so finding it would mean that too much was copied.
  EXPECT_EQ(frag->getElementValue("N", &v, &len), 5);
  char *t;
  ASSERT_EQ(frag->extractDocumentXML(&t, &len), 0);
  EXPECT_STREQ(t, "<HUB><A>two</A></HUB>");
  doc.resetCurrentNode();
  KSH_XML *whole = doc.createChildFragment();
  // With the root as current node the copy covers the whole document.
  ASSERT_NE(whole, nullptr);
  ASSERT_EQ(whole->extractDocumentXML(&t, &len), 0);
  EXPECT_EQ(std::string(t), text);
  KSH_XML empty;
  EXPECT_EQ(empty.createFragment(), nullptr);
}

TEST_F(XmlFixture, DeepNestingNeedsNoStack) {
  // Deep enough that one recursive call per level could exhaust the stack. Parsing, writing,
  // copying and destroying such a tree must therefore work in loops.
  const int depth = 200000;
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<d>";
  text += "x";
  for (int i = 0; i < depth; ++i) text += "</d>";
  ASSERT_EQ(parse(text), 0);
  char *t;
  int len;
  ASSERT_EQ(doc.extractDocumentXML(&t, &len), 0);
  EXPECT_EQ(static_cast<size_t>(len), text.size());
  KSH_XML *frag = doc.createFragment(doc.getRoot());
  ASSERT_NE(frag, nullptr);
}

TEST_F(XmlFixture, MaxDepthRefusesDeeperDocumentsOnly) {
  // The limit is inclusive: with 8, eight open elements pass and nine fail with 6.
  struct Case {
    int depth;
    int rc;
  } cases[] = {{1, 0}, {8, 0}, {9, 6}, {1000000, 6}};
  for (const Case &c : cases) {
    std::string text;
    for (int i = 0; i < c.depth; ++i) text += "<d>";
    for (int i = 0; i < c.depth; ++i) text += "</d>";
    KSH_XML bounded;
    // Has to be set before parsing, as the depth is checked while the tree is being built.
    bounded.setMaxDepth(8);
    EXPECT_EQ(bounded.parseMessage(text.data(), text.size()), c.rc) << c.depth;
    if (c.rc != 0) {
      EXPECT_NE(std::strstr(bounded.getParseError(), "nested deeper than 8"), nullptr) << c.depth;
    }
  }
  // Siblings do not add up: only the open elements count.
  KSH_XML bounded;
  bounded.setMaxDepth(3);
  // Six elements, but no more than three are open at once, in r, c and x.
  const std::string wide = "<r><a/><b/><c><x/></c><d/></r>";
  EXPECT_EQ(bounded.parseMessage(wide.data(), wide.size()), 0);
}

TEST_F(XmlFixture, NamesAndValuesAreStoredAsUtf8Unchanged) {
  // The character reference becomes the letter A, while the other bytes pass through untouched.
  ASSERT_EQ(parse("<r><caf\xc3\xa9>\xe2\x82\xac &#x41;</caf\xc3\xa9></r>"), 0);
  EXPECT_EQ(value("caf\xc3\xa9"), "\xe2\x82\xac A");
}

}  // namespace

namespace {

// A file that cannot be opened reads as empty, which makes the searches for expected trace lines
// fail instead of crashing.
std::string readAll(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::string();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(XmlTrace, ValuesAreTracedButPasswordsNever) {
  const char *base = std::getenv("KSH_TEST_TMP");
  std::string dir = base && *base ? base : "/tmp";
  // The process id keeps test runs going on at the same time from sharing a file.
  std::string file = dir + "/kshxml-trace-" + std::to_string(::getpid()) + ".log";
  ::mkdir(dir.c_str(), 0755);
  ::setenv("KSH_TRACE_FILE", file.c_str(), 1);
  ::setenv("KSH_TRACE", "kshxmlxp=0x10", 1);
  // Makes the trace take up the environment set just above; without it the old settings would stay
  // in force.
  KSH_TraceReconfigure();
  {
    // The inner block destroys the document while tracing is still on, so output from its
    // destructor is searched too.
    KSH_XML doc;
    const std::string text = "<r><userid>alice</userid><PassWord>s3cret-one</PassWord><password>s3cret-two</password></r>";
    ASSERT_EQ(doc.parseMessage(text.data(), text.size()), 0);
  }
  ::unsetenv("KSH_TRACE_FILE");
  ::unsetenv("KSH_TRACE");
  // Run again after the variables are gone, so that later tests are not traced into this file.
  KSH_TraceReconfigure();
  std::string trace = readAll(file);
  std::remove(file.c_str());
  EXPECT_NE(trace.find("\"userid\" set to \"alice\""), std::string::npos) << trace;
  // The element name is recognised in any mix of case, and the mask has seven characters for a
  // ten-character value, so it does not give the length away.
  EXPECT_NE(trace.find("\"PassWord\" set to \"xxxxxxx\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cret"), std::string::npos) << trace;
}

}  // namespace
