// Fuzz target of the hub dialect: any bytes go through the parser and the engine's checks against
// the schema. Both must end in a plan or a status, never crash, and never accept a statement
// whose tree the checks then refuse without a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/hubeng/hubdialect.h"
#include "platform/hubeng/hubengine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  HubStatement st;
  std::string err;
  int32_t rc = HubParseOne(text, size, &st, &err);
  if (rc != 0 && err.empty()) std::abort();
  std::shared_ptr<const HubPlan> plan;
  std::string cerr;
  int32_t crc = HubEng_Compile(text, size, false, &plan, &cerr);
  if (crc != 0 && cerr.empty()) std::abort();
  if (rc != 0 && crc == 0) std::abort();  // the engine never accepts what the parser refuses
  if (crc == 0 && plan->inputs.size() != static_cast<size_t>(plan->st.markerCount)) std::abort();
  // The loader's form, statement after statement.
  size_t pos = 0;
  for (int i = 0; i < 16 && pos < size; i++) {
    bool atEnd = false;
    size_t before = pos;
    if (HubParse(text, size, &pos, HUBPARSE_LOADER, &st, &err, &atEnd) != 0 || atEnd) break;
    if (pos <= before) std::abort();  // no progress would loop forever
  }
  return 0;
}
