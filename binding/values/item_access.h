// Item access of the value classes: Python indexes as engine indexes.
#pragma once

#include <string>

#include "core/exceptions.h"
#include "core/pybind.h"
#include "krv/constant.h"
#include "krv/exceptions.h"

namespace pybind_kalvero {

// Runs `call`, translating its failures into ProgrammingError for `method`
// ("Invalid Index for method __setitem__. " and the engine's message).
template <class Call>
auto indexCall(const char* method, Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const krv::RuntimeException& e) {
        throw BindProgrammingException(std::string("Invalid Index for method ") + method + ". " + e.what());
    } catch (const pybind11::error_already_set&) {
        throw;
    } catch (...) {
        throw BindProgrammingException(std::string("Invalid Index for method ") + method + ".");
    }
}

// A tuple gives an ANY vector of its converted items; anything else one item.
krv::ConstantSP toIndexConstant(pybind11::handle index);
// A slice gives the pair of its start and stop as LONG (None: a null LONG;
// the step is ignored); anything else goes through the conversion entry.
krv::ConstantSP toIndexItem(pybind11::handle item);
// Writes `item` at `index` of `target` in place (the engine's fillInPlace;
// a BOOL index is a mask, over a matrix's cells too); the engine's errors
// pass as they are.
void fillItem(const krv::ConstantSP& target, krv::ConstantSP index, const krv::ConstantSP& item);

}  // namespace pybind_kalvero
