// Tabular output: widths, separators, headers from the catalog and suppressed output.
#include "cli/kuioutputproc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clitestutil.h"

namespace {

using clitest::EnvGuard;
using clitest::TempDir;

// Header keys are the last four characters of the message ids, as for displayMsg. The locale
// settings are pinned so that the headers always come from the en_US folder.
struct Output : ::testing::Test {
  TempDir dir;
  EnvGuard path{"KUIFILEPATH", dir.path().c_str()};
  EnvGuard all{"LC_ALL", nullptr};
  EnvGuard messages{"LC_MESSAGES", nullptr};
  EnvGuard lang{"LANG", "en_US.UTF-8"};
  void SetUp() override {
    dir.write("en_US/hdr.xml",
              "<Messages><Message ID=\"KSHHDR001I\"><MsgText>Name</MsgText></Message>"
              "<Message ID=\"KSHHDR002I\"><MsgText>Free Space</MsgText></Message>"
              "<Message ID=\"KSHHDR003I\"><MsgText>Id</MsgText></Message>"
              "<Message ID=\"KSHHDR004I\"><MsgText>Mount Point</MsgText></Message></Messages>");
  }
  // Takes a reference because the pointers aim into the caller's strings; with a copy they would
  // dangle on return.
  static std::vector<char *> ptrs(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v) p.push_back(s.data());
    return p;
  }
  std::string table(std::vector<std::string> keys, std::vector<std::string> values, int columns, int header,
                    char sep, int layout = 1) {
    auto k = ptrs(keys);
    auto v = ptrs(values);
    char **kp = k.data(), **vp = v.data();
    clitest::startCapture();
    // The last argument is the number of rows. In layout 1 that is values divided by columns, so
    // six values in two columns make three rows when no header is involved; in layout 0 each row
    // is one key and value pair.
    EXPECT_EQ(outputResourceData(&kp, columns, header, sep, "hdr.xml", &vp, layout,
                                 static_cast<int>(values.size()) / (layout == 1 ? columns : 2)),
              0);
    return clitest::endCapture();
  }
};

TEST_F(Output, TableWidthsComeFromLongestHeaderOrValue) {
  // Headers of 4 and 10 characters, longest values of 7 and 3: widths 7 and 10.
  EXPECT_EQ(table({"001I", "002I"}, {"web01", "12", "db01:KX", "345"}, 2, 1, 0),
            "Name    Free Space\n"
            "web01   12        \n"
            "db01:KX 345       \n");
}

TEST_F(Output, HeaderWithoutMessageDropsTheHeaderLine) {
  // The missing message drops the header line, but "Name" still sets the first width to 4. "a"
  // therefore gets three blanks of padding and one between the columns.
  EXPECT_EQ(table({"001I", "999I"}, {"a", "b"}, 2, 1, 0), "a    b\n");
}

TEST_F(Output, SeparatorGivesUnpaddedLines) {
  EXPECT_EQ(table({"001I", "002I"}, {"web01", "12", "db", "3"}, 2, 1, ','), "Name,Free Space\nweb01,12\ndb,3\n");
}

TEST_F(Output, NullValueSuppressesTheTable) {
  std::vector<std::string> values = {"a", "b"};
  auto v = ptrs(values);
  // The gap is in the second value, yet "a" is not printed either, so the values must be checked
  // before any output. The result is still 0.
  v[1] = nullptr;
  char **vp = v.data();
  clitest::startCapture();
  EXPECT_EQ(outputResourceData(nullptr, 2, 0, 0, "hdr.xml", &vp, 1, 1), 0);
  EXPECT_EQ(clitest::endCapture(), "");
}

TEST_F(Output, WidthsCountCharactersNotBytes) {
  // The first value has 5 bytes but 3 characters. Against "abcd" it needs one blank of padding
  // plus the one between columns; counting bytes would misalign the rows.
  EXPECT_EQ(table({}, {"\xC3\xA9t\xC3\xA9", "x", "abcd", "y"}, 2, 0, 0), "\xC3\xA9t\xC3\xA9  x\nabcd y\n");
}

TEST_F(Output, KeyValueListPadsKeysToTheLongest) {
  // "Long_Key" has 8 characters, so "Key" gets five blanks before the colon. With a separator
  // character the padding is dropped, and in both forms an empty line closes the list.
  EXPECT_EQ(table({}, {"Key", "v1", "Long_Key", "v2"}, 2, 0, 0, 0), "Key     : v1\nLong_Key: v2\n\n");
  EXPECT_EQ(table({}, {"Key", "v1", "Long_Key", "v2"}, 2, 0, '=', 0), "Key=v1\nLong_Key=v2\n\n");
}

TEST_F(Output, BlocksOfLabelledLines) {
  // Values run entry by entry, here two entries of two fields, and the labels repeat for each.
  // "Mount Point" sets the label width to 11.
  std::vector<std::string> keys = {"003I", "004I"}, values = {"1", "/var", "2", "/home"};
  auto k = ptrs(keys);
  auto v = ptrs(values);
  char **kp = k.data(), **vp = v.data();
  clitest::startCapture();
  EXPECT_EQ(vOutputResourceData(&kp, "hdr.xml", 2, 2, &vp, 0), 0);
  EXPECT_EQ(clitest::endCapture(), "Id         : 1\nMount Point: /var\n\nId         : 2\nMount Point: /home\n\n");
  clitest::startCapture();
  EXPECT_EQ(vOutputResourceData(&kp, "hdr.xml", 1, 2, &vp, '|'), 0);
  EXPECT_EQ(clitest::endCapture(), "Id|1\nMount Point|/var\n\n");
  // A missing value ends the output after its entry's closing line feed.
  v[1] = nullptr;
  clitest::startCapture();
  // Unlike outputResourceData, this function prints as it goes: the lines before the gap stay in
  // the output and 1 is returned.
  EXPECT_EQ(vOutputResourceData(&kp, "hdr.xml", 2, 2, &vp, 0), 1);
  EXPECT_EQ(clitest::endCapture(), "Id         : 1\n\n");
  // A missing label key prints nothing.
  k[0] = nullptr;
  clitest::startCapture();
  EXPECT_EQ(vOutputResourceData(&kp, "hdr.xml", 2, 2, &vp, 0), 1);
  EXPECT_EQ(clitest::endCapture(), "");
}

}  // namespace
