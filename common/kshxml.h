// The XML document model. Every XML input of the system goes through it: the hubs file, SOAP and
// XML request bodies, meta-request files, message catalogs, validation files and SOAP answers on
// the command-line side. KSH_XML parses a text into a tree of KSH_DOMNode elements carrying
// KSH_XMLAttribute attributes, answers queries through a cursor (the current node), builds trees
// element by element and writes a tree or a subtree back to XML text.
//
// Ownership: a document owns every node, attribute, value and name in it, and every fragment made
// from it; pointers handed out stay valid until the document is destroyed (texts from the
// extraction calls: until the next extraction or the document's end). Nothing here is
// thread-safe: one document belongs to one thread at a time.
//
// Result codes: 0 success, 5 not found or no more items, 6 parse error, 7 no current element or
// no memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kshlst.h"

class KSH_XML;
class KSH_DOMNode;
struct KSH_XMLArena;

// One attribute: name and value, both owned copies (NUL-terminated).
class KSH_XMLAttribute {
 public:
  // Copies name and value (null is stored as the empty string). For lists handed to
  // KSH_XML::addElement; the caller deletes it.
  KSH_XMLAttribute(const char *name, const char *value);
  virtual ~KSH_XMLAttribute();
  KSH_XMLAttribute(const KSH_XMLAttribute &) = delete;
  KSH_XMLAttribute &operator=(const KSH_XMLAttribute &) = delete;

  const char *getName() const { return name_ ? name_ : ""; }
  const char *getValue() const { return value_ ? value_ : ""; }
  // The next attribute of the same element (attributes inside a document only), or null.
  const KSH_XMLAttribute *next() const { return next_; }

 private:
  friend class KSH_XML;
  friend class KSH_DOMNode;
  KSH_XMLAttribute() = default;  // inside a document: texts live in the document's arena
  char *name_ = nullptr;
  char *value_ = nullptr;
  KSH_XMLAttribute *next_ = nullptr;
  bool owned_ = false;
};

// One element of a document. Nodes are made and owned by their document.
class KSH_DOMNode {
 public:
  virtual ~KSH_DOMNode() = default;
  KSH_DOMNode(const KSH_DOMNode &) = delete;
  KSH_DOMNode &operator=(const KSH_DOMNode &) = delete;

  const char *getName() const { return name_; }
  unsigned getNameLength() const { return nameLength_; }
  // The character data, NUL-terminated, or null when the element has none.
  const char *getValue() const { return value_; }
  uint32_t getValueLength() const { return valueLength_; }
  KSH_DOMNode *getParent() const { return parent_; }
  KSH_DOMNode *getFirstChild() const { return firstChild_; }
  KSH_DOMNode *getNextSibling() const { return nextSibling_; }
  // The first child named name (exact comparison), or null.
  KSH_DOMNode *findChild(const char *name) const;
  const KSH_XMLAttribute *getFirstAttribute() const { return firstAttr_; }
  // The value of the attribute named name, or null.
  const char *getAttribute(const char *name) const;

 private:
  friend class KSH_XML;
  KSH_DOMNode() = default;

  char *name_ = nullptr;
  KSH_XMLAttribute *firstAttr_ = nullptr;
  KSH_XMLAttribute *lastAttr_ = nullptr;
  char *value_ = nullptr;
  uint32_t valueLength_ = 0;
  uint32_t valueCapacity_ = 0;
  uint32_t nameLength_ = 0;
  KSH_DOMNode *firstChild_ = nullptr;
  KSH_DOMNode *lastChild_ = nullptr;
  KSH_DOMNode *nextSibling_ = nullptr;
  KSH_DOMNode *childCursor_ = nullptr;               // child walk of getFirstChild/getNextChild
  const KSH_XMLAttribute *attrCursor_ = nullptr;     // attribute walk of getNextAttribute
  KSH_DOMNode *parent_ = nullptr;
  KSH_DOMNode *nextInDocument_ = nullptr;            // creation (document) order
};

// The parent value of getElementValue that means "anywhere in the document".
#define KSH_XML_ANYWHERE (reinterpret_cast<KSH_DOMNode *>(-1))

class KSH_XML {
 public:
  KSH_XML();
  virtual ~KSH_XML();
  KSH_XML(const KSH_XML &) = delete;
  KSH_XML &operator=(const KSH_XML &) = delete;

