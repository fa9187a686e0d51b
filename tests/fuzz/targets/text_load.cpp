// The CSV reader (loadText, ploadText, extractTextSchema) and the readers of
// numpy's .npy files and .npz archives. The first byte picks the reader and
// its options; the rest is the file's bytes:
//
//   byte 0 bits 0-1: 0 CSV, 1 CSV read on 3 threads, 2 .npy, 3 .npz
//   byte 0 bits 2-3: CSV delimiter , ; tab |     bit 4: no header    bit 5: skip one line
//
// Checks: a readable CSV gives a table whose column count matches its
// inferred schema, the same table on one thread and on three, and the same
// table whether its types are settled on its first record and checked in
// one pass or inferred over every record first; no reader lets anything
// but an engine error escape.
#include <cstdint>
#include <string>

#include "krv/table.h"
#include "krv/vector.h"
#include "lib/script_lib_files.h"
#include "support/fuzz_support.h"

using namespace krv;

namespace {

std::string rowText(const TableSP& t, INDEX r) {
    std::string s;
    for (INDEX c = 0; c < t->columns(); ++c) s += t->getColumn(c)->getString(r) + "\x1f";
    return s;
}

void sameTables(const TableSP& a, const TableSP& b) {
    if (a->columns() != b->columns() || a->rows() != b->rows())
        krvfuzz::finding("text_load: the reads have different shapes");
    for (INDEX c = 0; c < a->columns(); ++c)
        if (a->getColumnType(c) != b->getColumnType(c) || a->getColumnName(c) != b->getColumnName(c))
            krvfuzz::finding("text_load: the reads have a different column " + a->getColumnName(c));
    for (INDEX r = 0; r < a->rows(); ++r)
        if (rowText(a, r) != rowText(b, r)) krvfuzz::finding("text_load: the reads differ at row " + std::to_string(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    uint8_t mode = data[0];
    const char* body = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    int reader = mode & 3;
    if (reader == 2) {
        krvfuzz::guarded("loadNpy", [&] { files::readNpy(body, len, "loadNpy", "input"); });
        return 0;
    }
    if (reader == 3) {
        krvfuzz::guarded("loadNpz", [&] {
            for (const auto& m : files::readZip(body, len, "loadNpz", "input"))
                krvfuzz::guarded("loadNpz member", [&] { files::readNpy(m.second.data(), m.second.size(), "loadNpz", m.first); });
        });
        return 0;
    }
    files::CsvOptions o;
    const char delimiters[] = {',', ';', '\t', '|'};
    o.delimiter = delimiters[(mode >> 2) & 3];
    if (mode & 16) o.header = 0;
    if (mode & 32) o.skipRows = 1;
    krvfuzz::guarded("loadText", [&] {
        TableSP one = files::readCsv(body, len, o, 1, "loadText", "input");
        auto schema = files::csvSchema(body, len, o, "extractTextSchema", "input");
        if (static_cast<INDEX>(schema.size()) != one->columns()) krvfuzz::finding("text_load: schema and table disagree");
        for (size_t c = 0; c < schema.size(); ++c)
            if (schema[c].second != one->getColumnType(static_cast<INDEX>(c)))
                krvfuzz::finding("text_load: schema and table disagree on column " + schema[c].first);
        files::CsvOptions twoPasses = o, firstRecord = o;
        twoPasses.sampleRows = 0;
        firstRecord.sampleRows = 1;
        sameTables(one, files::readCsv(body, len, twoPasses, 1, "loadText", "input"));
        sameTables(one, files::readCsv(body, len, firstRecord, 1, "loadText", "input"));
        if (reader == 1) {
            firstRecord.minPartBytes = 8;
            sameTables(one, files::readCsv(body, len, firstRecord, 3, "ploadText", "input"));
            o.minPartBytes = 8;  // many small parts
            sameTables(one, files::readCsv(body, len, o, 3, "ploadText", "input"));
        }
    });
    return 0;
}
