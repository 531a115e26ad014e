// The expat layer: callbacks, error kinds and positions, the document type refusal, the memory
// cap, stopping from a callback, and a parse started from inside another one.
#include "platform/ksh_expat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Writes the callbacks into one string, so a single comparison checks both their order and their
// content. The two flags make onStart act on the parser from inside a running parse.
struct Recorder {
  std::string events;
  bool stopAtB = false;
  bool nested = false;
  int nestedKind = -1;
};

void onStart(void *ud, const char *name, const char **atts) {
  auto *r = static_cast<Recorder *>(ud);
  r->events += "<" + std::string(name);
  // Names and values alternate and a null name ends the array, hence the step of two.
  for (const char **a = atts; a && a[0]; a += 2) r->events += " " + std::string(a[0]) + "=" + a[1];
  r->events += ">";
  // The callback receives only the user data, so it has to ask for the running parse before it can
  // stop it.
  if (r->stopAtB && std::strcmp(name, "b") == 0) KSH_XmlStopParse(KSH_XmlCurrentParse());
  if (r->nested) {
    // Cleared first, so that only the outermost start tag begins an inner parse and b does not
    // begin another.
    r->nested = false;
    KSH_XmlParseHandlers none;
    KSH_XmlParseOptions opt;
    r->nestedKind = KSH_XmlParse(none, opt, "<inner/>", 8, nullptr);
  }
}
void onEnd(void *ud, const char *name) { static_cast<Recorder *>(ud)->events += "</" + std::string(name) + ">"; }
// The text has no terminator, so n bounds the copy. The brackets show where one call ends and the
// next begins.
void onChars(void *ud, const char *s, int n) { static_cast<Recorder *>(ud)->events += "[" + std::string(s, n) + "]"; }

// Only the address of r is stored, so the recorder must outlive the parse.
KSH_XmlParseHandlers handlers(Recorder *r) {
  KSH_XmlParseHandlers h;
  h.userData = r;
  h.startElement = onStart;
  h.endElement = onEnd;
  h.charData = onChars;
  return h;
}

int parse(const std::string &text, Recorder *r, KSH_XmlParseOptions opt, KSH_XmlParseError *err) {
  return KSH_XmlParse(handlers(r), opt, text.data(), text.size(), err);
}

TEST(ExpatLayer, CallbacksInDocumentOrder) {
  Recorder r;
  KSH_XmlParseError err;
  ASSERT_EQ(parse("<a x='1'>t&amp;u<b/></a>", &r, {}, &err), KSH_XMLP_OK);
  // The entity is reported in a call of its own, which splits the text in three, and the empty tag
  // b gives both a start and an end.
  EXPECT_EQ(r.events, "<a x=1>[t][&][u]<b></b></a>");
  EXPECT_EQ(err.kind, KSH_XMLP_OK);
  KSH_XmlParseHandlers none;
  EXPECT_EQ(KSH_XmlParse(none, {}, "<a>x</a>", 8, nullptr), KSH_XMLP_OK);  // no callbacks at all
}

TEST(ExpatLayer, ErrorKindsAndPositions) {
  struct Case {
    const char *text;
    int kind;
    unsigned long line;
  } cases[] = {
      {"<a>\n<b></c></a>", KSH_XMLP_ERR_SYNTAX, 2},
      {"<a><b>", KSH_XMLP_ERR_UNEXPECTED_END, 1},
      {"", KSH_XMLP_ERR_UNEXPECTED_END, 1},
      {"<!DOCTYPE a><a/>", KSH_XMLP_ERR_DOCTYPE, 1},
  };
  for (const Case &c : cases) {
    Recorder r;
    KSH_XmlParseError err;
    EXPECT_EQ(parse(c.text, &r, {}, &err), c.kind) << c.text;
    EXPECT_EQ(err.kind, c.kind);
    EXPECT_EQ(err.line, c.line) << c.text;
    EXPECT_NE(err.message, nullptr) << c.text;
  }
}

TEST(ExpatLayer, DoctypeAllowedButEntityDeclarationsRefused) {
  KSH_XmlParseOptions allow;
  allow.allowDoctype = true;
  Recorder r1, r2;
  EXPECT_EQ(parse("<!DOCTYPE a><a/>", &r1, allow, nullptr), KSH_XMLP_OK);
  EXPECT_EQ(parse("<!DOCTYPE a [<!ENTITY e 'boom'>]><a>&e;</a>", &r2, allow, nullptr), KSH_XMLP_ERR_DOCTYPE);
  // The declaration itself is refused, so the entity's text must not have reached the character
  // callback.
  EXPECT_EQ(r2.events.find("boom"), std::string::npos);
}

TEST(ExpatLayer, MemoryCapIsEnforced) {
  std::string text = "<r>";
  for (int i = 0; i < 5000; ++i) text += "<e" + std::to_string(i) + " attr='value'/>";  // many distinct names
  text += "</r>";
  KSH_XmlParseOptions tight;
  // The same text has to fail at 16 KB and pass at 64 MB, which shows that the cap, not the text,
  // causes the failure.
  tight.memoryCap = 16 * 1024;
  Recorder r;
  KSH_XmlParseError err;
  EXPECT_EQ(parse(text, &r, tight, &err), KSH_XMLP_ERR_NOMEM);
  KSH_XmlParseOptions roomy;
  roomy.memoryCap = 64 * 1024 * 1024;
  Recorder r2;
  EXPECT_EQ(parse(text, &r2, roomy, nullptr), KSH_XMLP_OK);
  KSH_XmlParseOptions tiny;
  tiny.memoryCap = 1;  // not even the parser fits
  Recorder r3;
  EXPECT_EQ(parse("<a/>", &r3, tiny, nullptr), KSH_XMLP_ERR_NOMEM);
}

TEST(ExpatLayer, StopFromCallbackAndNestedParse) {
  Recorder r;
  r.stopAtB = true;
  EXPECT_EQ(parse("<a><b/><c/></a>", &r, {}, nullptr), KSH_XMLP_ERR_ABORTED);
  // Only c is checked, because expat may still report the end of the empty b after a stop.
  EXPECT_EQ(r.events.find("<c>"), std::string::npos);

  Recorder n;
  n.nested = true;
  EXPECT_EQ(parse("<a><b/></a>", &n, {}, nullptr), KSH_XMLP_OK);
  EXPECT_EQ(n.nestedKind, KSH_XMLP_OK);
  // The outer parse must keep its own state across the inner one: b still arrives, and nothing of
  // inner is recorded.
  EXPECT_EQ(n.events, "<a><b></b></a>");
}

}  // namespace
