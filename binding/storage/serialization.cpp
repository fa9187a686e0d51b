// dump, load, dumps and loads: engine values to and from bytes in the
// engine's marshal format, through a Python file object or a bytes object.
#include <algorithm>
#include <cstring>
#include <memory>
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

// Gathers the stream straight into a bytes object: pieces pass through a
// buffer that stays in cache, large runs are copied once, and the object
// grows by doubling and is cut to size at the end.
class PyBytesStream : public krv::DataOutputStream {
public:
    PyBytesStream() : krv::DataOutputStream(PY_STREAM_TYPE, true) {}
    ~PyBytesStream() override { Py_XDECREF(bytes_); }

    // The bytes written (after flush), owned by the caller.
    py::bytes take() {
        flush();
        if (!bytes_) return py::bytes("", 0);
        if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(size_)) != 0) {
            bytes_ = nullptr;
            throw py::error_already_set();
        }
        PyObject* out = bytes_;
        bytes_ = nullptr;
        return py::reinterpret_steal<py::bytes>(out);
    }

protected:
    krv::IO_ERR internalStreamWrite(const char* buf, size_t len) override {
        if (size_ + len > capacity_) {
            size_t capacity = std::max<size_t>(capacity_ * 2, size_ + len);
            // Like the engine's own buffers, a failed allocation throws.
            if (!bytes_) {
                bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
                if (!bytes_) {
                    PyErr_Clear();
                    throw std::bad_alloc();
                }
            } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(capacity)) != 0) {
                bytes_ = nullptr;
                PyErr_Clear();
                throw std::bad_alloc();
            }
            capacity_ = capacity;
        }
        std::memcpy(PyBytes_AS_STRING(bytes_) + size_, buf, len);
        size_ += len;
        return krv::OK;
    }
    char* createBuffer(size_t& capacity) override {
        capacity = STAGING;
        staging_.reset(new char[STAGING]);
        return staging_.get();
    }

private:
    static constexpr size_t STAGING = 1 << 18;
    PyObject* bytes_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    std::unique_ptr<char[]> staging_;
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
            auto* stream = new PyBytesStream();
            krv::DataOutputStreamSP out(stream);
            marshalTo(out, value, pending);
            return stream->take();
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
