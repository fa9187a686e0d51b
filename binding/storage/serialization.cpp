// dump, load, dumps and loads: engine values to and from bytes in the
// engine's marshal format, through a Python file object or a bytes object.
#include <optional>

#include "core/context.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/marshal.h"
#include "values/value_root.h"
#include "values/wrap.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

constexpr int PY_STREAM_TYPE = 999;
constexpr size_t PY_STREAM_BUFFER = 2048;

// Python exceptions raised by the file's methods are kept here while the
// engine's code unwinds by error codes, then raised unchanged.
struct PendingError {
    std::optional<py::error_already_set> error;
    void rethrowIfAny() {
        if (error) {
            py::error_already_set e = std::move(*error);
            error.reset();
            throw e;
        }
    }
};

// Hands each piece of the stream (at most 2048 bytes) to file.write.
class PyOutputStream : public krv::DataOutputStream {
public:
    PyOutputStream(py::object file, PendingError& pending)
        : krv::DataOutputStream(PY_STREAM_TYPE), file_(std::move(file)), pending_(pending) {}

protected:
    krv::IO_ERR internalStreamWrite(const char* buf, size_t len) override {
        try {
            file_.attr("write")(py::bytes(buf, len));
        } catch (py::error_already_set& e) {
            pending_.error = std::move(e);
            return krv::OTHERERR;
        }
        return krv::OK;
    }
    krv::IO_ERR internalClose() override { return krv::OK; }
    char* createBuffer(size_t& capacity) override {
        capacity = PY_STREAM_BUFFER;
        return buffer_;
    }

private:
    py::object file_;
    PendingError& pending_;
    char buffer_[PY_STREAM_BUFFER];
};

// Reads through file.read(n). A str result counts as its UTF-8 bytes; a
// result longer than asked is a damaged stream and is not copied.
class PyInputStream : public krv::DataInputStream {
public:
    PyInputStream(py::object file, PendingError& pending)
        : krv::DataInputStream(PY_STREAM_TYPE, PY_STREAM_BUFFER), file_(std::move(file)), pending_(pending) {}

protected:
    krv::IO_ERR internalStreamRead(char* buf, size_t length, size_t& actualLength) override {
        actualLength = 0;
        try {
            py::object result = file_.attr("read")(py::int_(length));
            std::string_view bytes;
            std::string text;
            if (PyBytes_Check(result.ptr())) {
                bytes = std::string_view(PyBytes_AS_STRING(result.ptr()),
                                         static_cast<size_t>(PyBytes_GET_SIZE(result.ptr())));
            } else if (PyUnicode_Check(result.ptr())) {
                Py_ssize_t size = 0;
                const char* utf8 = PyUnicode_AsUTF8AndSize(result.ptr(), &size);
                if (!utf8) throw py::error_already_set();
                bytes = std::string_view(utf8, static_cast<size_t>(size));
            } else {
                return krv::INVALIDDATA;
            }
            if (bytes.size() > length) return krv::CORRUPT;
            std::memcpy(buf, bytes.data(), bytes.size());
            actualLength = bytes.size();
        } catch (py::error_already_set& e) {
            pending_.error = std::move(e);
            return krv::OTHERERR;
        }
        return krv::OK;
    }
    krv::IO_ERR internalMoveToPosition(long long) override { return krv::OK; }
    krv::IO_ERR internalClose() override { return krv::OK; }

private:
    py::object file_;
    PendingError& pending_;
};

// The engine value of `obj`: TypeError unless it is a Constant, InterfaceError
// when it holds none.
krv::ConstantSP valueOf(const py::object& obj) {
    if (!py::isinstance<TervaneConstant>(obj)) throw py::type_error("Parameter obj must be a Constant.");
    return checkValidReference(obj.cast<TervaneConstant&>().value());
}

void marshalTo(const krv::DataOutputStreamSP& out, const krv::ConstantSP& value, PendingError& pending) {
    krv::ConstantMarshalFactory factory(out);
    krv::ConstantMarshal* marshal = factory.getConstantMarshal(value->getForm());
    krv::IO_ERR ret = krv::OK;
    if (!marshal || !marshal->start(value, true, ret)) {
        pending.rethrowIfAny();
        throw BindDataException("Failed to serialize pybind_kalvero Constant.");
    }
    if (marshal->flush() != krv::OK) {
        pending.rethrowIfAny();
        throw BindDataException("Failed to serialize pybind_kalvero Constant.");
    }
}

py::object unmarshalFrom(const krv::DataInputStreamSP& in, PendingError& pending) {
    krv::ConstantUnmarshalFactory factory(in, getCurrentSession());
    short header = 0;
    if (in->readShort(header) != krv::OK) {
        pending.rethrowIfAny();
        throw BindDataException("Failed to read flag.");
    }
    auto form = static_cast<krv::DATA_FORM>((static_cast<unsigned short>(header) >> 8) & 0xff);
    krv::ConstantUnmarshal* unmarshal = factory.getConstantUnmarshal(form);
    krv::IO_ERR ret = krv::OK;
    if (!unmarshal || !unmarshal->start(header, true, ret)) {
        pending.rethrowIfAny();
        throw BindDataException("Failed to deserialize pybind_kalvero Constant.");
    }
    return wrapConstant(unmarshal->getConstant());
}

}  // namespace

void registerSerialization(py::module_& m) {
    m.def(
        "dump",
        [](py::object obj, py::object file) -> py::object {
            krv::ConstantSP value = valueOf(obj);
            PendingError pending;
            marshalTo(krv::DataOutputStreamSP(new PyOutputStream(std::move(file), pending)), value, pending);
            return py::none();
        },
        py::arg("obj"), py::arg("file"));
    m.def(
        "load",
        [](py::object file) -> py::object {
            PendingError pending;
            return unmarshalFrom(krv::DataInputStreamSP(new PyInputStream(std::move(file), pending)), pending);
        },
        py::arg("file"));
    m.def(
        "dumps",
        [](py::object obj) -> py::bytes {
            krv::ConstantSP value = valueOf(obj);
            PendingError pending;
            krv::DataOutputStreamSP out(new krv::DataOutputStream(krv::DataOutputStream::InMemory{}, 2048));
            marshalTo(out, value, pending);
            PyObject* bytes = PyBytes_FromStringAndSize(out->getBuffer(), static_cast<Py_ssize_t>(out->size()));
            if (!bytes) {
                PyErr_Clear();
                throw std::runtime_error("Could not allocate bytes object!");
            }
            return py::reinterpret_steal<py::bytes>(bytes);
        },
        py::arg("obj"));
    m.def(
        "loads",
        [](py::bytes data) -> py::object {
            PendingError pending;
            krv::DataInputStreamSP in(new krv::DataInputStream(
                PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(data.ptr()))));
            return unmarshalFrom(in, pending);
        },
        py::arg("data"));
}

}  // namespace pybind_kalvero
