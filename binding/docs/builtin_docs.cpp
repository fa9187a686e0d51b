// Doc texts of the built-in function attributes from the compiled-in
// reference table of the built-in functions.
#include "docs/builtin_docs.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace pybind_kalvero {

// The whole table as text; defined in the file the build writes from it.
extern const char* const builtinReferenceTable;

namespace {

std::vector<std::string_view> splitOn(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::unordered_map<std::string, std::string> readTable() {
    std::unordered_map<std::string, std::string> docs;
    std::vector<std::string_view> lines = splitOn(builtinReferenceTable, '\n');
    // The first line names the columns.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string_view> cells = splitOn(lines[i], '\t');
        if (cells.size() != 6) continue;  // an empty last line
        std::string name(cells[1]);
        docs[name] = builtinDocText(name, std::string(cells[2]), std::string(cells[3]), std::string(cells[4]));
    }
    return docs;
}

}  // namespace

std::string builtinDocText(const std::string& name, const std::string& arguments, const std::string& result,
                           const std::string& meaning) {
    // A dash stands for arguments the table does not list.
    std::string text = name + "(" + (arguments == "\xE2\x80\x94" ? std::string("...") : arguments) + ")";
    // Results that refer to the surrounding table of the reference page say
    // nothing on their own.
    if (!result.empty() && result.find("table above") == std::string::npos) text += " -> " + result;
    if (!meaning.empty()) text += "\n\n" + meaning;
    return text;
}

const std::unordered_map<std::string, std::string>& builtinDocTexts() {
    static const std::unordered_map<std::string, std::string> docs = readTable();
    return docs;
}

}  // namespace pybind_kalvero
