// The catalog functions: existsCatalog, createCatalog, dropCatalog,
// setDefaultCatalog, getCurrentCatalog, getSchemaByCatalog, createSchema.
#include <algorithm>

#include "krv/exceptions.h"
#include "krv/kalvero_lib.h"
#include "krv/session.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "runtime/file_access.h"
#include "storage/catalog_args.h"
#include "storage/catalog_store.h"

namespace krv {
namespace catalog {

namespace {

// The pointer refers into the vector, so it is good only until an entry is added or erased, and
// should not be kept beyond the withRegistry callback.
CatalogEntry* findCatalog(std::vector<CatalogEntry>& catalogs, const std::string& name) {
    for (CatalogEntry& c : catalogs)
        if (c.name == name) return &c;
    return nullptr;
}

std::string catalogArg(const char* function, std::vector<ConstantSP>& args, size_t i) {
    return textArg(function, args, i, "catalog name");
}

ConstantSP existsCatalogBody(Heap*, std::vector<ConstantSP>& args) {
    // The name is not checked as an identifier, so a malformed one is looked up like the rest
    // instead of being refused.
    std::string name = catalogArg("existsCatalog", args, 0);
    bool found = false;
    withRegistry(false, [&](std::vector<CatalogEntry>& catalogs) { found = findCatalog(catalogs, name) != nullptr; });
    return new Bool(found);
}

ConstantSP createCatalogBody(Heap*, std::vector<ConstantSP>& args) {
    std::string name = catalogArg("createCatalog", args, 0);
    checkIdentifier("createCatalog", "catalog name", name);
    withRegistry(true, [&](std::vector<CatalogEntry>& catalogs) {
        // The test and the insertion share one callback, so both work on the same list. The throw
        // comes before the list is touched.
        if (findCatalog(catalogs, name)) throw RuntimeException("createCatalog: the catalog " + name + " already exists.");
        catalogs.push_back(CatalogEntry{name, {}});
    });
    return new Void();
}

ConstantSP dropCatalogBody(Heap* heap, std::vector<ConstantSP>& args) {
    // Runs before the arguments are read or the registry is opened.
    files::adminOnly(heap, "dropCatalog");
    std::string name = catalogArg("dropCatalog", args, 0);
    withRegistry(true, [&](std::vector<CatalogEntry>& catalogs) {
        CatalogEntry* c = findCatalog(catalogs, name);
        if (!c) throw RuntimeException("dropCatalog: the catalog " + name + " does not exist.");
        // Only an empty catalog can be dropped. Its schema entries go through removeSchemasOf,
        // which leaves the catalog itself in place.
        if (!c->schemas.empty()) throw RuntimeException("dropCatalog: the catalog " + name + " still has schemas.");
        // Turns the pointer into an iterator by its distance from the first element: the third
        // catalog gives begin() + 2. No use of c may follow the erase.
        catalogs.erase(catalogs.begin() + (c - catalogs.data()));
    });
    return new Void();
}

ConstantSP setDefaultCatalogBody(Heap* heap, std::vector<ConstantSP>& args) {
    std::string name = catalogArg("setDefaultCatalog", args, 0);
    Session* session = heap ? heap->getSession() : nullptr;
    if (!session) throw RuntimeException("setDefaultCatalog: there is no session.");
    bool found = false;
    withRegistry(false, [&](std::vector<CatalogEntry>& catalogs) { found = findCatalog(catalogs, name) != nullptr; });
    if (!found) throw RuntimeException("setDefaultCatalog: the catalog " + name + " does not exist.");
    // Reached only when the catalog was found, so a wrong name leaves the session's default as it
    // was.
    session->setDefaultCatalog(name);
    return new Void();
}

ConstantSP getCurrentCatalogBody(Heap* heap, std::vector<ConstantSP>&) {
    Session* session = heap ? heap->getSession() : nullptr;
    // Without a heap or session the result is an empty string, whereas setDefaultCatalog throws in
    // that case.
    return new String(session ? session->getDefaultCatalog() : std::string());
}

ConstantSP getSchemaByCatalogBody(Heap*, std::vector<ConstantSP>& args) {
    std::string name = catalogArg("getSchemaByCatalog", args, 0);
    std::vector<SchemaEntry> schemas;
    withRegistry(false, [&](std::vector<CatalogEntry>& catalogs) {
        CatalogEntry* c = findCatalog(catalogs, name);
        if (!c) throw RuntimeException("getSchemaByCatalog: the catalog " + name + " does not exist.");
        // Copied out because c points into the registry's list. The table is then built after the
        // callback has ended.
        schemas = c->schemas;
    });
    // Created with size 0 and room for all the entries, then appended to in step so that row i of
    // both columns describes the same schema. A catalog without schemas gives a table with no
    // rows.
    VectorSP schema = Util::createVector(DT_STRING, 0, static_cast<INDEX>(schemas.size()));
    VectorSP url = Util::createVector(DT_STRING, 0, static_cast<INDEX>(schemas.size()));
    for (const SchemaEntry& s : schemas) {
        schema->appendString(&s.schema, 1);
        url->appendString(&s.dbUrl, 1);
    }
    return Util::createTable({"schema", "dbUrl"}, {schema, url});
}

ConstantSP createSchemaBody(Heap*, std::vector<ConstantSP>& args) {
    std::string catalog = catalogArg("createSchema", args, 0);
    std::string url = textArg("createSchema", args, 1, "database path");
    std::string schema = textArg("createSchema", args, 2, "schema name");
    // Only the new schema name is checked for its form. The catalog name merely has to match an
    // existing entry.
    checkIdentifier("createSchema", "schema name", schema);
    DatabaseMeta meta;
    std::string dir = databaseDir("createSchema", url);
    withRegistry(true, [&](std::vector<CatalogEntry>& catalogs) {
        CatalogEntry* c = findCatalog(catalogs, catalog);
        if (!c) throw RuntimeException("createSchema: the catalog " + catalog + " does not exist.");
        // Names must be unique within one catalog only. The same database may be listed under
        // several schema names or in several catalogs, as the url is not compared.
        for (const SchemaEntry& s : c->schemas)
            if (s.schema == schema)
                throw RuntimeException("createSchema: the schema " + schema + " already exists in the catalog " +
                                       catalog + ".");
        // Only the success of the read counts here; the contents of meta are not used.
        if (!readDatabase(dir, meta)) throw RuntimeException("createSchema: the database " + url + " does not exist.");
        // Stores the url as the caller wrote it, not the directory derived from it.
        // removeSchemasOf compares this text exactly, so it has to be given the same spelling.
        c->schemas.push_back(SchemaEntry{schema, url});
    });
    return new Void();
}

// The initialiser runs during static initialisation, which registers the functions without an
// explicit call; the bool exists only to trigger it. The two numbers agree with what the bodies
// read: createSchema uses args[0] to args[2] and passes 3, 3.
const bool registeredCatalogFunctions = [] {
    KalveroLib::registerBuiltin("existsCatalog", &existsCatalogBody, 1, 1);
    KalveroLib::registerBuiltin("createCatalog", &createCatalogBody, 1, 1);
    KalveroLib::registerBuiltin("dropCatalog", &dropCatalogBody, 1, 1);
    KalveroLib::registerBuiltin("setDefaultCatalog", &setDefaultCatalogBody, 1, 1);
    KalveroLib::registerBuiltin("getCurrentCatalog", &getCurrentCatalogBody, 0, 0);
    KalveroLib::registerBuiltin("getSchemaByCatalog", &getSchemaByCatalogBody, 1, 1);
    KalveroLib::registerBuiltin("createSchema", &createSchemaBody, 3, 3);
    return true;
}();

}  // namespace

// Goes through every catalog, since one database can have entries in several, and removes all
// matches in each. The other schemas keep their order, and a url that matches nothing leaves the
// lists unchanged.
void removeSchemasOf(const std::string& dbUrl) {
    withRegistry(true, [&](std::vector<CatalogEntry>& catalogs) {
        for (CatalogEntry& c : catalogs)
            c.schemas.erase(std::remove_if(c.schemas.begin(), c.schemas.end(),
                                           [&](const SchemaEntry& s) { return s.dbUrl == dbUrl; }),
                            c.schemas.end());
    });
}

}  // namespace catalog
}  // namespace krv
