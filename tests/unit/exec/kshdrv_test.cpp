// The driver: both doors run a request through the same stages and leave nothing registered
// that should not stay.
#include "server/exec/kshdrv.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kshrc.h"
#include "server/exec/kshreq.h"
#include "unit/exec/reqfixture.h"
#include "unit/support/fake_hubsql.h"

namespace {

const char kDiskSelect[] = "SELECT ORIGINNODE,MOUNTPT,FREEMB,FREEPCT,STATUS FROM KXX.DISK ";

class Driver : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    ASSERT_EQ(WSQL_Request::initialize(), 0);
    FakeHubSql::Result disk;
    disk.columns = {{452, 32, "ORIGINNODE"}};
    disk.rows = {{"hubagent:KXX"}};
    hubsql.results[kDiskSelect] = disk;
  }
  void TearDown() override {
    WSQL_Request::terminate();
    hub.reset();
    RequestTest::TearDown();
  }
  FakeHubSql hubsql;
};

TEST_F(Driver, BothDoorsRunTheStagesAndFinishTheRequest) {
  struct Case {
    const char *name;
    WSQL_DriveDoor door;
    const char *table;
    const char *handle;
    int rc;
    const char *answer;  // found in the body sent (query door) or the buffer (SOAP door)
  };
  const Case kCases[] = {
      {"query door", WSQL_DRIVE_QUERY, "KXX.DISK", nullptr, 0, "hubagent:KXX"},
      {"SOAP door", WSQL_DRIVE_SOAP, "KXX.DISK", nullptr, 0, "<TABLE name=\"KXX.DISK\">"},
      {"SOAP door, a handle that names no request", WSQL_DRIVE_SOAP, "KXX.DISK", "4242", 0, "hubagent:KXX"},
      {"query door, unknown table", WSQL_DRIVE_QUERY, "NO.SUCH", nullptr, KSH_NOTFOUND, nullptr},
      {"SOAP door, unknown table", WSQL_DRIVE_SOAP, "NO.SUCH", nullptr, KSH_NOTFOUND, nullptr},
  };
  for (const Case &c : kCases) {
    FakeWriter w;
    WSQL_ClearRequestRecord(&rec);
    rec.table = c.table;
    rec.methods = QV_M_GET;
    rec.handle = c.handle;
    if (c.door == WSQL_DRIVE_SOAP) rec.requestType = QV_T_SOAPMETHOD;
    WSQL_Drive drive{&w, hub.get(), &rec, "start", c.door};
    EXPECT_EQ(WSQL_DriveRequest(&drive), c.rc) << c.name;
    EXPECT_FALSE(drive.logonRefused) << c.name;
    EXPECT_EQ(WSQL_Request::registeredCount(), 0) << c.name;
    if (c.answer != nullptr) {
      const std::string seen = c.door == WSQL_DRIVE_QUERY ? w.out : std::string(w.getBuffer()->text());
      EXPECT_NE(seen.find(c.answer), std::string::npos) << c.name << ": " << seen;
    } else {
      EXPECT_TRUE(w.isRequestErrorSet()) << c.name;
      EXPECT_STREQ(w.getErrorMessage(), "Invalid object name") << c.name;
    }
  }
}

}  // namespace
