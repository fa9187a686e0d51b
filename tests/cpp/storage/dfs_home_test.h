// A fixture whose test runs in an engine home of its own (FreshHomeTest)
// with one distributed database, dfs://<db>, whose cached tables are
// forgotten after the test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krv/kalvero_lib.h"
#include "storage/catalog_store.h"
#include "support/fresh_home.h"

namespace krvtest {

class DfsHomeTest : public FreshHomeTest {
protected:
    DfsHomeTest(std::string prefix, std::string db) : FreshHomeTest(std::move(prefix)), db_(std::move(db)) {}
    void TearDown() override {
        krv::catalog::forgetDfsTables(dbDir());
        FreshHomeTest::TearDown();
    }

    krv::ConstantSP run(const std::string& script) { return krv::KalveroLib::execute(session_, script); }
    krv::ConstantSP call(const std::string& name, std::vector<krv::ConstantSP> args) {
        return krv::KalveroLib::execute(session_, name, args);
    }
    // The folder of dfs://<db> in the home.
    std::string dbDir() const { return home_ + "/storage/dfs/" + db_; }

private:
    std::string db_;
};

}  // namespace krvtest
