// Python operands to engine values.
#include "values/operand.h"

#include "convert/converter.h"
#include "core/wrapped_object.h"
#include "krv/ownership.h"
#include "values/value_root.h"

namespace py = pybind11;

namespace pybind_kalvero {

krv::ConstantSP toEngineValue(py::handle object) { return converter::Converter::toConstant(object); }

krv::ConstantSP toEngineValueOfItsOwn(py::handle object) {
    krv::ConstantSP value = toEngineValue(object);
    const auto* wrapper = wrappedObject<TervaneConstant>(object.ptr());
    if (wrapper != nullptr && wrapper->readFromContainer()) value = krv::ownedCopy(value);
    return value;
}

}  // namespace pybind_kalvero
