// Text between the engine and Python.
#pragma once

#include <cstddef>
#include <string>

#include "core/pybind.h"

namespace converter {

// Engine text as a new Python str: strict UTF-8; undecodable bytes are
// dropped and one error line goes to the engine log. Never raises.
pybind11::str decodeUtf8Lenient(const char* bytes, std::size_t length);

// The UTF-8 text of a Python object: a str as it is, anything else through
// str(). Errors of str() or of the encoding propagate.
std::string toStdString(pybind11::handle object);

}  // namespace converter
