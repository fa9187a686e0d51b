// The marshal factories and the whole-value helpers over them.
#include "krv/marshal.h"

#include "krv/exceptions.h"
#include "krv/util.h"
#include "storage/marshal_internal.h"

namespace krv {

namespace marshalimpl {

namespace {

// What is left of this thread's allowance. VOID vector elements take no bytes in the stream, so
// this budget is what bounds the size a few bytes can declare.
long long& voidLeft() noexcept {
    thread_local long long left = marshal::MAX_VOID_ELEMENTS;
    return left;
}

}  // namespace

// The enclosing remainder is saved before the full allowance replaces it, so scopes must end in
// the reverse order of their start, as locals do.
VoidScope::VoidScope() : saved_(voidLeft()) { voidLeft() = marshal::MAX_VOID_ELEMENTS; }

VoidScope::~VoidScope() { voidLeft() = saved_; }

// A refused request takes nothing: with 10 left, spend(12) returns false and leaves 10, and a
// following spend(10) succeeds and leaves 0.
bool VoidScope::spend(long long n) {
    long long& left = voidLeft();
    if (n > left) return false;
    left -= n;
    return true;
}

}  // namespace marshalimpl

namespace {

class ValueMarshal : public ConstantMarshal {
public:
    explicit ValueMarshal(const DataOutputStreamSP& out) : out_(out) {}
    // Writes the whole value in one call, starting at depth 0, which opens a fresh VOID scope;
    // flushing is left to flush().
    bool start(const ConstantSP& target, bool blocking, IO_ERR& ret) override {
        (void)blocking;
        ret = target ? marshalimpl::writeValue(*out_, *target, 0) : INVALIDDATA;
        return ret == OK;
    }
    IO_ERR flush() override { return out_->flush(); }

private:
    DataOutputStreamSP out_;
};

class ValueUnmarshal : public ConstantUnmarshal {
public:
    explicit ValueUnmarshal(const DataInputStreamSP& in) : in_(in) {}
    bool start(short header, bool blocking, IO_ERR& ret) override {
        (void)blocking;
        // Cleared first and set again only on OK, so a failed read never leaves the previous
        // call's value behind.
        value_ = ConstantSP();
        ConstantSP value;
        ret = marshalimpl::readValue(*in_, header, value, 0);
        if (ret == OK) value_ = value;
        return ret == OK;
    }

private:
    DataInputStreamSP in_;
};

bool servedForm(DATA_FORM form) { return form >= DF_SCALAR && form <= DF_TABLE; }

}  // namespace

ConstantMarshalFactory::ConstantMarshalFactory(const DataOutputStreamSP& out) : marshal_(new ValueMarshal(out)) {}
ConstantMarshalFactory::~ConstantMarshalFactory() = default;

// Every served form gets the same object, which the factory owns: the pointer must not be deleted
// or used after the factory is gone.
ConstantMarshal* ConstantMarshalFactory::getConstantMarshal(DATA_FORM form) {
    return servedForm(form) ? marshal_.get() : nullptr;
}

ConstantUnmarshalFactory::ConstantUnmarshalFactory(const DataInputStreamSP& in, Session* session)
    : unmarshal_(new ValueUnmarshal(in)) {
    (void)session;  // values read need no session state
}
ConstantUnmarshalFactory::~ConstantUnmarshalFactory() = default;

ConstantUnmarshal* ConstantUnmarshalFactory::getConstantUnmarshal(DATA_FORM form) {
    return servedForm(form) ? unmarshal_.get() : nullptr;
}

namespace marshal {

// A failed write returns its own error and skips the flush.
IO_ERR write(DataOutputStream& out, const ConstantSP& value) {
    if (!value) return INVALIDDATA;
    IO_ERR e = marshalimpl::writeValue(out, *value, 0);
    return e != OK ? e : out.flush();
}

std::string tooDeepText(const std::string& what) {
    return what + " is nested too deeply (more than " + std::to_string(MAX_DEPTH) + " levels).";
}

// Consumes the header itself, since readValue expects it already read. The caller's value is
// replaced only on OK and otherwise stays as it was.
IO_ERR read(DataInputStream& in, ConstantSP& value) {
    short header = 0;
    IO_ERR e = in.readShort(header);
    if (e != OK) return e;
    ConstantSP built;
    e = marshalimpl::readValue(in, header, built, 0);
    if (e == OK) value = built;
    return e;
}

}  // namespace marshal

std::string Util::marshall(const ConstantSP& value) {
    DataOutputStream out(DataOutputStream::InMemory{}, 256);
    const IO_ERR e = marshal::write(out, value);
    if (e == TOO_DEEP) throw RuntimeException("The value cannot be serialized: " + marshal::tooDeepText("it"));
    if (e != OK) throw RuntimeException("The value cannot be serialized.");
    // The length is given explicitly because the serialized bytes may contain zeros.
    return std::string(out.getBuffer(), out.size());
}

ConstantSP Util::unmarshall(const char* data, size_t len) {
    DataInputStream in(data, len);
    ConstantSP value;
    if (marshal::read(in, value) != OK) throw RuntimeException("The bytes are not a serialized value.");
    // One value must use up the whole buffer: a well-formed value followed by even one extra byte
    // is refused.
    if (in.knownRemaining() != 0) throw RuntimeException("The bytes are not a serialized value.");
    return value;
}

}  // namespace krv
