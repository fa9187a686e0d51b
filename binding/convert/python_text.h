// Text between the engine and Python.
#pragma once

#include <cstddef>
#include <string>

#include "core/pybind.h"

namespace converter {

// Engine text as a new Python str: strict UTF-8; undecodable bytes are
// dropped and the text is reported to the engine log: in a conversion that
// an UndecodedTexts spans, counted for its one line; else a line of its own.
// Never raises.
pybind11::str decodeUtf8Lenient(const char* bytes, std::size_t length);

// One conversion of many texts to Python (a vector, a container, a table to
// pandas): while the outermost one on this thread lives, the texts
// decodeUtf8Lenient cannot decode are counted, and its end writes one error
// line with their count and the first of them, in place of a line per text.
class UndecodedTexts {
public:
    UndecodedTexts();
    ~UndecodedTexts();
    UndecodedTexts(const UndecodedTexts&) = delete;
    UndecodedTexts& operator=(const UndecodedTexts&) = delete;

private:
    bool outermost_;
};

// The UTF-8 text of a Python object: a str as it is, anything else through
// str(). Errors of str() or of the encoding propagate.
std::string toStdString(pybind11::handle object);

}  // namespace converter
