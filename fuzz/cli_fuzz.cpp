// Fuzz target of the command line's text handling: variable substitution and markup of catalog
// messages, the catalog rewriting, and the parsing of server answers into rows, column names and
// fault texts. The first byte chooses the road, the second sizes rows and variable lists.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/kuierrorproc.h"
#include "cli/kuisoapresponseparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int road = data[0] % 4;
  const int n = data[1] % 8;
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  switch (road) {
    case 0: {
      std::vector<std::string> values;
      for (int i = 0; i < n; ++i) values.push_back(std::string(static_cast<size_t>(i) * 3, 'v'));
      std::vector<char *> vars;
      for (auto &v : values) vars.push_back(v.data());
      if (n > 1) vars[1] = nullptr;
      int32_t counter = 0;
      char *out = constructErrorXMLString(text.c_str(), &counter, vars.empty() ? nullptr : vars.data(), n);
      if (out != nullptr) {
        char *res = nullptr;
        (void)translateWhitsSpace(out, &res);
      }
      std::free(out);
      break;
    }
    case 1: {
      char *out = nullptr;
      if (fillWithCDATA(text.c_str(), &out) == 0) std::free(out);
      break;
    }
    case 2: {
      int rows = 0;
      char **array = nullptr;
      if (parseSoapResponseIntoArray(text.c_str(), &rows, n, &array) == 0) {
        for (int i = 0; i < rows * n; ++i) std::free(array[i]);
        std::free(array);
      }
      break;
    }
    default: {
      int count = 0;
      char **names = nullptr;
      if (parseSoapResponseColumns(text.c_str(), &count, &names) == 0) {
        for (int i = 0; i < count; ++i) std::free(names[i]);
        std::free(names);
      }
      char *fault = nullptr;
      if (parseSoapFaultFromResponse(text.c_str(), &fault) == 0) std::free(fault);
      char *value = nullptr;
      if (parseChildValueFromSoapResponse("DATA", "node", text.c_str(), &value) == 0) std::free(value);
      break;
    }
  }
  return 0;
}
