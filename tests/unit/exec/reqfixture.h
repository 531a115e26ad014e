// Shared set-up of the request tests: a process catalog with a few tables of the demo product
// and the hub's own tables, a hub with a node id, a memory writer, and a node source the tests
// script.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/kshlst.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshtab.h"
#include "server/hub/kshnodesrc.h"
#include "server/exec/kshreq.h"
#include "server/request/kshrec.h"
#include "server/hub/kshhub.h"
#include "unit/http/fakewriter.h"

// Gives request tests a fixed catalog and scripted surroundings in which a request can generate
// SQL. TestColumn makes the columns that TestCatalog appends to its tables before installing them
// through WSQL_CatalogPtr. SetUp then builds the hub, registers ScriptedNodes as the node source
// and clears the record, and generate runs a request over that state and hands back the statement
// text. The catalog is shared by the whole process, while hub, writer, nodes and record belong to
// one test's fixture.
inline WSQL_Column *TestColumn(const char *col, const char *attr, int type, int scale = 0,
                               std::vector<std::pair<const char *, const char *>> enums = {}) {
  WSQL_Column *c = new WSQL_Column(col, attr, false);
  c->SetType(type);
  c->SetScale(scale);
  // Without enum pairs SetEnums is not called at all, so a plain column differs from one with an
  // empty list.
  if (!enums.empty()) {
    LinkedList *l = new LinkedList(destroy_WSQL_Enum);
    for (auto &e : enums) {
      // The pair is taken in reverse: for {"Warning", "1"} the constructor gets "1" and addVale
      // gets "Warning".
      WSQL_Enum *p = new WSQL_Enum(nullptr, e.second);
      (void)p->addVale(e.first);
      (void)l->AppendEntry(p);
    }
    c->SetEnums(l);
  }
  return c;
}

// Installs the test catalog once per process (before anything loads the real one).
inline WSQL_Catalog *TestCatalog() {
  // The static initialiser runs once, so later calls return the same pointer and a table changed
  // by one test stays changed for the next in the process.
  static WSQL_Catalog *cat = [] {
    WSQL_Catalog *c = new WSQL_Catalog();
    // Disk has what the other tables lack: a column with a scale of 1 and one with enumerated
    // values.
    WSQL_Table *disk = new WSQL_Table("KXX.DISK", "Disk", "kkxx.atr");
    (void)disk->AppendColumn(TestColumn("ORIGINNODE", "System_Name", 452));
    (void)disk->AppendColumn(TestColumn("MOUNTPT", "Mount_Point", 452));
    (void)disk->AppendColumn(TestColumn("FREEMB", "Free_MB", 496));
    (void)disk->AppendColumn(TestColumn("FREEPCT", "Free_Percent", 496, 1));
    (void)disk->AppendColumn(TestColumn("STATUS", "Status", 496, 0, {{"Normal", "0"}, {"Warning", "1"}, {"Critical", "2"}}));
    (void)c->AddTable(disk);
    WSQL_Table *proc = new WSQL_Table("KXX.PROCESS", "Process", "kkxx.atr");
    (void)proc->AppendColumn(TestColumn("ORIGINNODE", "System_Name", 452));
    (void)proc->AppendColumn(TestColumn("PID", "Process_ID", 496));
    (void)proc->AppendColumn(TestColumn("CMDLINE", "Command_Line", 1022));
    (void)c->AddTable(proc);
    WSQL_Table *sit = new WSQL_Table("O4SRV.TSITSTSH", "Situation_Status", "ko4.atr");
    (void)sit->AppendColumn(TestColumn("SITNAME", "Name", 452));
    (void)sit->AppendColumn(TestColumn("DELTASTAT", "Status", 452));
    (void)sit->AppendColumn(TestColumn("RESULTS", "Results", 452));
    (void)c->AddTable(sit);
    WSQL_Table *nodests = new WSQL_Table("O4SRV.INODESTS", "Node_Status", "ko4.atr");
    (void)nodests->AppendColumn(TestColumn("NODE", "Node", 452));
    (void)nodests->AppendColumn(TestColumn("THRUNODE", "Thru_Node", 452));
    (void)c->AddTable(nodests);
    WSQL_Table *systab = new WSQL_Table("SYSTEM.SYSTABLES", "Tables", "ksys.atr");
    (void)systab->AppendColumn(TestColumn("APPL_NAME", "Application", 452));
    (void)systab->AppendColumn(TestColumn("TABL_NAME", "Table", 452));
    (void)c->AddTable(systab);
    WSQL_Table *scratch = new WSQL_Table("KXX.SCRATCH", "Scratch", "kkxx.atr");  // grows in tests
    (void)scratch->AppendColumn(TestColumn("ID", "Id", 496));
    (void)c->AddTable(scratch);
    // The pointer must be set before the next line, which asks WSQL_GetCatalog for the installed
    // catalog.
    WSQL_CatalogPtr = c;
    return WSQL_GetCatalog();
  }();
  return cat;
}

// A node source answering from maps the test fills.
class ScriptedNodes : public WSQL_NodeSource {
 public:
  std::map<std::string, WSQL_NodeInfo> nodes;
  // Returned by members whatever hub or node name is asked for; left empty, it makes members fail.
  std::vector<WSQL_NodeMember> allNex;
  std::map<std::string, std::vector<std::string>> appls;  // node -> applications
  int refreshes = 0;

  bool lookup(WSQL_Hub *, const char *name, WSQL_NodeInfo *out) override {
    // The key must match exactly, case included; on a miss the caller's out is left as it was.
    auto it = nodes.find(name);
    if (it == nodes.end()) return false;
    *out = it->second;
    return true;
  }
  int refresh(WSQL_Hub *, const char *) override {
    ++refreshes;
    return 0;
  }
  bool members(WSQL_Hub *, const char *, const char *appl, std::vector<WSQL_NodeMember> *out) override {
    // An empty list means failure, so a test cannot script a call that succeeds with no members.
    if (allNex.empty()) return false;
    *out = allNex;
    // hasAppl is worked out afresh, so a value the test put in allNex is overridden. With
    // appls["N1"] = {"KXX"}, asking for "KXX" marks only the members named N1, and a null appl
    // marks none.
    for (auto &m : *out) {
      m.hasAppl = false;
      if (!appl) continue;
      // Indexing adds an empty list for a node the test did not script, which then counts as
      // having no applications.
      for (auto &a : appls[m.name])
        if (a == appl) m.hasAppl = true;
    }
    return true;
  }
};

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestCatalog();
    hub = std::make_unique<WSQL_Hub>("HUB_DEMO", "soap", "HUB_DEMO", nullptr);
    hub->setServerPathText("QV/DS:{SERVER=SRVR01 USER=KSH}", "HUBNODE");
    // The source is registered by address and lives inside the fixture, so TearDown has to
    // unregister it before the fixture is destroyed.
    WSQL_SetNodeSource(&nodes);
    WSQL_ClearRequestRecord(&rec);
  }
  void TearDown() override { WSQL_SetNodeSource(nullptr); }

  // Generates the statement for the record and action; returns the result code.
  int generate(const char *action, std::string *sql) {
    // Each call makes a new request over the same record and writer, so what one call leaves in
    // them is there for the next.
    WSQL_Request req(hub.get(), &writer);
    int rc = req.InitReq(&rec, action);
    *sql = req.getSQLText();
    req.Done(0);
    return rc;
  }

  std::unique_ptr<WSQL_Hub> hub;
  FakeWriter writer;
  ScriptedNodes nodes;
  WSQL_Request_t rec;
};
