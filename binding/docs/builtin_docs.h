// Documentation lines of the built-in function attributes, read from the
// reference table of the built-in functions that the build compiles in
// (docs/functions/reference.tsv: family, name, arguments, result, meaning,
// reference).
#pragma once

#include <string>
#include <unordered_map>

namespace pybind_kalvero {

// Engine name ("append!") -> the doc text of its attribute: a first line with
// the name, its arguments and its result, a blank line and the one-line
// meaning. Names the table has no row for are absent.
const std::unordered_map<std::string, std::string>& builtinDocTexts();

// The doc text of one row of the table; exposed for the tests.
std::string builtinDocText(const std::string& name, const std::string& arguments, const std::string& result,
                           const std::string& meaning);

}  // namespace pybind_kalvero
