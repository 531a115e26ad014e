// Fuzz target of the XML document model: any bytes are parsed (with and without a memory cap),
// queried, copied into fragments and written back. The escaped text of a parsed tree must parse
// again: serialisation may never produce text the parser refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kshxml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool capped = (data[0] & 1) != 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t len = size - 1;

  KSH_XML doc;
  if (capped) doc.setParseLimits(false, 64 * 1024);
  int rc = doc.parseMessage(text, len);
  if (rc != 0 && doc.getParseError() == nullptr) std::abort();

  // Queries over whatever was built, also after a failed parse.
  if (KSH_DOMNode *root = doc.getRoot()) {
    char *v = nullptr;
    int n = 0;
    (void)doc.getElementValue(root->getName(), &v, &n);
    int count = 0;
    if (doc.getArray(root->getName(), &count) == 0)
      while (doc.nextNode() == 0) {
      }
    doc.resetCurrentNode();
    for (KSH_DOMNode *c = doc.getFirstChild(); c; c = doc.getNextChild()) (void)c->getValueLength();
    doc.resetCurrentNode();
    if (doc.getAttributeList() > 0) {
      char *an, *av;
      while (doc.getNextAttribute(&an, &av) == 0) {
      }
    }
    KSH_XML *frag = doc.createFragment(root);
    char *out = nullptr;
    int outLen = 0;
    if (frag && frag->extractDocumentXML(&out, &outLen) != 0) std::abort();

    if (rc == 0) {
      if (doc.extractDocumentXML(&out, &outLen, true) != 0) std::abort();
      std::string escaped(out, static_cast<size_t>(outLen));
      KSH_XML again;
      if (again.parseMessage(escaped.data(), escaped.size()) != 0) std::abort();
    }
  }
  return 0;
}
