// The XML document model: parse through the expat layer into nodes, query with a cursor, build
// by hand, write back as text.
//
// Nodes, attributes, names and values of a document live in an arena of large blocks owned by
// the document, so that parsing a body costs no allocation per character and few per element.
// Values are appended in place when they are the arena's last allocation and grow by doubling
// otherwise. Tree walks (serialisation, copies) are iterative, so nesting depth costs no stack.
#include "common/kshxml.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/kshesc.h"
#include "common/kshrc.h"
#include "platform/ksh_expat.h"
#include "platform/ksh_trace.h"

// Builds a tree of elements from XML text or from direct calls, answers queries on it and writes
// it back as text. Parser callbacks and callers building by hand meet in addElement,
// setElementValue or onCharData, and closeElement; open_ marks the element that receives children
// and text. A node hangs in two structures: the parent and sibling links, and a list in document
// order. Queries share the cursor current_, and many of them move it. Nodes and their strings live
// in the arena until the document is destroyed, while extracted text sits in one buffer that the
// next extraction overwrites.
KSH_TRACE_UNIT("kshxmlxp");

// ---- Arena ------------------------------------------------------------------------------------

struct KSH_XMLArena {
  // Stands at the start of each malloc'ed piece. size and used count data bytes only, without this
  // header.
  struct Block {
    Block *prev;
    size_t size;
    size_t used;
  };
  // Rounded up to a multiple of 16, so that data behind the header keeps malloc's alignment up to
  // 16 bytes: a 24-byte Block gives 32.
  static constexpr size_t kHeader = (sizeof(Block) + 15) & ~static_cast<size_t>(15);
  static constexpr size_t kFirstBlock = 2048;
  static constexpr size_t kMaxBlock = 256 * 1024;

  Block *head = nullptr;
  char *lastPtr = nullptr;  // the most recent allocation, which may grow in place
  size_t lastSize = 0;
  size_t total = 0;         // bytes handed out
  size_t limit = 0;         // 0: none; otherwise total may not pass it
  // Tells a refusal by the limit from a failed malloc. It stays set until parseMessage clears it.
  bool limitHit = false;

  ~KSH_XMLArena() {
    while (head) {
      Block *p = head->prev;
      std::free(head);
      head = p;
    }
  }

  char *data(Block *b) { return reinterpret_cast<char *>(b) + kHeader; }

  bool withinLimit(size_t more) {
    // Testing more > limit first keeps limit - more from wrapping. With limit 1000 and total 900,
    // a request for 100 passes and one for 101 is refused.
    if (limit != 0 && (more > limit || total > limit - more)) {
      limitHit = true;
      return false;
    }
    return true;
  }

  void *alloc(size_t n, size_t align) {
    if (!withinLimit(n)) return nullptr;
    if (head) {
      // Rounds the fill level up to align, which must be a power of two: used 13 with align 8
      // gives 16. Only the head block is tried, so space left in older blocks stays unused.
      size_t at = (head->used + (align - 1)) & ~(align - 1);
      if (at <= head->size && n <= head->size - at) {
        head->used = at + n;
        total += n;
        lastPtr = data(head) + at;
        lastSize = n;
        return lastPtr;
      }
    }
    // Blocks double from 2048 bytes up to 256 KiB; a larger request gets a block of its own size.
    size_t want = head ? head->size * 2 : kFirstBlock;
    if (want > kMaxBlock) want = kMaxBlock;
    if (n + align > want) want = n + align;
    if (want > SIZE_MAX - kHeader) return nullptr;
    Block *b = static_cast<Block *>(std::malloc(kHeader + want));
    if (b == nullptr) return nullptr;
    b->prev = head;
    b->size = want;
    // The first allocation starts at offset 0 of the data area, which kHeader has already aligned.
    b->used = n;
    head = b;
    total += n;
    lastPtr = data(b);
    lastSize = n;
    return lastPtr;
  }

  // Grows the most recent allocation p to n bytes in place when its block has room.
  bool extend(void *p, size_t n) {
    // Any later alloc moves lastPtr and so ends the chance to grow p. lastPtr lies in the head
    // block, because alloc sets both together.
    if (p == nullptr || p != lastPtr || head == nullptr || n < lastSize) return false;
    size_t off = static_cast<size_t>(lastPtr - data(head));
    if (n > head->size - off) return false;
    if (!withinLimit(n - lastSize)) return false;
    // An allocation at offset 100 that grows from 11 to 31 bytes moves used to 131 and adds 20 to
    // total.
    head->used = off + n;
    total += n - lastSize;
    lastSize = n;
    return true;
  }

  // Takes n bytes and adds the terminator, so s itself need not be terminated.
  char *copy(const char *s, size_t n) {
    char *p = static_cast<char *>(alloc(n + 1, 1));
    if (p) {
      std::memcpy(p, s, n);
      p[n] = '\0';
    }
    return p;
  }
};

// ---- Attributes and nodes -----------------------------------------------------------------------

