// Built-ins that write numbers by a pattern: stringFormat (printf
// conversions, as Python's `%` operator), decimalFormat (DecimalFormat
// patterns such as "#,##0.00" and "0.0%"), format (decimalFormat for
// numbers, temporalFormat for times), and lowerBound (numpy's searchsorted).
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "krv/builtin_registry.h"
#include "lib/script_lib_strings.h"
#include "lib/script_lib_strings_utf8.h"
#include "runtime/builtin_table.h"

namespace krv {
namespace lib {
namespace text {
namespace {

// ---- stringFormat ---------------------------------------------------------------------------

// One conversion of a printf format ("%-8.2f"): its text and letter.
struct Conversion {
    std::string directive;  // the whole "%...c"
    std::string wide;  // for integers with "ll" before the letter; for %s the directive itself
    char letter = 0;
};

// The literal text comes before the conversion in the output, so writing the pieces in order
// rebuilds the whole format.
struct Piece {
    std::string literal;
    Conversion conversion;  // letter 0: literal only
};

// Cuts the format into pieces, each holding the literal text up to a conversion and then that
// conversion. "a%5d%%b" gives {"a", %5d} and {"%b", none}. The list ends with a literal-only
// piece, which may be empty.
std::vector<Piece> parsePrintf(const std::string& format) {
    std::vector<Piece> pieces;
    std::string literal;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            literal.push_back(format[i]);
            continue;
        }
        // Only an adjacent "%%" is a percent sign. The extra ++i steps over the second '%', which
        // would otherwise start a conversion of its own.
        if (i + 1 < format.size() && format[i + 1] == '%') {
            literal.push_back('%');
            ++i;
            continue;
        }
        // j runs over flags, width and precision and stops at the letter. A '*' is not accepted,
        // so a width can never use up an argument.
        size_t j = i + 1;
        while (j < format.size() && std::string("-+ #0").find(format[j]) != std::string::npos) ++j;
        while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
        if (j < format.size() && format[j] == '.') {
            ++j;
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
        }
        // Length modifiers such as 'l' are refused here too, since the code adds its own where the
        // argument type needs one. A format that ends inside a conversion also lands here.
        if (j >= format.size() || std::string("disfFeEgGxXoc").find(format[j]) == std::string::npos) {
            throw RuntimeException("stringFormat: invalid conversion " + format.substr(i, j - i + 1) + ".");
        }
        // j - i counts from the '%' up to, but not including, the letter: 5 for "%-8.2f".
        if (j - i > 12) throw RuntimeException("stringFormat: the conversion " + format.substr(i, j - i + 1) + " is too wide.");
        Piece p;
        // The clear() matters: a moved-from string has an unspecified value, and the next piece
        // must start with an empty literal.
        p.literal = std::move(literal);
        literal.clear();
        p.conversion.directive = format.substr(i, j - i + 1);
        p.conversion.letter = format[j];
        p.conversion.wide = p.conversion.directive;
        // j - i is the letter's index inside the directive, so "%5d" becomes "%5lld", matching the
        // long long handed to snprintf. 'c' is left out because printf reads an int for it.
        if (std::string("dixXo").find(format[j]) != std::string::npos) p.conversion.wide.insert(j - i, "ll");
        pieces.push_back(std::move(p));
        // Leaves i on the letter; the loop's ++i then moves to the character after it.
        i = j;
    }
    // Text after the last conversion, or the whole format when it has none.
    Piece last;
    last.literal = std::move(literal);
    pieces.push_back(std::move(last));
    return pieces;
}

// One value as a conversion reads it: its category and its number or text.
struct Cell {
    DATA_CATEGORY category = NOTHING;
    bool null = true;
    long long integer = 0;
    double real = 0;
    // A view into text held elsewhere, filled by ArgumentReader for text vectors.
    std::string_view text;  // a LITERAL value's text
    // Set for non-null scalars and for elements fetched one by one, text included. When it is set,
    // %s uses it instead of the view above.
    ConstantSP value;       // any other value (its text for %s)
};

// Builds a Cell from a single value. A null returns early with no number and no value, which is
// enough because appendConverted writes nothing for it. An integer also fills real, so %f works on
// it.
Cell cellOf(const ConstantSP& value) {
    Cell c;
    c.category = value->getCategory();
    c.null = value->isNull();
    if (c.null) return c;
    if (c.category == FLOATING || c.category == DENARY) c.real = value->getDouble();
    if (c.category == INTEGRAL || c.category == LOGICAL) {
        c.integer = value->getLong();
        c.real = static_cast<double>(c.integer);
    }
    c.value = value;
    return c;
}

// A text by a "%-8.3s" directive as Python's % operator: the precision keeps
// that many characters, the width pads with spaces to that many characters
// (on the right with '-'). Characters are counted as the other text
// functions count them, so a sequence is never cut.
void appendPaddedText(std::string& out, const std::string& directive, std::string_view text) {
    // Starts at 1 to skip the '%'. The flags, width and precision are parsed again here because
    // snprintf would count bytes, not characters. Of the flags only '-' has an effect.
    size_t i = 1;
    bool left = false;
    for (; i < directive.size() && std::string("-+ #0").find(directive[i]) != std::string::npos; ++i) left |= directive[i] == '-';
    size_t width = 0;
    for (; i < directive.size() && std::isdigit(static_cast<unsigned char>(directive[i])); ++i) width = width * 10 + (directive[i] - '0');
    if (i < directive.size() && directive[i] == '.') {
        // Stays 0 when no digit follows the dot, so "%.s" writes no characters of the text.
        size_t precision = 0;
        for (++i; i < directive.size() && std::isdigit(static_cast<unsigned char>(directive[i])); ++i) {
            precision = precision * 10 + (directive[i] - '0');
        }
        text = text.substr(0, utf8::offset(text, precision));
    }
    // The characters are counted after the cut and only when there is a width to fill. For
    // "%-8.3s" and "abcdef" the text is "abc", length is 3 and fill is 5, giving "abc" and five
    // spaces.
    const size_t length = width > 0 ? utf8::count(text) : 0;
    // The sizes are unsigned, so the comparison is needed: a text longer than the width would
    // otherwise wrap to a huge fill.
    const size_t fill = width > length ? width - length : 0;
    if (!left) out.append(fill, ' ');
    out.append(text);
    if (left) out.append(fill, ' ');
}

// Appends one value by one conversion. A null appends nothing, not even the padding of a width,
// and it returns before the type checks, so a null never raises a type error.
void appendConverted(std::string& out, const Conversion& c, const Cell& value, std::string& scratch) {
    if (value.null) return;
    char buf[512];
    int n = 0;
    switch (c.letter) {
        case 'd':
        case 'i':
        case 'x':
        case 'X':
        case 'o':
        case 'c': {
            if (value.category == FLOATING) {
                // As Python: %d of a float truncates; %x of one is an error.
                if (c.letter != 'd' && c.letter != 'i') {
                    throw RuntimeException("stringFormat: %" + std::string(1, c.letter) + " needs an integer.");
                }
            } else if (!(value.category == INTEGRAL || value.category == LOGICAL)) {
                throw RuntimeException("stringFormat: %" + std::string(1, c.letter) + " needs a number.");
            }
            // The cast drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3.
            long long v = value.category == FLOATING ? static_cast<long long>(value.real) : value.integer;
            // The argument type must match the directive: an int with the plain text for 'c', a
            // long long with the "ll" text for the others.
            n = c.letter == 'c' ? std::snprintf(buf, sizeof buf, c.directive.c_str(), static_cast<int>(v))
                                : std::snprintf(buf, sizeof buf, c.wide.c_str(), v);
            break;
        }
        case 's': {
            std::string_view text = value.text;
            // getString returns a new string, so it is kept in the caller's scratch; a view of a
            // temporary would dangle before the append.
            if (value.value) {
                scratch = value.value->getString();
                text = scratch;
            }
            text = text.substr(0, text.find('\0'));  // as printf's %s
            // The plain directive has no width or precision, so the parsing in appendPaddedText
            // can be skipped.
            if (c.directive == "%s") {
                out.append(text);
                return;
            }
            appendPaddedText(out, c.directive, text);
            return;
        }
        // The floating letters (f, F, e, E, g, G). They read real, which integers and DENARY
        // values fill as well.
        default: {
            if (!(value.category == FLOATING || value.category == INTEGRAL || value.category == LOGICAL ||
                  value.category == DENARY)) {
                throw RuntimeException("stringFormat: %" + std::string(1, c.letter) + " needs a number.");
            }
            n = std::snprintf(buf, sizeof buf, c.directive.c_str(), value.real);
        }
    }
    // snprintf returns the length the full text would need, which can exceed the buffer, so the
    // append is limited to the characters really written. A negative n reports an error and
    // appends nothing.
    if (n > 0) out.append(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

// The values of one argument, a block at a time: a vector of text or numbers
// is read CHUNK elements at a time into buffers (no element costs an
// allocation); any other vector element by element; a scalar once.
class ArgumentReader {
public:
    // Picks the way of reading once, from the argument and the conversion letter. A scalar is
    // converted here, and kind_ keeps its default Scalar.
    ArgumentReader(const ConstantSP& arg, char letter) : arg_(arg) {
        if (arg->isScalar()) {
            scalar_ = cellOf(arg);
            return;
        }
        category_ = arg->getCategory();
        // Checked before the numeric kinds, so that %s of a number vector takes each element's own
        // getString() and not a bare long or double.
        if (letter == 's' && category_ != LITERAL) kind_ = Kind::Each;  // the value's own text
        else if (category_ == LITERAL) kind_ = Kind::Text;
        else if (category_ == INTEGRAL || category_ == LOGICAL) kind_ = Kind::Integer;
        else if (category_ == FLOATING) kind_ = Kind::Real;
        else kind_ = Kind::Each;
    }
    // Loads rows [start, start + count) into the buffer of this kind. count must not exceed CHUNK,
    // the size of the buffers. For Scalar and Each it only notes the start.
    void read(INDEX start, int count) {
        start_ = start;
        // For a scalar argument this pointer is not a real Vector, but only the three block kinds
        // use it, and they are chosen for non-scalars alone.
        const Vector* v = static_cast<const Vector*>(arg_.get());
        bool ok = true;
        switch (kind_) {
            case Kind::Text: ok = v->getStringView(start, count, texts_); break;
            case Kind::Integer: ok = v->getLong(start, count, integers_); break;
            case Kind::Real: ok = v->getDouble(start, count, reals_); break;
            default: break;
        }
        if (!ok) throw RuntimeException("stringFormat: a value vector cannot be read.");
    }
    // For the block kinds, row must lie in the block last read. The reference may be to current_,
    // which the next call overwrites, so a cell has to be used before the next one is asked for.
    const Cell& cell(INDEX row) {
        const int i = static_cast<int>(row - start_);
        switch (kind_) {
            case Kind::Scalar: return scalar_;
            case Kind::Text:
                current_.category = LITERAL;
                current_.text = texts_[i];
                // In a text vector an empty string counts as null, so "%5s" writes no padding for
                // it.
                current_.null = current_.text.empty();
                return current_;
            case Kind::Integer:
                current_.category = category_;
                current_.integer = integers_[i];
                current_.real = static_cast<double>(integers_[i]);
                // A null comes through the buffer as this marker value, so it has to be recognised
                // before the number is formatted.
                current_.null = integers_[i] == NULL_LONG;
                return current_;
            case Kind::Real:
                current_.category = FLOATING;
                current_.real = reals_[i];
                current_.null = reals_[i] == NULL_DOUBLE;
                return current_;
            default:
                // Uses the row of the whole vector, not the block index, since nothing was
                // buffered for this kind.
                current_ = cellOf(arg_->get(row));
                return current_;
        }
    }

private:
    enum class Kind { Scalar, Text, Integer, Real, Each };
    ConstantSP arg_;
    Kind kind_ = Kind::Scalar;
    DATA_CATEGORY category_ = NOTHING;
    Cell scalar_, current_;
    INDEX start_ = 0;
    std::string_view texts_[CHUNK];
    long long integers_[CHUNK];
    double reals_[CHUNK];
};

// stringFormat(format, args...) as Python's `format % (args)`: scalars give
// a STRING; vectors (of one length, scalars repeated) give a STRING vector.
ConstantSP stringFormatBody(Heap*, std::vector<ConstantSP>& args) {
    // The format is parsed once per call and the pieces are reused for every row.
    const std::vector<Piece> pieces = parsePrintf(textScalar(args[0], "stringFormat", "format"));
    size_t conversions = 0;
    // Adds 1 for each piece that has a conversion; literal-only pieces have letter 0.
    for (const Piece& p : pieces) conversions += p.conversion.letter != 0;
    if (conversions != args.size() - 1) {
        throw RuntimeException("stringFormat: the format has " + std::to_string(conversions) + " conversions for " +
                               std::to_string(args.size() - 1) + " values.");
    }
    // -1 means that no vector has been seen. It must differ from 0, because an empty vector gives
    // an empty vector and not a single STRING.
    INDEX rows = -1;
    for (size_t k = 1; k < args.size(); ++k) {
        if (!args[k] || !(args[k]->isScalar() || args[k]->isVector())) {
            throw RuntimeException("stringFormat: each value must be a scalar or a vector.");
        }
        if (args[k]->isVector()) {
            if (rows >= 0 && args[k]->size() != rows) throw RuntimeException("stringFormat: the vectors differ in length.");
            rows = args[k]->size();
        }
    }
    std::vector<std::unique_ptr<ArgumentReader>> readers;
    for (const Piece& p : pieces) {
        if (p.conversion.letter) {
            // readers.size() + 1 is the argument of the next conversion, as args[0] is the format:
            // the first conversion reads args[1]. writeRow counts its k in the same order.
            readers.push_back(std::make_unique<ArgumentReader>(args[readers.size() + 1], p.conversion.letter));
        }
    }
    // Shared by all the %s conversions. Each one finishes its append before the next overwrites
    // it.
    std::string scratch;
    auto writeRow = [&](INDEX row, std::string& out) {
        size_t k = 0;
        for (const Piece& p : pieces) {
            out += p.literal;
            if (!p.conversion.letter) continue;
            appendConverted(out, p.conversion, readers[k++]->cell(row), scratch);
        }
    };
    // Only scalars: read() is not needed, because cell() returns the stored scalar for any row.
    if (rows < 0) {
        std::string out;
        writeRow(0, out);
        return new String(std::move(out));
    }
    VectorSP result = Util::createVector(DT_STRING, 0, rows);
    TextBlockWriter writer;
    const BlockChecks checks;
    for (INDEX start = 0; start < rows; start += CHUNK) {
        checks.check();
        const INDEX end = std::min<INDEX>(rows, start + CHUNK);
        // Every reader loads the block before any row is written, since a row takes one cell from
        // each of them.
        for (auto& reader : readers) reader->read(start, static_cast<int>(end - start));
        for (INDEX r = start; r < end; ++r) {
            writeRow(r, writer.buffer());
            // Ends the element even when the row wrote nothing, so that an empty text still takes
            // its place in the result.
            writer.endElement();
        }
        writer.flush(*result);
    }
    return result;
}

// ---- decimalFormat --------------------------------------------------------------------------

// A DecimalFormat pattern: prefix, integer digits ('0' shown, '#' optional,
// ',' grouping), fraction digits, an exponent ("E0"), suffix; '%' in the
// prefix or suffix multiplies by 100.
struct DecimalPattern {
    std::string prefix, suffix;
    // A grouping of 0 means no separators, and exponentDigits of 0 means plain notation. The
    // fraction is rounded to maxFraction places, then its trailing zeros are dropped down to
    // minFraction.
    int minInteger = 1, grouping = 0, minFraction = 0, maxFraction = 0, exponentDigits = 0;
    bool percent = false;
};

// Splits a pattern into its parts. "$#,##0.0#" gives prefix "$", minInteger 1, grouping 3,
// minFraction 1 and maxFraction 2. Only the part before a ';' is used, and `function` names the
// caller in the errors.
DecimalPattern parseDecimalPattern(const std::string& text, const char* function) {
    DecimalPattern p;
    std::string pattern = text.substr(0, text.find(';'));
    size_t start = pattern.find_first_of("#0,.");
    if (start == std::string::npos) throw RuntimeException(std::string(function) + ": the pattern has no digits.");
    size_t end = start;
    while (end < pattern.size() && std::string("#0,.").find(pattern[end]) != std::string::npos) ++end;
    p.prefix = pattern.substr(0, start);
    std::string number = pattern.substr(start, end - start);
    // An 'E' counts as an exponent only directly after the digits, and its zeros set the least
    // number of exponent digits: "0.00E00" gives 2. Anywhere else it is ordinary prefix or suffix
    // text.
    if (end < pattern.size() && pattern[end] == 'E') {
        size_t e = end + 1;
        while (e < pattern.size() && pattern[e] == '0') ++e;
        p.exponentDigits = static_cast<int>(e - end - 1);
        if (p.exponentDigits == 0) throw RuntimeException(std::string(function) + ": the exponent needs a 0.");
        end = e;
    }
    p.suffix = pattern.substr(end);
    // The '%' stays in the prefix or suffix, so it is also written out.
    p.percent = p.prefix.find('%') != std::string::npos || p.suffix.find('%') != std::string::npos;
    size_t dot = number.find('.');
    std::string integer = number.substr(0, dot), fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    // number was split at its first dot, so a second dot, like a comma after the first, ends up in
    // fraction and is refused.
    if (fraction.find_first_of(",.") != std::string::npos) {
        throw RuntimeException(std::string(function) + ": invalid pattern " + text + ".");
    }
    p.minInteger = static_cast<int>(std::count(integer.begin(), integer.end(), '0'));
    size_t comma = integer.rfind(',');
    // Only the last comma counts: in "#,##0" it is at index 1 of 5 characters, so the grouping is
    // 5 - 1 - 1 = 3.
    if (comma != std::string::npos) p.grouping = static_cast<int>(integer.size() - comma - 1);
    p.minFraction = static_cast<int>(std::count(fraction.begin(), fraction.end(), '0'));
    p.maxFraction = static_cast<int>(fraction.size());
    // Together with the at most 309 integer digits of a double, this limit keeps the digits within
    // the 400-byte buffer of writeDecimal.
    if (p.maxFraction > 17) throw RuntimeException(std::string(function) + ": at most 17 fraction digits.");
    return p;
}

// v (finite, not negative) with `precision` fraction digits, as printf's
// "%.*f" writes it: std::to_chars gives the same exactly rounded digits
// several times faster, which the string benchmark's format row shows.
void fixedDigits(double v, int precision, char* buf, size_t size) {
    // to_chars writes no terminator, so one byte is held back for the '\0'.
    const auto r = std::to_chars(buf, buf + size - 1, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) {
        std::snprintf(buf, size, "%.*f", precision, v);
        return;
    }
    *r.ptr = '\0';
}

// Appends v by the pattern: scale, take off the sign, find the exponent, round to digits, then
// trim, pad and group those digits as text. NaN appends nothing.
void writeDecimal(double v, const DecimalPattern& p, std::string& out) {
    if (std::isnan(v)) return;
    if (p.percent) v *= 100;
    // Negative zero counts as not negative. The sign is kept apart because it goes before the
    // prefix, while the digits come from the absolute value.
    const bool negative = std::signbit(v) && v != 0;
    v = std::fabs(v);
    int exponent = 0;
    // Zero and infinity are left out, since their logarithm is not finite and gives no usable
    // exponent.
    if (p.exponentDigits > 0 && v != 0 && std::isfinite(v)) {
        const int integerDigits = std::max(1, p.minInteger);
        // Leaves integerDigits digits before the dot. 1234 has floor(log10) 3: "0.00E0" gives
        // exponent 3 and 1.23E3, while "00.0E0" gives exponent 2 and 12.3E2.
        exponent = static_cast<int>(std::floor(std::log10(v))) - (integerDigits - 1);
        v /= std::pow(10.0, exponent);
    }
    // Tested after the percent step, as the multiplication by 100 can itself overflow to infinity.
    if (std::isinf(v)) {
        out += negative ? "-" : "";
        out += p.prefix + "\xE2\x88\x9E" + p.suffix;
        return;
    }
    char buf[400];
    fixedDigits(v, p.maxFraction, buf, sizeof buf);
    std::string digits(buf);
    // A rounding that carries into a new digit of the mantissa (9.99E0 -> 10.0E0).
    size_t dot = digits.find('.');
    std::string integer = digits.substr(0, dot), fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
    // For 9.996 and "0.00E0" the digits are "10.00", one integer digit too many. Dividing again
    // gives 0.9996, which rounds to "1.00", and the exponent goes from 0 to 1: 1.00E1.
    if (p.exponentDigits > 0 && static_cast<int>(integer.size()) > std::max(1, p.minInteger) && v != 0) {
        v /= 10;
        ++exponent;
        fixedDigits(v, p.maxFraction, buf, sizeof buf);
        digits = buf;
        dot = digits.find('.');
        integer = digits.substr(0, dot);
        fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
    }
    while (static_cast<int>(fraction.size()) > p.minFraction && !fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // A pattern without a '0' before the dot shows no leading zero: "#.00" writes 0.5 as ".50".
    if (integer == "0" && p.minInteger == 0) integer.clear();
    while (static_cast<int>(integer.size()) < p.minInteger) integer.insert(0, "0");
    // Runs after the zero padding, so that padded zeros are grouped too: "0,000" writes 5 as
    // "0,005".
    if (p.grouping > 0) {
        std::string grouped;
        for (size_t i = 0; i < integer.size(); ++i) {
            // A comma goes where the digits left are a multiple of the grouping. For 1234567 that
            // is at i = 1 (6 left) and i = 4 (3 left): 1,234,567. i > 0 keeps a comma from leading
            // 123456.
            if (i > 0 && (integer.size() - i) % static_cast<size_t>(p.grouping) == 0) grouped.push_back(',');
            grouped.push_back(integer[i]);
        }
        integer = std::move(grouped);
    }
    // Judged on the rounded digits, so -0.001 with "0.00" gives "0.00" without a minus. The set
    // includes ',' because grouping has already been done.
    bool allZero = integer.find_first_not_of("0,") == std::string::npos && fraction.find_first_not_of('0') == std::string::npos;
    if (negative && !allZero) out.push_back('-');
    out += p.prefix;
    out += integer;
    if (!fraction.empty()) out += "." + fraction;
    if (p.exponentDigits > 0) {
        out.push_back('E');
        if (exponent < 0) out.push_back('-');
        char e[16];
        // Pads to at least exponentDigits, so 3 with "E00" gives "03"; a longer exponent is
        // written in full. The minus is written separately and does not use up a digit of the
        // width.
        std::snprintf(e, sizeof e, "%0*d", p.exponentDigits, std::abs(exponent));
        out += e;
    }
    out += p.suffix;
}

// The shared body of decimalFormat and format. The pattern is parsed before any value is looked
// at, so an invalid one raises an error even for a null or an empty vector.
ConstantSP decimalFormatOf(const ConstantSP& x, const std::string& pattern, const char* function) {
    if (!x || !(x->isScalar() || x->isVector()) ||
        !(x->getCategory() == FLOATING || x->getCategory() == INTEGRAL || x->getCategory() == DENARY ||
          x->getCategory() == LOGICAL)) {
        throw RuntimeException(std::string(function) + ": the argument must be a number or a vector of numbers.");
    }
    const DecimalPattern p = parseDecimalPattern(pattern, function);
    if (x->isScalar()) {
        std::string out;
        if (!x->isNull()) writeDecimal(x->getDouble(), p, out);
        return new String(std::move(out));
    }
    Doubles values(x, function);
    const INDEX n = values.size();
    VectorSP result = Util::createVector(DT_STRING, 0, n);
    TextBlockWriter writer;
    const BlockChecks checks;
    for (INDEX start = 0; start < n; start += CHUNK) {
        checks.check();
        const INDEX end = std::min<INDEX>(n, start + CHUNK);
        for (INDEX i = start; i < end; ++i) {
            // A null writes nothing, but its element is still ended, so it becomes an empty text
            // and the later rows keep their positions.
            if (values[i] != NULL_DOUBLE) writeDecimal(values[i], p, writer.buffer());
            writer.endElement();
        }
        writer.flush(*result);
    }
    return result;
}

// decimalFormat(X, pattern) as Java's DecimalFormat (half-even rounding).
ConstantSP decimalFormatBody(Heap*, std::vector<ConstantSP>& args) {
    return decimalFormatOf(args[0], textScalar(args[1], "decimalFormat", "pattern"), "decimalFormat");
}

// format(X, pattern): decimalFormat for numbers, temporalFormat for times.
ConstantSP formatBody(Heap* heap, std::vector<ConstantSP>& args) {
    // A missing first argument falls through to decimalFormatOf, which raises the error.
    if (args[0] && args[0]->getCategory() == TEMPORAL) {
        FunctionDefSP temporal = BuiltinRegistry::find("temporalFormat");
        return temporal->call(heap, args);
    }
    return decimalFormatOf(args[0], textScalar(args[1], "format", "pattern"), "format");
}

// ---- lowerBound -----------------------------------------------------------------------------

// lowerBound(X, Y): for each y the first position of the sorted vector X
// whose element is not less than y, as numpy's searchsorted(X, Y, "left").
ConstantSP lowerBoundBody(Heap*, std::vector<ConstantSP>& args) {
    // Binary search per y, so X must already be ascending; this is not checked. For X = [1, 3, 3,
    // 5], y = 3 gives 1 and y = 6 gives 4, the size of X.
    const ConstantSP &x = args[0], &y = args[1];
    if (!x || !x->isVector()) throw RuntimeException("lowerBound: X must be a sorted vector.");
    if (!y || !(y->isScalar() || y->isVector())) throw RuntimeException("lowerBound: Y must be a scalar or a vector.");
    const bool textual = x->getCategory() == LITERAL;
    if (textual != (y->getCategory() == LITERAL)) throw RuntimeException("lowerBound: X and Y must be of one kind.");
    const INDEX m = y->isScalar() ? 1 : y->size();
    VectorSP out = Util::createVector(DT_INT, m);
    int* positions = static_cast<int*>(out->getDataArray());
    if (textual) {
        // X is copied into strings once, for all the searches. The order is that of the bytes, so
        // X has to be sorted that way.
        std::vector<std::string> xs(static_cast<size_t>(x->size()));
        if (!xs.empty()) static_cast<const Vector*>(x.get())->getString(0, x->size(), xs.data());
        forEachBlock(y, [&](INDEX start, const std::string_view* views, int count) {
            for (int i = 0; i < count; ++i) {
                // The views are indexed within the block and the results within all of Y, hence
                // start + i.
                positions[start + i] = static_cast<int>(
                    std::lower_bound(xs.begin(), xs.end(), views[i],
                                     [](const std::string& a, std::string_view b) { return std::string_view(a) < b; }) -
                    xs.begin());
            }
        });
    } else {
        if (!(isNumeric(*x) || x->getCategory() == TEMPORAL) || !(isNumeric(*y) || y->getCategory() == TEMPORAL)) {
            throw RuntimeException("lowerBound: X and Y must be numbers, times or texts.");
        }
        auto exact = [](const Constant& v) {
            return v.getCategory() == INTEGRAL || v.getCategory() == TEMPORAL || v.getCategory() == LOGICAL;
        };
        // As doubles, 9007199254740992 and 9007199254740993 would be equal, and the search could
        // stop at the wrong one.
        if (exact(*x) && exact(*y)) {
            // Integers and times compare exactly (no rounding through doubles); nulls sort first.
            std::vector<long long> xs(static_cast<size_t>(x->size())), ys(static_cast<size_t>(m));
            if (!xs.empty()) static_cast<const Vector*>(x.get())->getLong(0, x->size(), xs.data());
            if (y->isScalar()) ys[0] = y->isNull() ? NULL_LONG : y->getLong();
            else if (m > 0) static_cast<const Vector*>(y.get())->getLong(0, m, ys.data());
            for (INDEX i = 0; i < m; ++i) {
                positions[i] = static_cast<int>(std::lower_bound(xs.begin(), xs.end(), ys[static_cast<size_t>(i)]) - xs.begin());
            }
        } else {
            // Reached when at least one side is not exact, so this refuses a time against a
            // FLOATING or DENARY value. Times against integers take the exact branch.
            if (x->getCategory() == TEMPORAL || y->getCategory() == TEMPORAL) {
                throw RuntimeException("lowerBound: X and Y must be of one kind.");
            }
            Doubles xs(x, "lowerBound", "X");
            Doubles ys(y, "lowerBound", "Y");
            const double* begin = xs.data();
            const double* end = begin + xs.size();
            // Nulls sort first, as the engine sorts them.
            auto less = [](double a, double b) {
                // Two nulls compare as equal, and nothing is less than a null, so a null y gives
                // position 0.
                return (a == NULL_DOUBLE && b != NULL_DOUBLE) || (a != NULL_DOUBLE && b != NULL_DOUBLE && a < b);
            };
            for (INDEX i = 0; i < m; ++i) positions[i] = static_cast<int>(std::lower_bound(begin, end, ys[i], less) - begin);
        }
    }
    // A scalar y was handled as one row, so its answer is the first and only position.
    if (y->isScalar()) return new Int(positions[0]);
    return out;
}

// The initializer runs the registration along with the file's other static objects. The two
// numbers of an entry bound the argument count; the bodies index args without checking its size,
// so the lower one must cover every argument they read.
const bool registeredStringsPrintf = [] {
    const BuiltinEntry entries[] = {
        {"stringFormat", &stringFormatBody, 1, 64},   // as Python `format % (args)`
        {"decimalFormat", &decimalFormatBody, 2, 2},  // as Java `DecimalFormat(pattern).format(x)`
        {"format", &formatBody, 2, 2},                // decimalFormat for numbers, temporalFormat for times
        {"lowerBound", &lowerBoundBody, 2, 2},        // as numpy `searchsorted(X, Y, side="left")`
    };
    return registerBuiltins(entries);
}();

}  // namespace
}  // namespace text
}  // namespace lib
}  // namespace krv
