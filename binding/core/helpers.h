// Small services shared by the binding's subsystems.
#pragma once

#include <string>
#include <string_view>

#include "convert/type_spec.h"
#include "core/pybind.h"
#include "krv/types.h"

namespace pybind_kalvero {

class TervaneConstant;

// True when the running interpreter's version text (Py_GetVersion) belongs to
// the "X.Y" release the module was compiled for: it begins with `compiled` and
// the next character is not a decimal digit ("3.11.4 ..." matches "3.11",
// "3.110" and "3.1" do not).
bool interpreterVersionMatches(const char* compiled, const char* running);

// Engine text made safe for a Python str: every byte that is not part of a
// well-formed UTF-8 sequence (stray continuation bytes, truncated sequences,
// overlong forms, encoded surrogates, code points above U+10FFFF) is written
// as "\xHH" on its own, and the walk resumes at the next byte.
std::string escapeInvalidUtf8(std::string_view text);

// True when the bytes are well-formed UTF-8 (the same sequences as above).
// Runs of ASCII are checked eight bytes at a time.
bool validUtf8(std::string_view text);

// The engine's text of a Python error (GIL held, no Python error set): the
// exception type's name, ": " and str() of the exception ("<EMPTY MESSAGE>"
// when that is empty), then the traceback's frames, deepest first, after
// "\n\nAt:\n". str() is called once: when it fails, its error is dropped
// and the message is "<message unavailable: str() raised TYPE>", so an
// exception whose str() raises, or one met at Python's recursion limit,
// still gets a text. Leaves no Python error set.
std::string pythonErrorText(PyObject* type, PyObject* value, PyObject* trace);

// Writes one line at error level to the engine log; never fails.
void logError(const std::string& text) noexcept;

// The row of `table` whose column `columnName` holds `key`, or the engine's
// void constant when no row does (or the table has no such column).
krv::ConstantSP findRowByKey(const krv::TableSP& table, const std::string& columnName, const std::string& key);

}  // namespace pybind_kalvero

namespace converter {

// The object's numpy dtype, or an empty object when it has no "dtype"
// attribute; TypeError when the attribute is not a numpy dtype.
pybind11::object getDtypeAttribute(pybind11::handle object);

}  // namespace converter
