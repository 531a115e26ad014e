// The attribute catalog as data: the file server answers catalog.xml and catalog.json under
// every service from the catalog loaded in memory (never from a file), so that clients can offer
// the tables and columns there are. Every table loaded from the attribute files is listed with
// its qualified name, object name and application, and each column with its attribute name, hub
// column name, hub type (number and name), scale and enumerations; tables learnt at run time
// are left out (they have no description of their own).
#pragma once

#include <string>

class WSQL_Catalog;
class WSQL_HttpServer;

enum WSQL_CatalogForm { WSQL_CATALOG_XML, WSQL_CATALOG_JSON };

// Whether a decoded file name is one of the catalog documents; *form tells which.
bool WSQL_IsCatalogDocument(const std::string &name, WSQL_CatalogForm *form);

// The document of catalog in form, in *out (replaced). The catalog's lock is held shared while
// the text is made. XML:
//   <CATALOG><TABLE name= object= application=><COLUMN attribute= column= type= typeName= scale=
//   [hidden="Y"]><ENUM name= value=/>...</COLUMN>...</TABLE>...</CATALOG>
// JSON: {"tables":[{"table":..,"object":..,"application":..,"columns":[{"attribute":..|null,
//   "column":..,"type":N,"typeName":..,"scale":N,"hidden":bool,"enumerations":[{"name":..,
//   "value":..}]}]}]}
void WSQL_CatalogDocument(const WSQL_Catalog &catalog, WSQL_CatalogForm form, std::string *out);

// Answers a request for a catalog document from the process's catalog (text/xml or
// application/json, not cached). Always 0.
int WSQL_ServeCatalog(WSQL_HttpServer *http, WSQL_CatalogForm form);
