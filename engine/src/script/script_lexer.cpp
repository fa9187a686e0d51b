// Lexer of the script language: numbers, temporal literals in the engine's
// text format, strings, backtick symbols, names and operators. Newlines are
// kept as tokens because they separate statements.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "krv/exceptions.h"
#include "krv/expression.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "krv/vector.h"
#include "script/script_ast.h"
#include "script/script_eval.h"

namespace krv {
namespace script {

std::string positionText(int line, int column) {
    return " at line " + std::to_string(line) + ", column " + std::to_string(column) + ".";
}

namespace {

bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The units of a duration literal, case-sensitive.
const char* const DURATION_UNIT_LIST = "ns, us, ms, s, m, H, d, w, M, y";
bool isDurationUnit(const std::string& unit) {
    static const char* const units[] = {"ns", "us", "ms", "s", "m", "H", "d", "w", "M", "y"};
    for (const char* u : units)
        if (unit == u) return true;
    return false;
}

class Lexer {
public:
    explicit Lexer(const std::string& src) : src_(src) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            skipSpaceAndComments();
            if (pos_ >= src_.size()) break;
            Token tok = start();
            char c = src_[pos_];
            if (c == '\n') {
                ++pos_;
                newLine();
                if (!out.empty() && out.back().type != TokenType::Newline) {
                    tok.type = TokenType::Newline;
                    tok.text = "\\n";
                    finish(tok);
                    out.push_back(tok);
                }
                continue;
            }
            if (isDigit(c) || (c == '.' && pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1]))) {
                number(tok);
            } else if (isNameStart(c)) {
                name(tok);
            } else if (c == '"' || c == '\'') {
                string(tok, c);
            } else if (c == '`') {
                symbol(tok);
            } else if (c == '[' && startsValue(out) && constantVector(tok)) {
                // read whole
            } else {
                op(tok);
            }
            finish(tok);
            out.push_back(std::move(tok));
        }
        Token end = start();
        end.type = TokenType::End;
        end.end = end.begin;
        out.push_back(end);
        return out;
    }