  // Process-wide set-up and release of the parser layer; called once at server start and stop.
  // 0 always.
  static int initializeXML();
  static void terminateXML();

  // ---- Parsing -------------------------------------------------------------------------------

  // Limits of the next parseMessage calls of this document. By default document type
  // declarations are refused (a "<!DOCTYPE" text fails with 6 before any entity is read) and
  // there is no memory cap. With memoryCap N the parser may hold at most N bytes and the tree
  // built by the parse may take at most N bytes more; passing either fails the parse with 6.
  void setParseLimits(bool allowDoctype, size_t memoryCap);
  // The deepest nesting of elements the next parseMessage calls accept (0, the default: any).
  // A text nested deeper fails with 6 as soon as the parser reaches the element past the bound,
  // with "document nested deeper than N elements" in the parse error.
  void setMaxDepth(size_t depth) { maxDepth_ = depth; }

  // Parses length bytes of text into this document (appending to what it holds; use a fresh
  // document per text). 0, or 6 with the text of the error in getParseError(): "%d:%d: %s\n"
  // (line, column, message), or "no ending tag for tag name "%s"" when the text ended with an
  // element still open. Character data chunks made only of blanks, tabs, line feeds and carriage
  // returns between tags are dropped; whitespace inside a value is kept.
  [[nodiscard]] int parseMessage(const char *text, size_t length);

  // ---- Building ------------------------------------------------------------------------------

  // Creates an element under the open element (or at top level), with attributes given as an
  // expat-style null-terminated array of name/value pairs (may be null), or as a LinkedList of
  // KSH_XMLAttribute (copied; the caller keeps the list). The first element becomes the root
  // and names the document. The new element becomes the open element. Returns it, or null when
  // memory is short (the element is skipped: its matching closeElement is absorbed, and the
  // values set meanwhile are dropped).
  KSH_DOMNode *addElement(const char *name, const char **attributes = nullptr);
  KSH_DOMNode *addElement(const char *name, LinkedList *attributes);
  // Appends length bytes (length < 0: the whole NUL-terminated text) to the open element's value,
  // unchanged. No effect at top level. 0, or 7 when memory is short or no element is open.
  int setElementValue(const char *text, int length);
  int setNativeElementValue(const char *text, int length);
  // The open element becomes its parent.
  void closeElement();
  KSH_DOMNode *getOpenElement() const { return open_; }

  // A new document holding a copy of the subtree under node (the current node when null), with
  // this document's XML length; owned by this document (do not delete it). Null when there is
  // no such node or memory is short.
  KSH_XML *createFragment(KSH_DOMNode *node = nullptr);
  KSH_XML *createChildFragment();
  // Copies the subtree under node into target below target's open element.
  static void dupTree(KSH_XML *target, const KSH_DOMNode *node);

  // ---- Queries (each sets the current node to what it found) ---------------------------------

  // The first element in document order named name (exact, case-sensitive). parent restricts the
  // search: KSH_XML_ANYWHERE anywhere, null top-level elements only, otherwise the children of
  // parent. With value non-null the element must have a non-empty value, handed out with its
  // length (length and foundName may be null); without value the name alone decides. 0 or 5.
  int getElementValue(const char *name, char **value = nullptr, int *length = nullptr, char **foundName = nullptr,
                      KSH_DOMNode *parent = KSH_XML_ANYWHERE);
  // Whether an element named name exists anywhere / among the current node's children.
  bool testElement(const char *name);
  bool testElementImmediate(const char *name);

  // The sibling array: the first element named name and every child of its parent with that
  // name, in order; the current node becomes the first of them and count their number. 0, 5 when
  // no element has the name, 7 when memory is short. getArrayImmediate looks only among the
  // children of parent (the current node when null).
  int getArray(const char *name, int *count);
  int getArrayImmediate(const char *name, int *count, KSH_DOMNode *parent = nullptr);
  // The current node becomes the next member of the array. 0, or 5 at the end.
  int nextNode();

  // Child walks: getFirstChild moves to the current node's first child, getNextChild to the next
  // sibling of the last child handed out by the walk, getParent to the current node's parent,
  // resetCurrentNode to the root. Each returns the new current node, or null at the end (the
  // current node then stays). getChild hands out the walk's last child without moving.
  KSH_DOMNode *getFirstChild();
  KSH_DOMNode *getNextChild();
  KSH_DOMNode *getChild();
  KSH_DOMNode *getParent();
  KSH_DOMNode *resetCurrentNode();
  KSH_DOMNode *getCurrentNode() const { return current_; }
  void setCurrentNode(KSH_DOMNode *node) { current_ = node; }
  KSH_DOMNode *getRoot() const { return root_; }

