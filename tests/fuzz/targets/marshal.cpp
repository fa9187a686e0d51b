// Serialised values: the input is a byte stream read as one value, in
// place from memory and again through a stream subclass that delivers a few
// bytes per read. Either read refuses with an error or builds a value; the
// two must agree (both refuse, or both build values that write the same
// bytes), and a value built must write bytes that read back to a value
// writing them again. Text vectors read are then changed (a set in the
// middle, an append) and must read back what was set; last the value is
// printed.
#include <algorithm>
#include <cstring>
#include <string>

#include "krv/data_stream.h"
#include "krv/marshal.h"
#include "krv/vector.h"
#include "support/fuzz_support.h"

namespace {

using namespace krv;
using krvfuzz::finding;
using krvfuzz::guarded;

// Hands out the bytes of a string a few at a time.
class TrickleStream : public DataInputStream {
public:
    TrickleStream(const std::string& bytes, size_t piece) : DataInputStream(999, 64), bytes_(bytes), piece_(piece) {}

protected:
    IO_ERR internalStreamRead(char* buf, size_t length, size_t& actualLength) override {
        actualLength = std::min<size_t>({length, piece_, bytes_.size() - at_});
        std::memcpy(buf, bytes_.data() + at_, actualLength);
        at_ += actualLength;
        return actualLength == 0 ? END_OF_STREAM : OK;
    }

private:
    const std::string& bytes_;
    size_t piece_;
    size_t at_ = 0;
};

bool written(const ConstantSP& value, std::string& bytes) {
    DataOutputStream out(DataOutputStream::InMemory{}, 256);
    if (marshal::write(out, value) != OK) return false;
    bytes.assign(out.getBuffer(), out.size());
    return true;
}

void changeTexts(const ConstantSP& value) {
    if (!value->isVector() || (value->getType() != DT_STRING && value->getType() != DT_BLOB)) return;
    auto& v = static_cast<Vector&>(*value);
    const INDEX n = v.size();
    const std::string text("set\0me", 6);
    if (n > 0) v.setString(n / 2, text);
    std::string_view more(text);
    v.appendString(&more, 1);
    std::string_view back;
    if (!v.getStringView(n, 1, &back) || back != text) finding("an appended text reads back differently");
    if (n > 0 && (v.getString(n / 2) != text)) finding("a text set in the middle reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    guarded("marshal", [&] {
        ConstantSP inPlace, trickled;
        DataInputStream memory(bytes.data(), bytes.size());
        const IO_ERR a = marshal::read(memory, inPlace);
        TrickleStream stream(bytes, 1 + size % 7);
        const IO_ERR b = marshal::read(stream, trickled);
        if ((a == OK) != (b == OK)) finding("reading in place and through a stream disagree");
        if (a != OK) return;
        std::string first, second, third;
        if (!written(inPlace, first)) return;  // e.g. a value too large to write
        if (!written(trickled, second) || first != second)
            finding("values read in place and through a stream write different bytes");
        ConstantSP again;
        DataInputStream reread(first.data(), first.size());
        if (marshal::read(reread, again) != OK) finding("bytes written do not read back");
        if (!written(again, third) || third != first) finding("a value read back writes different bytes");
        changeTexts(inPlace);
        // What a caller does next, printing the value, must stay within the
        // replay's time and memory (no size without bytes behind it runs to
        // gigabytes of text).
        (void)inPlace->getString();
    });
    return 0;
}