private:
    Token start() const {
        Token t;
        t.line = line_;
        t.column = static_cast<int>(pos_ - lineStart_) + 1;
        t.begin = pos_;
        return t;
    }
    void finish(Token& t) const {
        t.end = pos_;
        if (t.text.empty()) t.text = src_.substr(t.begin, t.end - t.begin);
    }
    void newLine() {
        ++line_;
        lineStart_ = pos_;
    }
    [[noreturn]] void fail(const Token& at, const std::string& message) const {
        throw ScriptError(message + positionText(at.line, at.column));
    }
    char peekAt(size_t offset) const { return pos_ + offset < src_.size() ? src_[pos_ + offset] : '\0'; }

    void skipSpaceAndComments() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '/' && peekAt(1) == '/') {
                while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
            } else if (c == '/' && peekAt(1) == '*') {
                Token at = start();
                pos_ += 2;
                while (pos_ < src_.size() && !(src_[pos_] == '*' && peekAt(1) == '/')) {
                    if (src_[pos_] == '\n') {
                        ++pos_;
                        newLine();
                    } else {
                        ++pos_;
                    }
                }
                if (pos_ >= src_.size()) fail(at, "Unterminated comment");
                pos_ += 2;
            } else {
                break;
            }
        }
    }

    // Length of the digit run starting at offset `from` of the current position.
    size_t digitsAt(size_t from) const {
        size_t n = 0;
        while (isDigit(peekAt(from + n))) ++n;
        return n;
    }

    void temporal(Token& tok, size_t length, ConstantSP (*parser)(const std::string&)) {
        std::string text = src_.substr(pos_, length);
        pos_ += length;
        ConstantSP value = parser(text);
        if (!value || value->isNull()) fail(tok, "Invalid temporal literal '" + text + "'");
        tok.type = TokenType::Literal;
        tok.value = value;
    }

    // Numbers, durations (5s, 1m, 3M) and the temporal literals: 2024.01.02, 2024.01M, 13:30:10.008,
    // 13:30m, 13:30:10, 2024.01.02T13:30:10, 2024.01.02T13,
    // 2024.01.02T13:30:10.008 and 9 fraction digits for the nano types.
    void number(Token& tok) {
        size_t d1 = digitsAt(0);
        if (d1 > 0 && peekAt(d1) == '.') {
            size_t d2 = digitsAt(d1 + 1);
            size_t afterMonth = d1 + 1 + d2;
            if (d2 > 0 && peekAt(afterMonth) == '.' && isDigit(peekAt(afterMonth + 1))) {
                size_t dateLen = afterMonth + 1 + digitsAt(afterMonth + 1);
                if (peekAt(dateLen) == 'T' && isDigit(peekAt(dateLen + 1))) {
                    size_t p = dateLen + 1 + digitsAt(dateLen + 1);
                    if (peekAt(p) != ':') return temporal(tok, p, &DateHour::parseDateHour);
                    p += 1 + digitsAt(p + 1);
                    if (peekAt(p) == ':') p += 1 + digitsAt(p + 1);
                    if (peekAt(p) != '.') return temporal(tok, p, &DateTime::parseDateTime);
                    size_t frac = digitsAt(p + 1);
                    return temporal(tok, p + 1 + frac,
                                    frac > 3 ? &NanoTimestamp::parseNanoTimestamp : &Timestamp::parseTimestamp);
                }
                return temporal(tok, dateLen, &Date::parseDate);
            }
            if (d2 > 0 && peekAt(afterMonth) == 'M' && !isNameChar(peekAt(afterMonth + 1))) {
                return temporal(tok, afterMonth + 1, &Month::parseMonth);
            }
        }
        if (d1 > 0 && peekAt(d1) == ':' && isDigit(peekAt(d1 + 1))) {
            size_t p = d1 + 1 + digitsAt(d1 + 1);
            if (peekAt(p) == 'm' && !isNameChar(peekAt(p + 1))) return temporal(tok, p + 1, &Minute::parseMinute);
            if (peekAt(p) == ':' && isDigit(peekAt(p + 1))) {
                p += 1 + digitsAt(p + 1);
                if (peekAt(p) == '.' && isDigit(peekAt(p + 1))) {
                    size_t frac = digitsAt(p + 1);
                    return temporal(tok, p + 1 + frac, frac > 3 ? &NanoTime::parseNanoTime : &Time::parseTime);
                }
                return temporal(tok, p, &Second::parseSecond);
            }
            // otherwise a number followed by the pair operator
        }
        size_t p = d1;
        bool floating = false;
        if (peekAt(p) == '.') {
            floating = true;
            p += 1 + digitsAt(p + 1);
        }
        if ((peekAt(p) == 'e' || peekAt(p) == 'E') &&
            (isDigit(peekAt(p + 1)) || ((peekAt(p + 1) == '+' || peekAt(p + 1) == '-') && isDigit(peekAt(p + 2))))) {
            floating = true;
            p += 2;
            p += digitsAt(p);
        }
        std::string text = src_.substr(pos_, p);
        pos_ += p;
        if (isNameChar(peekAt(0))) {
            // A count followed by a unit is a duration: 5s, 1m (minute), 1M (month), 1H, 1d.
            size_t letters = 0;
            while (std::isalpha(static_cast<unsigned char>(peekAt(letters)))) ++letters;
            const std::string unit = src_.substr(pos_, letters);
            // Letters that cannot be a unit, or a name run on from digits (12abc, 2x1).
            const bool unitLike = letters <= 2 || unit == "min" || unit == "sec";
            if (!unitLike || isNameChar(peekAt(letters))) fail(tok, "Invalid number '" + text + src_[pos_] + "'");
            pos_ += letters;
            const std::string whole = text + unit;
            if (!isDurationUnit(unit)) {
                fail(tok, "Invalid duration '" + whole + "': the units are " + DURATION_UNIT_LIST +
                              " (m is minute, M is month)");
            }
            if (floating) fail(tok, "Invalid duration '" + whole + "': the count must be a whole number");
            ConstantSP value = Duration::parseDuration(whole);
            if (!value) fail(tok, "Duration out of range '" + whole + "'");
            tok.type = TokenType::Literal;
            tok.value = value;
            return;
        }
        tok.type = TokenType::Literal;
        if (floating) {
            tok.value = new Double(std::strtod(text.c_str(), nullptr));
            return;
        }
        errno = 0;
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE || v > static_cast<unsigned long long>(LLONG_MAX)) fail(tok, "Number out of range '" + text + "'");
        if (v <= static_cast<unsigned long long>(INT_MAX)) {
            tok.value = new Int(static_cast<int>(v));
        } else {
            tok.value = new Long(static_cast<long long>(v));
        }
    }

    // Names; "module::name" is one name.
    void name(Token& tok) {
        size_t p = 1;
        while (true) {
            while (isNameChar(peekAt(p))) ++p;
            if (peekAt(p) == ':' && peekAt(p + 1) == ':' && isNameStart(peekAt(p + 2))) {
                p += 2;
                continue;
            }
            break;
        }
        // Functions that change an argument in place end in '!' ("append!(x, y)").
        if (peekAt(p) == '!' && peekAt(p + 1) == '(') ++p;
        tok.type = TokenType::Name;
        tok.text = src_.substr(pos_, p);
        pos_ += p;
    }

    void string(Token& tok, char quote) {
        std::string text;
        ++pos_;
        while (true) {
            if (pos_ >= src_.size()) fail(tok, "Unterminated string");
            char c = src_[pos_++];
            if (c == quote) break;
            if (c == '\n') newLine();
            if (c == '\\' && pos_ < src_.size()) {
                char e = src_[pos_++];
                switch (e) {
                    case 'n': text += '\n'; break;
                    case 't': text += '\t'; break;
                    case 'r': text += '\r'; break;
                    case '0': text += '\0'; break;
                    default: text += e; break;
                }
                continue;
            }
            text += c;
        }
        tok.type = TokenType::Literal;
        tok.value = new String(std::move(text));
    }

    // `name: a SYMBOL; it ends at the first character that cannot be part of a name.
    void symbol(Token& tok) {
        size_t p = 1;
        while (isNameChar(peekAt(p))) ++p;
        tok.type = TokenType::Literal;
        tok.value = new String(DT_SYMBOL, src_.substr(pos_ + 1, p - 1));
        pos_ += p;
    }

    void op(Token& tok) {
        static const char* const twoChar[] = {"==", "!=", "<>", "<=", ">=", "->"};
        for (const char* t : twoChar) {
            if (src_[pos_] == t[0] && peekAt(1) == t[1]) {
                tok.type = TokenType::Op;
                tok.text = t;
                pos_ += 2;
                return;
            }
        }
        static const std::string single = "+-*/\\%&|^<>=:()[]{},;!.";
        char c = src_[pos_];
        if (single.find(c) == std::string::npos) {
            fail(tok, std::string("Unexpected character '") + c + "'");
        }
        tok.type = TokenType::Op;
        tok.text = std::string(1, c);
        ++pos_;
    }

    // ---- vector literals of constants -----------------------------------------------------

    // Whether a '[' after the tokens `out` starts a value rather than an
    // index: it does not follow a value (a name, a literal, a closing
    // bracket, the '>' that may close meta code), newlines aside.
    static bool startsValue(const std::vector<Token>& out) {
        size_t i = out.size();
        while (i > 0 && out[i - 1].type == TokenType::Newline) --i;
        if (i == 0) return true;
        const Token& t = out[i - 1];
        if (t.type == TokenType::Op) return t.text != ")" && t.text != "]" && t.text != "}" && t.text != ">";
        // Of the names, only words that no variable can take and that a value follows.
        return t.type == TokenType::Name && (t.text == "return" || t.text == "else");
    }

    struct Mark {
        size_t pos, lineStart;
        int line;
    };
    Mark mark() const { return Mark{pos_, lineStart_, line_}; }
    void backTo(const Mark& m) {
        pos_ = m.pos;
        lineStart_ = m.lineStart;
        line_ = m.line;
    }

    // A vector literal at the '[' here whose elements are all constants
    // (numbers, a '-' before one included, strings, symbols, temporal
    // values, true, false, NULL) and make a vector of one type, as the
    // interpreter would make it: read whole into `tok`, its value that
    // vector. A script's data (millions of numbers, say) then takes one
    // token and one syntax node, not a token, a node and a boxed value for
    // each element. False, nothing read, for any other bracket: its tokens
    // are read one by one.
    bool constantVector(Token& tok) {
        const Mark start = mark();
        ElementTypes types;
        INDEX count = 0;
        bool typed = readElements([&](const ConstantSP& v) {
            ++count;
            return types.add(*v) && count < INT_MAX;
        });
        VectorSP vec;
        if (typed && types.type() != DT_ANY) vec = Util::createVector(types.type(), count, 0, true, types.scale());
        backTo(start);
        if (!vec) return false;
        INDEX i = 0;
        typed = readElements([&](const ConstantSP& v) {
            if (v->getType() == DT_VOID) {
                vec->setNull(i++);
                return true;
            }
            return vec->set(i++, v);
        });
        if (!typed) {
            backTo(start);
            return false;
        }
        tok.type = TokenType::Vector;
        tok.text = "[";
        tok.value = vec;
        return true;
    }

    // Reads '[', then elements separated by commas, then ']', passing each
    // element's value to take(); false at the first thing that is not one
    // (an empty literal too) or when take() says so.
    template <class Take>
    bool readElements(Take&& take) {
        ++pos_;
        skipBlank();
        if (peekAt(0) == ']') return false;
        while (true) {
            ConstantSP v = element();
            if (!v || !take(v)) return false;
            skipBlank();
            const char c = peekAt(0);
            ++pos_;
            if (c == ']') return true;
            if (c != ',') return false;
            skipBlank();
        }
    }

    // Inside brackets newlines separate nothing.
    void skipBlank() {
        while (true) {
            skipSpaceAndComments();
            if (peekAt(0) != '\n') return;
            ++pos_;
            newLine();
        }
    }

    // The constant element here, read; null for anything else.
    ConstantSP element() {
        Token tok = start();
        const char c = peekAt(0);
        if (c == '-') {
            ++pos_;
            skipBlank();
            const char d = peekAt(0);
            if (!(isDigit(d) || (d == '.' && isDigit(peekAt(1))))) return ConstantSP();
            number(tok);
            return negatedLiteral(tok.value);
        }
        if (isDigit(c) || (c == '.' && isDigit(peekAt(1)))) {
            number(tok);
        } else if (c == '"' || c == '\'') {
            string(tok, c);
        } else if (c == '`') {
            symbol(tok);
        } else if (isNameStart(c)) {
            name(tok);
            if (tok.text == "true" || tok.text == "false") return new Bool(tok.text == "true" ? 1 : 0);
            return tok.text == "NULL" ? Expression::null_ : ConstantSP();
        }
        return tok.value;
    }

    const std::string& src_;
    size_t pos_ = 0;
    size_t lineStart_ = 0;
    int line_ = 1;
};

}  // namespace

std::vector<Token> tokenize(const std::string& source) { return Lexer(source).run(); }

}  // namespace script
}  // namespace krv