  // Value (0, 5 when it has none, 7 without current node) and name (0 or 7) of the current node.
  int getNodeValue(char **value, int *length);
  int getNodeTagname(char **name);
  // The current node's attribute named name: 0, 5 when it has none, 7 without current node.
  int getAttribute(const char *name, char **value);
  // Starts the walk over the current node's attributes; returns their number (-1 without current
  // node). getNextAttribute hands out the next name and value: 0, or 5 at the end.
  int getAttributeList();
  int getNextAttribute(char **name, char **value);

  // The document element's name (null while empty); setRootName replaces it (copied).
  const char *getRootName() const { return rootName_; }
  void setRootName(const char *name);
  // The text of the last parse error (null when none); owned by the document.
  const char *getParseError() const { return parseError_; }
  // The size hint for extraction buffers (set by parseMessage, inherited by fragments).
  void setXMLLength(size_t n) { xmlLength_ = n; }
  size_t getXMLLength() const { return xmlLength_; }

  // ---- Serialisation -------------------------------------------------------------------------

  // Writes the subtree under node as XML into the document's output buffer and hands it out
  // (NUL-terminated; valid until the next extraction or the document's end). Names, values and
  // attribute values are written exactly as stored, without escaping, unless escape is true
  // (then &, <, > and, in attributes, " are written as entities). The buffer grows as needed.
  // 0, 5 when node is null, 7 when memory is short.
  int extractMessage(const KSH_DOMNode *node, char **text, int *length, bool escape = false);
  int extractDocumentXML(char **text, int *length, bool escape = false);
  // Moves the current node to its first child and extracts that child (5 when there is none).
  int extractChildNodeXML(char **text, int *length, bool escape = false);

 private:
  friend struct KSH_XMLParseDriver;
  KSH_DOMNode *newNode(const char *name);
  bool addAttribute(KSH_DOMNode *node, const char *name, const char *value);
  void link(KSH_DOMNode *node);
  KSH_DOMNode *placeElement(KSH_DOMNode *node, bool ok, const char *name);
  int appendValue(KSH_DOMNode *node, const char *text, size_t length);
  void onCharData(const char *text, int length);
  void traceValue(const KSH_DOMNode *node);
  void setParseError(const char *text);
  int setArrayFrom(KSH_DOMNode *first, KSH_DOMNode *parent, const char *name, int *count);
  bool buildXML(const KSH_DOMNode *node, bool escape);

  KSH_XMLArena *arena_ = nullptr;
  KSH_DOMNode *root_ = nullptr;
  KSH_DOMNode *last_ = nullptr;
  KSH_DOMNode *open_ = nullptr;
  KSH_DOMNode *current_ = nullptr;
  KSH_DOMNode *arrayParent_ = nullptr;
  KSH_DOMNode *childParent_ = nullptr;
  char *rootName_ = nullptr;
  KSH_DOMNode *firstNode_ = nullptr;  // every node, in creation order, through nextInDocument_
  LinkedList fragments_;              // sub-documents made by createFragment (owned)
  KSH_DOMNode **array_ = nullptr;     // the current sibling array (not owning)
  int arrayCount_ = 0;
  int arrayCapacity_ = 0;
  int arrayPos_ = 0;
  char *output_ = nullptr;
  size_t outputLength_ = 0;
  size_t outputCapacity_ = 0;
  char *parseError_ = nullptr;
  size_t xmlLength_ = 0;
  int skipDepth_ = 0;        // elements skipped for lack of memory, still to be closed
  bool allowDoctype_ = false;
  size_t memoryCap_ = 0;
  bool parseFailedMemory_ = false;
  size_t maxDepth_ = 0;       // setMaxDepth; 0: no bound
  size_t parseDepth_ = 0;     // elements open in the parse in progress
  bool parseTooDeep_ = false;  // the parse stopped at maxDepth_
  bool runHasText_ = false;  // the text run between two tags has non-blank data already
  char *pending_ = nullptr;  // blank chunks held until the run shows more text
  size_t pendingLength_ = 0;
  size_t pendingCapacity_ = 0;
};