namespace {

// Copies onto the C heap, not into the arena, so the owner must free the result. Null becomes the
// empty string; a null result means memory ran out.
char *dupText(const char *s) {
  if (s == nullptr) s = "";
  size_t n = std::strlen(s);
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

bool isBlank(const char *s, int n) {
  for (int i = 0; i < n; ++i) {
    char c = s[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Compares without regard to case and wants the whole name, so "password2" does not match. A
// shorter name differs at its NUL, which ends the loop before anything behind it is read.
bool isPasswordName(const char *name) {
  static const char kWord[] = "password";
  for (size_t i = 0; i < sizeof kWord - 1; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  return name[sizeof kWord - 1] == '\0';
}

// Destroy callback of fragments_: taking a fragment off that list deletes it.
void destroyFragment(void *v) { delete static_cast<KSH_XML *>(v); }

}  // namespace

// Makes a free-standing attribute with heap copies. Attributes that addAttribute places in the
// arena must not have owned_ set, since the destructor would pass arena pointers to free.
KSH_XMLAttribute::KSH_XMLAttribute(const char *name, const char *value)
    : name_(dupText(name)), value_(dupText(value)), owned_(true) {}

KSH_XMLAttribute::~KSH_XMLAttribute() {
  if (owned_) {
    std::free(name_);
    std::free(value_);
  }
}

// Looks at direct children and returns the first match; the comparison is case-sensitive and name
// must not be null.
KSH_DOMNode *KSH_DOMNode::findChild(const char *name) const {
  for (KSH_DOMNode *c = firstChild_; c; c = c->nextSibling_)
    if (std::strcmp(c->name_, name) == 0) return c;
  return nullptr;
}

const char *KSH_DOMNode::getAttribute(const char *name) const {
  for (const KSH_XMLAttribute *a = firstAttr_; a; a = a->next_)
    if (std::strcmp(a->name_, name) == 0) return a->value_;
  return nullptr;
}

// ---- Document -----------------------------------------------------------------------------------

KSH_XML::KSH_XML() : fragments_(destroyFragment) { arena_ = new (std::nothrow) KSH_XMLArena(); }

KSH_XML::~KSH_XML() {
  // Nodes and attributes sit in the arena; their destructors own nothing, but run them so that
  // derived state (none today) would be released too.
  for (KSH_DOMNode *n = firstNode_; n;) {
    // The links are read before the destructor runs, because they are part of the object being
    // destroyed.
    KSH_DOMNode *next = n->nextInDocument_;
    for (KSH_XMLAttribute *a = n->firstAttr_; a;) {
      KSH_XMLAttribute *an = a->next_;
      a->~KSH_XMLAttribute();
      a = an;
    }
    n->~KSH_DOMNode();
    n = next;
  }
  fragments_.Clear();
  // Must come after the loop above, since the nodes and attributes it visits lie in this memory.
  delete arena_;
  std::free(rootName_);
  std::free(array_);
  std::free(output_);
  std::free(parseError_);
  std::free(pending_);
}

int KSH_XML::initializeXML() {
  KSH_TRC(KSH_TRC_DETAIL, "XML parser layer ready (%s)", KSH_XmlParserVersion());
  return KSH_OK;
}

void KSH_XML::terminateXML() {}

// Takes effect with the next parseMessage. A memoryCap of 0 leaves the arena without a limit;
// createFragment hands both settings on.
void KSH_XML::setParseLimits(bool allowDoctype, size_t memoryCap) {
  allowDoctype_ = allowDoctype;
  memoryCap_ = memoryCap;
}

void KSH_XML::setParseError(const char *text) {
  std::free(parseError_);
  parseError_ = dupText(text);
}

// A null name clears the stored one, and link then takes the name of the next element it adds.
void KSH_XML::setRootName(const char *name) {
  std::free(rootName_);
  rootName_ = name ? dupText(name) : nullptr;
}

// ---- Building -----------------------------------------------------------------------------------

KSH_DOMNode *KSH_XML::newNode(const char *name) {
  // Returns a node that is not yet in the tree. It joins through link, once its attributes are in
  // place, so a failure in between leaves the tree as it was.
  if (arena_ == nullptr) return nullptr;
  if (name == nullptr) name = "";
  void *mem = arena_->alloc(sizeof(KSH_DOMNode), alignof(KSH_DOMNode));
  if (mem == nullptr) return nullptr;
  size_t n = std::strlen(name);
  char *copy = arena_->copy(name, n);
  if (copy == nullptr) return nullptr;  // the node's bytes stay in the arena, unused
  KSH_DOMNode *node = new (mem) KSH_DOMNode();
  node->name_ = copy;
  node->nameLength_ = static_cast<uint32_t>(n);
  return node;
}

bool KSH_XML::addAttribute(KSH_DOMNode *node, const char *name, const char *value) {
  void *mem = arena_->alloc(sizeof(KSH_XMLAttribute), alignof(KSH_XMLAttribute));
  if (mem == nullptr) return false;
  if (name == nullptr) name = "";
  if (value == nullptr) value = "";
  char *n = arena_->copy(name, std::strlen(name));
  char *v = n ? arena_->copy(value, std::strlen(value)) : nullptr;
  // The attribute enters the node's list after both strings are copied, so the list holds no
  // half-filled entry.
  if (v == nullptr) return false;
  KSH_XMLAttribute *a = new (mem) KSH_XMLAttribute();
  a->name_ = n;
  a->value_ = v;
  if (node->lastAttr_)
    node->lastAttr_->next_ = a;
  else
    node->firstAttr_ = a;
  node->lastAttr_ = a;
  return true;
}

// Appends node to the document-order list and to the children of open_, then makes it the open
// element. The last pointers spare a walk along either list. Without an open element the node
// becomes a further top-level node, and root_ stays with the first one.
void KSH_XML::link(KSH_DOMNode *node) {
  if (last_)
    last_->nextInDocument_ = node;
  else
    firstNode_ = node;
  last_ = node;
  if (root_ == nullptr) root_ = node;
  if (rootName_ == nullptr) rootName_ = dupText(node->name_);
  node->parent_ = open_;
  if (open_) {
    if (open_->lastChild_)
      open_->lastChild_->nextSibling_ = node;
    else
      open_->firstChild_ = node;
    open_->lastChild_ = node;
  }
  open_ = node;
  // A start tag ends the text run of the parent: blanks held back so far are dropped.
  runHasText_ = false;
  pendingLength_ = 0;
}

// Opens node (from newNode, with its attributes when ok), or, when memory ran short, skips the
// element with all it holds.
KSH_DOMNode *KSH_XML::placeElement(KSH_DOMNode *node, bool ok, const char *name) {
  if (!ok) {
    KSH_TRC_ERR("No memory for element \"%s\"; element skipped", name ? name : "");
    parseFailedMemory_ = true;
    // Counts the skipped element and those nested in it, so their closes do not reach open_. If
    // <a> fails and holds <b>, the count goes 1, 2, 1, 0, and open_ is still the parent of <a>.
    ++skipDepth_;
    return nullptr;
  }
  link(node);
  return node;
}

KSH_DOMNode *KSH_XML::addElement(const char *name, const char **attributes) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return nullptr;
  }
  KSH_DOMNode *node = newNode(name);
  bool ok = node != nullptr;
  // attributes is an array of name and value pointers in turn, ended by a null name; a null array
  // means no attributes.
  for (const char **a = attributes; ok && a && a[0]; a += 2) ok = addAttribute(node, a[0], a[1]);
  return placeElement(node, ok, name);
}

KSH_DOMNode *KSH_XML::addElement(const char *name, LinkedList *attributes) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return nullptr;
  }
  KSH_DOMNode *node = newNode(name);
  bool ok = node != nullptr;
  if (ok && attributes) {
    // The names and values are copied into the arena, so the list and its attributes stay with the
    // caller.
    LinkedListIter it(attributes);
    while (ok)
      if (auto *a = static_cast<KSH_XMLAttribute *>(it.Next()))
        ok = addAttribute(node, a->getName(), a->getValue());
      else
        break;
  }
  return placeElement(node, ok, name);
}

// Appends text to the node's value and keeps it terminated. valueCapacity_ leaves out the byte for
// the NUL, which is why each allocation asks for one more.
int KSH_XML::appendValue(KSH_DOMNode *node, const char *text, size_t length) {
  if (length == 0) return KSH_OK;
  size_t have = node->valueLength_;
  // Length and capacity are 32-bit fields; this check leaves room for the terminator as well.
  if (length > UINT32_MAX - 1 - have) return KSH_NOMEM;
  size_t want = have + length;
  if (node->value_ == nullptr) {
    char *p = static_cast<char *>(arena_->alloc(length + 1, 1));
    if (p == nullptr) return KSH_NOMEM;
    node->value_ = p;
    node->valueCapacity_ = static_cast<uint32_t>(length);
  } else if (want > node->valueCapacity_) {
    if (arena_->extend(node->value_, want + 1)) {
      node->valueCapacity_ = static_cast<uint32_t>(want);
    } else {
      // The value is not the arena's last allocation or its block is full, so it moves. With
      // capacity 20 and 30 bytes wanted, the new capacity is 40. The old copy stays in the arena,
      // so a pointer handed out earlier remains readable but shows the old text.
      size_t cap = static_cast<size_t>(node->valueCapacity_) * 2;
      if (cap < want) cap = want;
      if (cap > UINT32_MAX - 1) cap = UINT32_MAX - 1;
      char *p = static_cast<char *>(arena_->alloc(cap + 1, 1));
      if (p == nullptr) return KSH_NOMEM;
      std::memcpy(p, node->value_, have);
      node->value_ = p;
      node->valueCapacity_ = static_cast<uint32_t>(cap);
    }
  }
  std::memcpy(node->value_ + have, text, length);
  node->value_[want] = '\0';
  node->valueLength_ = static_cast<uint32_t>(want);
  return KSH_OK;
}

// Appends to the open element instead of replacing its value, and keeps blank text, unlike
// onCharData. A negative length means text is NUL-terminated. KSH_NOMEM also reports a null text
// or no open element.
int KSH_XML::setElementValue(const char *text, int length) {
  if (skipDepth_ > 0) return KSH_NOMEM;
  if (open_ == nullptr || text == nullptr) return KSH_NOMEM;
  size_t n = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  int rc = appendValue(open_, text, n);
  if (rc != KSH_OK) {
    KSH_TRC_ERR("No memory for the value of \"%s\"", open_->name_);
    parseFailedMemory_ = true;
  }
  return rc;
}

int KSH_XML::setNativeElementValue(const char *text, int length) { return setElementValue(text, length); }

// Character data from the parser. Blank chunks are layout between tags, except when they sit
// inside a value: the parser hands a multi-line text over line by line, so a blank chunk is held
// back and kept only when more text of the same run follows.
void KSH_XML::onCharData(const char *text, int length) {
  if (skipDepth_ > 0 || open_ == nullptr || length <= 0) return;
  if (isBlank(text, length)) {
    // Blanks before the first text of a run are layout and are dropped.
    if (!runHasText_) return;
    size_t want = pendingLength_ + static_cast<size_t>(length);
    if (want > pendingCapacity_) {
      size_t cap = pendingCapacity_ ? pendingCapacity_ * 2 : 64;
      if (cap < want) cap = want;
      char *p = static_cast<char *>(std::realloc(pending_, cap));
      if (p == nullptr) {
        parseFailedMemory_ = true;
        return;
      }
      pending_ = p;
      pendingCapacity_ = cap;
    }
    std::memcpy(pending_ + pendingLength_, text, static_cast<size_t>(length));
    pendingLength_ = want;
    return;
  }
  int rc = KSH_OK;
  // The held blanks go in before the new text, which restores the original order: the chunks "a",
  // a newline and "b" become one value of three characters.
  if (pendingLength_ != 0) {
    rc = appendValue(open_, pending_, pendingLength_);
    pendingLength_ = 0;
  }
  if (rc == KSH_OK) rc = appendValue(open_, text, static_cast<size_t>(length));
  if (rc != KSH_OK) parseFailedMemory_ = true;
  runHasText_ = true;
}

void KSH_XML::traceValue(const KSH_DOMNode *node) {
  if (node->value_ == nullptr || !KSH_TraceOn(&ksh_trace_unit_, KSH_TRC_DETAIL)) return;
  // The value of an element named password, in any letter case, is replaced by a fixed text in the
  // trace.
  if (isPasswordName(node->name_))
    KSH_TracePrint(&ksh_trace_unit_, KSH_TRC_DETAIL, "\"%s\" set to \"xxxxxxx\" ", node->name_);
  else
    KSH_TracePrint(&ksh_trace_unit_, KSH_TRC_DETAIL, "\"%s\" set to \"%s\"", node->name_, node->value_);
}

void KSH_XML::closeElement() {
  // Blanks still held back at an end tag had no text after them, so they are dropped as layout.
  runHasText_ = false;
  pendingLength_ = 0;
  // The end belongs to a skipped element while the count is above zero; moving open_ then would
  // close an element that is still open.
  if (skipDepth_ > 0) {
    --skipDepth_;
    return;
  }
  if (open_ == nullptr) return;
  traceValue(open_);
  open_ = open_->parent_;
}

// ---- Parsing ------------------------------------------------------------------------------------

struct KSH_XMLParseDriver {
  static void start(void *ud, const char *name, const char **atts) {
    auto *doc = static_cast<KSH_XML *>(ud);
    // The depth is raised before the test: with maxDepth_ 2, the third nested start tag stops the
    // parse. The callback returns nothing, so the reason goes into a flag that parseMessage reads
    // afterwards.
    if (doc->maxDepth_ != 0 && ++doc->parseDepth_ > doc->maxDepth_) {
      doc->parseTooDeep_ = true;
      KSH_XmlStopParse(KSH_XmlCurrentParse());
      return;
    }
    if (doc->addElement(name, atts) == nullptr && doc->parseFailedMemory_) KSH_XmlStopParse(KSH_XmlCurrentParse());
  }
  static void end(void *ud, const char *) {
    auto *doc = static_cast<KSH_XML *>(ud);
    // Counts down under the same condition as start counts up, so the two stay in step.
    if (doc->maxDepth_ != 0) --doc->parseDepth_;
    doc->closeElement();
  }
  static void chars(void *ud, const char *s, int len) {
    auto *doc = static_cast<KSH_XML *>(ud);
    doc->onCharData(s, len);
    if (doc->parseFailedMemory_) KSH_XmlStopParse(KSH_XmlCurrentParse());
  }
};

// Adds the parsed elements to the tree without clearing it first, below open_ if an element is
// open. It returns KSH_OK, or KSH_FAILED with the reason in parseError_; elements linked before a
// failure stay in the tree.
int KSH_XML::parseMessage(const char *text, size_t length) {
  KSH_TRC_SCOPE("KSH_XML::parseMessage");
  // extractMessage uses this length as its first guess for the output buffer.
  xmlLength_ = length;
  std::free(parseError_);
  parseError_ = nullptr;
  parseFailedMemory_ = false;
  parseDepth_ = 0;
  parseTooDeep_ = false;
  if (arena_ == nullptr) {
    setParseError("0:0: out of memory\n");
    return flow.ret(KSH_FAILED);
  }

  KSH_XmlParseHandlers h;
  h.userData = this;
  h.startElement = KSH_XMLParseDriver::start;
  h.endElement = KSH_XMLParseDriver::end;
  h.charData = KSH_XMLParseDriver::chars;
  KSH_XmlParseOptions opt;
  opt.allowDoctype = allowDoctype_;
  opt.memoryCap = memoryCap_;

  size_t savedLimit = arena_->limit;
  // The cap covers what this parse adds: with 5000 bytes handed out and a cap of 100000, the limit
  // is 105000. The old limit returns after the parse, so later building by hand is not held to it.
  if (memoryCap_ != 0) arena_->limit = arena_->total + memoryCap_;
  arena_->limitHit = false;
  KSH_XmlParseError err;
  int kind = KSH_XmlParse(h, opt, text, length, &err);
  bool treeCapHit = arena_->limitHit;
  arena_->limit = savedLimit;

  char buf[512];
  int rc = KSH_OK;
  // Depth and memory are tested before the parser's own result, because the callbacks stopped the
  // parser for these reasons and its message would hide them.
  if (parseTooDeep_) {
    std::snprintf(buf, sizeof buf, "%lu:%lu: document nested deeper than %zu elements\n", err.line, err.column,
                  maxDepth_);
    rc = KSH_FAILED;
  } else if (parseFailedMemory_ || kind == KSH_XMLP_ERR_NOMEM) {
    const char *why = kind == KSH_XMLP_ERR_NOMEM && err.message ? err.message
                      : treeCapHit                               ? "document exceeds the memory limit"
                                                                 : "out of memory";
    std::snprintf(buf, sizeof buf, "%lu:%lu: %s\n", err.line, err.column, why);
    rc = KSH_FAILED;
  } else if (kind == KSH_XMLP_ERR_UNEXPECTED_END && open_ != nullptr) {
    // open_ is the innermost element without an end tag. The name is cut to 400 characters so that
    // the whole message fits buf.
    std::snprintf(buf, sizeof buf, "no ending tag for tag name \"%.400s\"", open_->name_);
    rc = KSH_FAILED;
  } else if (kind != KSH_XMLP_OK) {
    if (err.message)
      std::snprintf(buf, sizeof buf, "%lu:%lu: %s\n", err.line, err.column, err.message);
    else
      std::snprintf(buf, sizeof buf, "(unknown message %d)\n", err.code);
    rc = KSH_FAILED;
  } else if (open_ != nullptr) {
    // The parser was content, yet an element is still open, for example one opened by addElement
    // before the parse.
    std::snprintf(buf, sizeof buf, "no ending tag for tag name \"%.400s\"", open_->name_);
    rc = KSH_FAILED;
  }
  if (rc != KSH_OK) {
    setParseError(buf);
    KSH_TRC(KSH_TRC_DETAIL, "XML parse error: %s", buf);
  }
  // A stopped parse delivers no end tags for skipped elements; a count left over would make later
  // addElement calls skip their elements.
  skipDepth_ = 0;
  return flow.ret(rc);
}

// ---- Fragments and copies -----------------------------------------------------------------------

void KSH_XML::dupTree(KSH_XML *target, const KSH_DOMNode *node) {
  if (target == nullptr || node == nullptr) return;
  // Walks the subtree in document order without recursion, pairing each opened copy with one
  // closeElement. For a with children b and c: open a, open b, close b, open c, close c, close a.
  const KSH_DOMNode *n = node;
  for (;;) {
    if (target->skipDepth_ > 0) {
      ++target->skipDepth_;  // inside a skipped element: its subtree is skipped too
    } else {
      KSH_DOMNode *copy = target->newNode(n->name_);
      bool ok = copy != nullptr;
      for (const KSH_XMLAttribute *a = n->firstAttr_; ok && a; a = a->next_)
        ok = target->addAttribute(copy, a->name_, a->value_);
      if (ok) {
        target->link(copy);
        // link has just made the copy the open element, so the value lands there.
        if (n->value_) (void)target->setElementValue(n->value_, static_cast<int>(n->valueLength_));
      } else {
        target->parseFailedMemory_ = true;
        ++target->skipDepth_;
      }
    }
    if (n->firstChild_) {
      n = n->firstChild_;
      continue;
    }
    target->closeElement();
    // Climbs while there is no next sibling, closing a level at each step. It stops at node, so
    // the siblings of the starting node are not copied.
    while (n != node && n->nextSibling_ == nullptr) {
      n = n->parent_;
      target->closeElement();
    }
    if (n == node) break;
    n = n->nextSibling_;
  }
}

// Copies node, or the current node when null, with its subtree into a document with its own arena.
// This document owns the fragment through fragments_: callers must not delete it, and it does not
// outlive this document.
KSH_XML *KSH_XML::createFragment(KSH_DOMNode *node) {
  if (node == nullptr) node = current_;
  if (node == nullptr) return nullptr;
  KSH_XML *frag = new (std::nothrow) KSH_XML();
  if (frag == nullptr) return nullptr;
  // Once appended, the fragment belongs to the list, and a later failure disposes of it through
  // RemoveEntry and the destroy callback. The direct delete is for a fragment that did not get
  // onto the list.
  if (frag->arena_ == nullptr || fragments_.AppendEntry(frag) != 0) {
    delete frag;
    return nullptr;
  }
  frag->xmlLength_ = xmlLength_;
  frag->allowDoctype_ = allowDoctype_;
  frag->memoryCap_ = memoryCap_;
  dupTree(frag, node);
  if (frag->parseFailedMemory_) {
    KSH_TRC_ERR("No memory for a fragment of \"%s\"", node->name_);
    (void)fragments_.RemoveEntry(frag);
    return nullptr;
  }
  frag->current_ = frag->root_;
  return frag;
}

// Copies the current node itself together with its subtree, not its first child.
KSH_XML *KSH_XML::createChildFragment() { return createFragment(current_); }

// ---- Queries ------------------------------------------------------------------------------------

int KSH_XML::getElementValue(const char *name, char **value, int *length, char **foundName, KSH_DOMNode *parent) {
  if (name == nullptr) return KSH_NOTFOUND;
  KSH_DOMNode *n;
  // parent selects the search: KSH_XML_ANYWHERE covers all nodes in document order, null the
  // top-level nodes, and any other value the direct children of that node.
  bool children = parent != KSH_XML_ANYWHERE && parent != nullptr;
  n = children ? parent->firstChild_ : firstNode_;
  for (; n; n = children ? n->nextSibling_ : n->nextInDocument_) {
    if (parent == nullptr && n->parent_ != nullptr) continue;
    if (std::strcmp(n->name_, name) != 0) continue;
    // A caller who asks for the value gets the first match that has text: of <a></a> and <a>x</a>
    // the second is found. Without value the first name match counts.
    if (value != nullptr && (n->value_ == nullptr || n->valueLength_ == 0)) continue;
    // A hit moves the cursor; on KSH_NOTFOUND the cursor and the output arguments stay as they
    // were.
    current_ = n;
    if (value) *value = n->value_;
    if (length) *length = static_cast<int>(n->valueLength_);
    if (foundName) *foundName = n->name_;
    return KSH_OK;
  }
  return KSH_NOTFOUND;
}

// Finding the element also makes it the current node, so a test can change what later queries
// refer to.
bool KSH_XML::testElement(const char *name) { return getElementValue(name, nullptr, nullptr, nullptr, KSH_XML_ANYWHERE) == KSH_OK; }

bool KSH_XML::testElementImmediate(const char *name) {
  if (current_ == nullptr || name == nullptr) return false;
  KSH_DOMNode *c = current_->findChild(name);
  if (c == nullptr) return false;
  current_ = c;
  return true;
}

// Collects first and its later siblings named name and puts the cursor on the first match. The
// pointer array is kept and reused, so a new call replaces the previous selection. Without a match
// the cursor stays put.
int KSH_XML::setArrayFrom(KSH_DOMNode *first, KSH_DOMNode *parent, const char *name, int *count) {
  arrayCount_ = 0;
  arrayPos_ = 0;
  arrayParent_ = parent;
  KSH_DOMNode *n = first;
  while (n) {
    if (std::strcmp(n->name_, name) == 0) {
      if (arrayCount_ == arrayCapacity_) {
        int cap = arrayCapacity_ ? arrayCapacity_ * 2 : 16;
        auto *p = static_cast<KSH_DOMNode **>(std::realloc(array_, sizeof(KSH_DOMNode *) * static_cast<size_t>(cap)));
        // realloc left the old block intact, so array_ and its capacity remain valid for the next
        // call.
        if (p == nullptr) {
          arrayCount_ = 0;
          if (count) *count = 0;
          return KSH_NOMEM;
        }
        array_ = p;
        arrayCapacity_ = cap;
      }
      array_[arrayCount_++] = n;
    }
    if (parent) {
      n = n->nextSibling_;
    } else {
      // Top-level nodes are walked through the document list, passing over nodes that have a
      // parent.
      do n = n->nextInDocument_;
      while (n && n->parent_ != nullptr);
    }
  }
  if (count) *count = arrayCount_;
  if (arrayCount_ == 0) return KSH_NOTFOUND;
  current_ = array_[0];
  return KSH_OK;
}

int KSH_XML::getArray(const char *name, int *count) {
  if (count) *count = 0;
  if (name == nullptr) return KSH_NOTFOUND;
  KSH_DOMNode *n = firstNode_;
  while (n && std::strcmp(n->name_, name) != 0) n = n->nextInDocument_;
  // n is the first node of that name in document order, so none of its earlier siblings carries
  // the name, and collecting may start at n.
  if (n == nullptr) return KSH_NOTFOUND;
  return setArrayFrom(n, n->parent_, name, count);
}

int KSH_XML::getArrayImmediate(const char *name, int *count, KSH_DOMNode *parent) {
  if (count) *count = 0;
  if (parent == nullptr) parent = current_;
  if (parent == nullptr || name == nullptr) return KSH_NOTFOUND;
  return setArrayFrom(parent->firstChild_, parent, name, count);
}

int KSH_XML::nextNode() {
  // Entry 0 is already current after getArray or getArrayImmediate, so an array of 3 allows two
  // successful calls. At the end the cursor stays on the last entry.
  if (arrayPos_ + 1 >= arrayCount_) return KSH_NOTFOUND;
  current_ = array_[++arrayPos_];
  return KSH_OK;
}

KSH_DOMNode *KSH_XML::getFirstChild() {
  if (current_ == nullptr || current_->firstChild_ == nullptr) return nullptr;
  // The position is kept in the parent node and the parent in childParent_, so getNextChild can go
  // on after other queries have moved current_.
  childParent_ = current_;
  current_->childCursor_ = current_->firstChild_;
  current_ = current_->firstChild_;
  return current_;
}

KSH_DOMNode *KSH_XML::getNextChild() {
  // Continues from childParent_, not from the cursor. A getFirstChild on a child redirects the
  // walk to that inner level, and getParent does not switch it back.
  if (childParent_ == nullptr || childParent_->childCursor_ == nullptr) return nullptr;
  KSH_DOMNode *n = childParent_->childCursor_->nextSibling_;
  if (n == nullptr) return nullptr;
  childParent_->childCursor_ = n;
  current_ = n;
  return n;
}

KSH_DOMNode *KSH_XML::getChild() { return childParent_ ? childParent_->childCursor_ : nullptr; }

KSH_DOMNode *KSH_XML::getParent() {
  if (current_ == nullptr || current_->parent_ == nullptr) return nullptr;
  current_ = current_->parent_;
  return current_;
}

// Also ends a child walk: getNextChild returns null until getFirstChild runs again. The array
// selection is left alone.
KSH_DOMNode *KSH_XML::resetCurrentNode() {
  current_ = root_;
  childParent_ = nullptr;
  return current_;
}

int KSH_XML::getNodeValue(char **value, int *length) {
  // KSH_NOMEM here means that there is no current node, KSH_NOTFOUND that the node has no value.
  // The pointer handed out is the document's own text.
  if (current_ == nullptr) return KSH_NOMEM;
  if (current_->value_ == nullptr) return KSH_NOTFOUND;
  if (value) *value = current_->value_;
  if (length) *length = static_cast<int>(current_->valueLength_);
  return KSH_OK;
}

int KSH_XML::getNodeTagname(char **name) {
  if (current_ == nullptr) return KSH_NOMEM;
  if (name) *name = current_->name_;
  return KSH_OK;
}

int KSH_XML::getAttribute(const char *name, char **value) {
  if (current_ == nullptr) return KSH_NOMEM;
  const char *v = name ? current_->getAttribute(name) : nullptr;
  if (v == nullptr) return KSH_NOTFOUND;
  if (value) *value = const_cast<char *>(v);
  return KSH_OK;
}

// Rewinds the node's attribute cursor for getNextAttribute and returns the number of attributes,
// or -1 without a current node.
int KSH_XML::getAttributeList() {
  if (current_ == nullptr) return -1;
  current_->attrCursor_ = current_->firstAttr_;
  int n = 0;
  for (const KSH_XMLAttribute *a = current_->firstAttr_; a; a = a->next_) ++n;
  return n;
}

int KSH_XML::getNextAttribute(char **name, char **value) {
  if (current_ == nullptr) return KSH_NOMEM;
  const KSH_XMLAttribute *a = current_->attrCursor_;
  if (a == nullptr) return KSH_NOTFOUND;
  // The cursor sits in the node, so visiting another node in between does not lose the place in
  // this one.
  current_->attrCursor_ = a->next_;
  if (name) *name = a->name_;
  if (value) *value = a->value_;
  return KSH_OK;
}

// ---- Serialisation ------------------------------------------------------------------------------

namespace {

// A growing output text; the document keeps the buffer between extractions.
struct Out {
  // References to the document's output fields: a realloc shows there at once, and two Out objects
  // on the same fields see the same text.
  char *&buf;
  size_t &len;
  size_t &cap;
  // Once false it stays false and further puts do nothing, so callers can test it once at the end.
  bool ok = true;

