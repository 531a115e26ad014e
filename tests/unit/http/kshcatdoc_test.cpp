/*
 * Builds a small catalog in memory and compares the XML and JSON documents made from it with their
 * exact text, so a change of spacing or order fails too. The fixture fills the catalog afresh for
 * each test with one ordinary table and one learnt table. The learnt table must appear in neither
 * document.
 */
#include "server/http/kshcatdoc.h"

#include <gtest/gtest.h>

#include <string>

#include "common/kshlst.h"
#include "server/catalog/kshcat.h"
#include "server/catalog/kshcol.h"
#include "server/catalog/kshenum.h"
#include "server/catalog/kshtab.h"

namespace {

// Makes a column on the heap; an enumeration of one entry is attached only when vale is given.
WSQL_Column *column(const char *col, const char *attr, int type, int scale, const char *vale = nullptr,
                    const char *vali = nullptr) {
  WSQL_Column *c = new WSQL_Column(col, attr, false);
  c->SetType(type);
  c->SetScale(scale);
  if (vale != nullptr) {
    // The list receives the function that destroys its entries, so the enumeration is not deleted
    // here.
    LinkedList *l = new LinkedList(destroy_WSQL_Enum);
    WSQL_Enum *e = new WSQL_Enum(nullptr, vali);
    (void)e->addVale(vale);
    (void)l->AppendEntry(e);
    c->SetEnums(l);
  }
  return c;
}

class CatalogDocument : public ::testing::Test {
 protected:
  // The ASSERT macros return from the function they stand in, which a constructor would not allow.
  void SetUp() override {
    // The object name holds characters that XML must escape and JSON can leave as they are.
    WSQL_Table *t = new WSQL_Table("KZZ.THING", "Thing <&>", "kzz.atr");
    ASSERT_EQ(t->AppendColumn(column("LABEL", "Label", 452, 0)), 0);
    ASSERT_EQ(t->AppendColumn(column("LEVEL", "Level", 497, 1, "Low \"one\"", "1")), 0);
    // Without an attribute name, XML leaves the attribute out and JSON writes null.
    ASSERT_EQ(t->AppendColumn(column("RAW", nullptr, 2, 0)), 0);
    ASSERT_EQ(catalog.AddTable(t), 0);
    // The dynamic object file marks this table as learnt, which keeps it out of both documents.
    WSQL_Table *learnt = new WSQL_Table("KZZ.LEARNT", "KZZ.LEARNT", WSQL_DYNAMIC_OBJECT_FILE);
    ASSERT_EQ(catalog.AddTable(learnt), 0);
  }
  WSQL_Catalog catalog;
};

TEST_F(CatalogDocument, XmlToTheByte) {
  std::string doc;
  WSQL_CatalogDocument(catalog, WSQL_CATALOG_XML, &doc);
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CATALOG>\n"
            "<TABLE name=\"KZZ.THING\" object=\"Thing &lt;&amp;&gt;\" application=\"KZZ\">\n"
            "<COLUMN attribute=\"Label\" column=\"LABEL\" type=\"452\" typeName=\"CHAR\" scale=\"0\"/>\n"
            "<COLUMN attribute=\"Level\" column=\"LEVEL\" type=\"497\" typeName=\"INTEGER\" scale=\"1\">\n"
            "<ENUM name=\"Low &quot;one&quot;\" value=\"1\"/>\n</COLUMN>\n"
            "<COLUMN column=\"RAW\" type=\"2\" typeName=\"UNTYPED\" scale=\"0\"/>\n"
            "</TABLE>\n</CATALOG>\n");
}

TEST_F(CatalogDocument, JsonToTheByte) {
  std::string doc;
  WSQL_CatalogDocument(catalog, WSQL_CATALOG_JSON, &doc);
  EXPECT_EQ(doc,
            "{\"tables\":[\n{\"table\":\"KZZ.THING\",\"object\":\"Thing <&>\",\"application\":\"KZZ\",\"columns\":[\n"
            " {\"attribute\":\"Label\",\"column\":\"LABEL\",\"type\":452,\"typeName\":\"CHAR\",\"scale\":0,"
            "\"hidden\":false,\"enumerations\":[]},\n"
            " {\"attribute\":\"Level\",\"column\":\"LEVEL\",\"type\":497,\"typeName\":\"INTEGER\",\"scale\":1,"
            "\"hidden\":false,\"enumerations\":[{\"name\":\"Low \\\"one\\\"\",\"value\":\"1\"}]},\n"
            " {\"attribute\":null,\"column\":\"RAW\",\"type\":2,\"typeName\":\"UNTYPED\",\"scale\":0,"
            "\"hidden\":false,\"enumerations\":[]}]}\n]}\n");
  // The same string is used again, so the call must replace the earlier text and not append to it.
  WSQL_Catalog empty;
  WSQL_CatalogDocument(empty, WSQL_CATALOG_JSON, &doc);
  EXPECT_EQ(doc, "{\"tables\":[\n]}\n");
  WSQL_CatalogForm form;
  EXPECT_TRUE(WSQL_IsCatalogDocument("catalog.json", &form));
  EXPECT_EQ(form, WSQL_CATALOG_JSON);
  EXPECT_TRUE(WSQL_IsCatalogDocument("catalog.xml", &form));
  EXPECT_EQ(form, WSQL_CATALOG_XML);
  // Only the bare file name counts; a leading directory makes it an ordinary path.
  EXPECT_FALSE(WSQL_IsCatalogDocument("examples/catalog.xml", &form));
}

}  // namespace