  bool reserve(size_t more) {
    if (!ok) return false;
    if (more <= cap - len) return true;
    // Doubles until the free part is large enough: with cap 256, len 200 and 100 bytes to add, 56
    // are free, so the buffer grows to 512.
    size_t want = cap ? cap : 256;
    while (want - len < more) {
      if (want > SIZE_MAX / 2) {
        ok = false;
        return false;
      }
      want *= 2;
    }
    char *p = static_cast<char *>(std::realloc(buf, want));
    if (p == nullptr) {
      ok = false;
      return false;
    }
    buf = p;
    cap = want;
    return true;
  }
  void put(const char *s, size_t n) {
    if (n == 0 || !reserve(n)) return;
    std::memcpy(buf + len, s, n);
    len += n;
  }
  void put(const char *s) { put(s, std::strlen(s)); }
  void putEscaped(const char *s, size_t n, bool attribute) {
    // Marks the start of the stretch not yet written. Plain characters are copied in one piece
    // when a replacement or the end is reached.
    size_t from = 0;
    const unsigned flags = attribute ? KSH_ESC_QUOT : KSH_ESC_TEXT;
    for (size_t i = 0; i < n; ++i) {
      size_t len = 0;
      const char *rep = KSH_XmlEntity(static_cast<unsigned char>(s[i]), flags, &len);
      if (rep) {
        put(s + from, i - from);
        put(rep, len);
        from = i + 1;
      }
    }
    put(s + from, n - from);
  }
  void text(const char *s, size_t n, bool escape, bool attribute) {
    if (escape)
      putEscaped(s, n, attribute);
    else
      put(s, n);
  }
};

}  // namespace

// Writes the subtree without recursion: start tag, value, children, end tag. A value is one string
// per node, so text that followed a child in the source comes out before the children. Elements
// without content get a start and an end tag.
bool KSH_XML::buildXML(const KSH_DOMNode *node, bool escape) {
  Out out{output_, outputLength_, outputCapacity_};
  const KSH_DOMNode *n = node;
  for (;;) {
    out.put("<", 1);
    out.put(n->name_, n->nameLength_);
    for (const KSH_XMLAttribute *a = n->firstAttr_; a; a = a->next_) {
      out.put(" ", 1);
      out.put(a->name_);
      out.put("=\"", 2);
      out.text(a->value_, std::strlen(a->value_), escape, true);
      out.put("\"", 1);
    }
    out.put(">", 1);
    if (n->value_) out.text(n->value_, n->valueLength_, escape, false);
    if (n->firstChild_) {
      n = n->firstChild_;
      continue;
    }
    for (;;) {
      out.put("</", 2);
      out.put(n->name_, n->nameLength_);
      out.put(">", 1);
      // Closes finished levels on the way up and stops where a sibling follows. Testing n == node
      // first keeps the siblings of the starting node out of the text.
      if (n == node || n->nextSibling_) break;
      n = n->parent_;
    }
    if (n == node || !out.ok) break;
    n = n->nextSibling_;
  }
  return out.ok;
}

// The text handed out lies in the document's own buffer: the caller must not free it, and the next
// extraction overwrites it.
int KSH_XML::extractMessage(const KSH_DOMNode *node, char **text, int *length, bool escape) {
  if (text) *text = nullptr;
  if (length) *length = 0;
  if (node == nullptr) return KSH_NOTFOUND;
  outputLength_ = 0;
  // The text parsed last is a good first guess for the size; the buffer grows past it.
  if (outputCapacity_ < xmlLength_ + 1) {
    // A failure is harmless here: the old buffer stays and Out enlarges it as needed.
    char *p = static_cast<char *>(std::realloc(output_, xmlLength_ + 1));
    if (p) {
      output_ = p;
      outputCapacity_ = xmlLength_ + 1;
    }
  }
  Out term{output_, outputLength_, outputCapacity_};
  // reserve(1) runs after buildXML and makes room for the NUL, which is not counted in the length.
  // The upper bound is there because the length is returned as an int.
  if (!buildXML(node, escape) || !term.reserve(1) || outputLength_ > static_cast<size_t>(INT32_MAX)) {
    KSH_TRC_ERR("No memory to write element \"%s\" as XML", node->name_);
    outputLength_ = 0;
    return KSH_NOMEM;
  }
  output_[outputLength_] = '\0';
  if (text) *text = output_;
  if (length) *length = static_cast<int>(outputLength_);
  return KSH_OK;
}

int KSH_XML::extractDocumentXML(char **text, int *length, bool escape) {
  // Starts at root_, the first top-level node, and leaves the cursor where it is.
  return extractMessage(root_, text, length, escape);
}

int KSH_XML::extractChildNodeXML(char **text, int *length, bool escape) {
  // getFirstChild moves the cursor down to the child, so a second call extracts the first child of
  // that child.
  KSH_DOMNode *c = getFirstChild();
  if (c == nullptr) {
    if (text) *text = nullptr;
    if (length) *length = 0;
    return KSH_NOTFOUND;
  }
  return extractMessage(c, text, length, escape);
}
