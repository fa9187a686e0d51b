// The conversion entry over Python, numpy and pandas scalars and type requests.
#include <gtest/gtest.h>

#include <string>

#include "convert/converter.h"
#include "convert/type_spec.h"
#include "core/exceptions.h"
#include "krv/scalar.h"
#include "krv/util.h"
#include "support/test_helpers.h"
#include "test_convert_support.h"

namespace py = pybind11;
using converter::Converter;
using converter::NO_TYPE_REQUEST;
using converter::parseTypeSpec;
using converttest::describe;
using converttest::pyEval;
using krvtest::errorOf;

namespace {

// "<TYPE> <text>" of toConstant(value, type), or the error text.
std::string convert(const std::string& value, const std::string& type = "None") {
    std::string out;
    // Evaluation, type parsing and conversion all run inside the callable, so a failure in any of
    // them comes back as text and a table row can expect a value or an error alike.
    const std::string error =
        errorOf([&] { out = describe(Converter::toConstant(pyEval(value), parseTypeSpec(pyEval(type)))); });
    // errorOf answers "<no error>" when nothing was thrown; only then has `out` been filled.
    return error == "<no error>" ? out : error;
}

}  // namespace

// Without a request the Python type picks the engine type; with one, the value must fit it. A
// number asked for as DATE counts days from 1970.01.01, so 5 gives 1970.01.06. A float is refused
// for INT, yet NaN becomes a null INT, as does the empty string. Datetimes keep their wall-clock
// time: the +8 hour zone is dropped, not applied. Microseconds are cut to the target's precision,
// 678901 to .678, and pd.Timestamp, a datetime subclass, gives TIMESTAMP too.
TEST(ToConstant, PythonScalars) {
    struct Case {
        const char* value;
        const char* type;
        const char* result;
    };
    const Case cases[] = {
        {"True", "None", "BOOL true"},
        {"False", "'BOOL'", "BOOL false"},
        {"True", "'INT'", "Cannot convert bool to INT."},
        {"1", "None", "LONG 1"},
        {"-7", "'INT'", "INT -7"},
        {"2**31", "'INT'", "int cannot be converted because it exceeds the range of INT."},
        {"5", "'DATE'", "DATE 1970.01.06"},
        {"5", "'DECIMAL32(2)'", "DECIMAL32 5.00"},
        {"1.5", "None", "DOUBLE 1.5"},
        {"1.5", "'FLOAT'", "FLOAT 1.5"},
        {"2.5", "'INT'", "Cannot convert float to INT."},
        {"float('nan')", "None", "DOUBLE "},
        {"float('nan')", "'INT'", "INT "},
        {"float('-inf')", "'FLOAT'", "FLOAT "},
        {"'abc'", "None", "STRING abc"},
        {"'abc'", "'SYMBOL'", "SYMBOL abc"},
        {"'2024.01.02'", "'DATE'", "DATE 2024.01.02"},
        {"'abc'", "'DATE'", "Cannot convert str to DATE."},
        {"''", "'INT'", "INT "},
        {"b'ab'", "None", "BLOB ab"},
        {"b'ab'", "'STRING'", "STRING ab"},
        {"None", "None", "VOID "},
        {"None", "'DATE'", "DATE "},
        {"pd.NA", "None", "VOID "},
        {"pd.NA", "'LONG'", "LONG "},
        {"pd.NaT", "None", "NANOTIMESTAMP "},
        {"pd.NaT", "'DATE'", "DATE "},
        {"dt.datetime(2024, 1, 2, 3, 4, 5, 678901)", "None", "TIMESTAMP 2024.01.02T03:04:05.678"},
        {"dt.datetime(2024, 1, 2, 3, 4, 5, 678901, tzinfo=dt.timezone(dt.timedelta(hours=8)))", "None",
         "TIMESTAMP 2024.01.02T03:04:05.678"},
        {"dt.datetime(2024, 1, 2, 3, 4, 5, 678901)", "'NANOTIMESTAMP'", "NANOTIMESTAMP 2024.01.02T03:04:05.678901000"},
        {"dt.datetime(2024, 1, 2, 3, 4, 5)", "'INT'", "Unsupported conversion from python datetime.datetime to INT"},
        {"dt.date(2024, 1, 2)", "None", "DATE 2024.01.02"},
        {"dt.date(2024, 1, 2)", "'MONTH'", "MONTH 2024.01M"},
        {"dt.date(2024, 1, 2)", "'STRING'", "Unsupported conversion from python datetime.date to STRING"},
        {"dt.time(13, 30, 10, 8000)", "None", "NANOTIME 13:30:10.008000000"},
        {"dt.time(13, 30, 10, 8000)", "'TIME'", "TIME 13:30:10.008"},
        {"dt.time(13, 30, 10)", "'MONTH'", "MONTH "},
        {"dt.time(13, 30, 10)", "'DOUBLE'", "Unsupported conversion from python datetime.time to DOUBLE"},
        {"pd.Timestamp('2024-01-02 03:04:05.678901234')", "None", "TIMESTAMP 2024.01.02T03:04:05.678"},
        {"frozenset()", "None", "Cannot convert <class 'frozenset'> to Scalar as it is an unsupported python type."},
        {"object()", "'INT'", "Cannot convert <class 'object'> to Scalar as it is an unsupported python type."},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(c.value, c.type), c.result) << c.value << " as " << c.type;
    // One more than the largest LONG, 2**63 - 1. There is no wider integer type to fall back on,
    // so it is refused even without a request.
    EXPECT_EQ(convert("2**63", "None"), "int cannot be converted because it exceeds the range of LONG.");
}

// With no scale in the request, the value's own exponent sets it: 1.239 has scale 3. A smaller
// requested scale cuts digits towards zero, so -1.239 at scale 2 is -1.23, and a larger one pads
// with zeros. The scaled integer must fit the type's width: 10**18 at scale 20 is 10**38 and fits
// DECIMAL128, whose limit is about 1.7 * 10**38, while scale 21 gives 10**39 and overflows. The
// scale itself is checked even for None, which would otherwise just give a null.
TEST(ToConstant, Decimals) {
    struct Case {
        const char* value;
        const char* type;
        const char* result;
    };
    const Case cases[] = {
        {"Decimal('1.239')", "None", "DECIMAL128 1.239"},
        {"Decimal('1.239')", "'DECIMAL32(2)'", "DECIMAL32 1.23"},
        {"Decimal('-1.239')", "'DECIMAL64(2)'", "DECIMAL64 -1.23"},
        {"Decimal('1.239')", "'DECIMAL32'", "DECIMAL32 1.239"},
        {"Decimal('1.239')", "['DECIMAL128', 6]", "DECIMAL128 1.239000"},
        {"Decimal('1.239')", "'DOUBLE'", "DOUBLE 1.239"},
        {"Decimal('1.5')", "'INT'", "Cannot convert Decimal to INT."},
        {"Decimal('0.001')", "'DECIMAL32(2)'", "DECIMAL32 0.00"},
        {"Decimal('12')", "'DECIMAL64(3)'", "DECIMAL64 12.000"},
        // A positive exponent is written out at scale 0.
        {"Decimal('1E+2')", "None", "DECIMAL128 100"},
        {"Decimal('1E+2')", "'DECIMAL32'", "DECIMAL32 100"},
        {"Decimal('1E+40')", "None", "Decimal math overflow."},
        {"Decimal('nan')", "None", "DECIMAL128 "},
        {"Decimal('nan')", "'DECIMAL64(4)'", "DECIMAL64 "},
        {"Decimal('inf')", "'DOUBLE'", "DOUBLE "},
        {"Decimal('12345678901')", "'DECIMAL32(0)'", "Decimal math overflow."},
        {"Decimal('12345678901')", "'DECIMAL64(0)'", "DECIMAL64 12345678901"},
        {"Decimal('1.5')", "'DECIMAL32(10)'", "Invalid decimal scale 10 for DECIMAL32."},
        {"Decimal('0.' + '0' * 38 + '1')", "None", "Invalid decimal scale 39 for DECIMAL128."},
        // Faults mended: the DECIMAL128 maker checks its scale and its product.
        {"10**18", "'DECIMAL128(21)'", "Decimal math overflow."},
        {"10**18", "'DECIMAL128(20)'", "DECIMAL128 1000000000000000000.00000000000000000000"},
        {"5", "'DECIMAL128(40)'", "Invalid decimal scale 40 for DECIMAL128."},
        {"5", "['DECIMAL128', -1]", "Invalid decimal scale -1 for DECIMAL128."},
        {"5", "['DECIMAL64', 19]", "Invalid decimal scale 19 for DECIMAL64."},
        {"None", "['DECIMAL64', 19]", "Invalid decimal scale 19 for DECIMAL64."},
        // Faults mended: unreadable decimal and INT128 text is refused.
        {"'abc'", "'DECIMAL64'", "Cannot convert str to DECIMAL64."},
        {"'abc'", "'DECIMAL32(2)'", "Cannot convert str to DECIMAL32."},
        {"'abc'", "'DECIMAL128(2)'", "Cannot convert str to DECIMAL128."},
        {"'xyz'", "'INT128'", "Cannot convert str to INT128."},
        {"'1.250'", "'DECIMAL64'", "DECIMAL64 1.250"},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(c.value, c.type), c.result) << c.value << " as " << c.type;
    // A signalling NaN has no float value: with a scale given it reaches the float cast.
    EXPECT_EQ(convert("Decimal('snan')", "'DOUBLE'"), "DOUBLE ");
    // The exception type is the point of this case, so it is checked directly instead of through
    // the text that convert() returns.
    EXPECT_THROW(Converter::toConstant(pyEval("Decimal('snan')"), parseTypeSpec(pyEval("['DOUBLE', 2]"))),
                 py::cast_error);
}

// The dtype picks the engine type, and for datetime64 its unit does: D gives DATE, M gives MONTH,
// h gives DATEHOUR, and both m and s give DATETIME. Units without an exact counterpart are scaled
// up, microseconds to nanoseconds for example, so overflow can come from the scaling alone.
// Midnight of 2040-01-01 is 36816480 minutes, which fits 32 bits, but 2208988800 seconds, which
// exceeds 2147483647. The row with 2**31 - 1 seconds holds the last DATETIME accepted. A NaT keeps
// its unit as well, so NaT in days is a null DATE.
TEST(ToConstant, NumpyAndPandasScalars) {
    struct Case {
        const char* value;
        const char* type;
        const char* result;
    };
    const Case cases[] = {
        {"np.bool_(True)", "None", "BOOL true"},
        {"np.bool_(True)", "'INT'", "Cannot convert bool to INT."},
        {"np.int8(5)", "None", "CHAR 5"},
        {"np.int8(-3)", "'SHORT'", "SHORT -3"},
        {"np.int8(5)", "'LONG'", "LONG 5"},
        {"np.int8(5)", "'DECIMAL128(2)'", "DECIMAL128 5.00"},
        {"np.int8(5)", "'DOUBLE'", "DOUBLE 5"},
        {"np.int8(5)", "'STRING'", "Cannot convert int8 to STRING."},
        {"np.int16(300)", "None", "SHORT 300"},
        {"np.int16(300)", "'CHAR'", "int16 cannot be converted because it exceeds the range of CHAR."},
        {"np.int16(100)", "'CHAR'", "CHAR 100"},
        {"np.int16(1)", "'STRING'", "Cannot convert int16 to STRING."},
        {"np.int32(7)", "None", "INT 7"},
        {"np.int32(7)", "'STRING'", "Cannot convert int32 to STRING."},
        {"np.int64(2**40)", "None", "LONG 1099511627776"},
        {"np.int64(2**40)", "'INT'", "int64 cannot be converted because it exceeds the range of INT."},
        {"np.float32(1.5)", "None", "FLOAT 1.5"},
        {"np.float32(1.5)", "'DECIMAL32(1)'", "DECIMAL32 1.5"},
        {"np.float32('inf')", "'DOUBLE'", "DOUBLE "},
        {"np.float32('nan')", "None", "FLOAT "},
        {"np.float32(1.5)", "'INT'", "Cannot convert float32 to INT."},
        {"np.float64(2.5)", "None", "DOUBLE 2.5"},
        {"np.str_('hi')", "None", "STRING hi"},
        {"np.uint8(1)", "None", "Cannot convert uint8 to Scalar as it is an unsupported numpy dtype."},
        {"np.float16(1)", "None", "Cannot convert float16 to Scalar as it is an unsupported numpy dtype."},
        {"np.datetime64('2024-01-02T03:04:05.678901234')", "None",
         "NANOTIMESTAMP 2024.01.02T03:04:05.678901234"},
        {"np.datetime64('2024-01-02')", "None", "DATE 2024.01.02"},
        {"np.datetime64('2024-01')", "None", "MONTH 2024.01M"},
        {"np.datetime64('2024-01-02T03:04')", "None", "DATETIME 2024.01.02T03:04:00"},
        {"np.datetime64('2024-01-02T03:04:05')", "None", "DATETIME 2024.01.02T03:04:05"},
        {"np.datetime64('2024-01-02T03', 'h')", "None", "DATEHOUR 2024.01.02T03"},
        {"np.datetime64('2024-01-02T03:04:05.678')", "None", "TIMESTAMP 2024.01.02T03:04:05.678"},
        {"np.datetime64('2024-01-02T03:04:05.678901')", "None",
         "NANOTIMESTAMP 2024.01.02T03:04:05.678901000"},
        {"np.datetime64(5, 'ns').astype('datetime64')", "None", "NANOTIMESTAMP 1970.01.01T00:00:00.000000005"},
        {"np.datetime64('2024-01-02T03:04:05')", "'TIMESTAMP'", "TIMESTAMP 2024.01.02T03:04:05.000"},
        {"np.datetime64('NaT')", "None", "NANOTIMESTAMP "},
        {"np.datetime64('NaT', 'D')", "None", "DATE "},
        {"np.datetime64('NaT', 'D')", "'TIMESTAMP'", "TIMESTAMP "},
        {"np.datetime64('2024', 'Y')", "None",
         "Cannot convert datetime64[Y] to Scalar as it is an unsupported numpy dtype."},
        // Fault mended: counts that leave the type they are built in are refused.
        {"np.datetime64('2040-01-01T00:00:00')", "None",
         "datetime64[s] cannot be converted because it exceeds the range of DATETIME."},
        {"np.datetime64('2040-01-01T00:00')", "None",
         "datetime64[m] cannot be converted because it exceeds the range of DATETIME."},
        {"np.datetime64(2**40, 'D')", "None",
         "datetime64[D] cannot be converted because it exceeds the range of DATE."},
        {"np.datetime64(2**40, 'h')", "None",
         "datetime64[h] cannot be converted because it exceeds the range of DATEHOUR."},
        {"np.datetime64(2**40, 'M')", "None",
         "datetime64[M] cannot be converted because it exceeds the range of MONTH."},
        {"np.datetime64(2**62, 'us')", "None",
         "datetime64[us] cannot be converted because it exceeds the range of NANOTIMESTAMP."},
        // Asked for as TIMESTAMP, microseconds are read as milliseconds (rounded
        // down), so no count of them leaves the type.
        {"np.datetime64(-2**62, 'us')", "'TIMESTAMP'", "TIMESTAMP -144169.06.28T09:59:32.612"},
        {"np.datetime64(2**31 - 1, 's')", "None", "DATETIME 2038.01.19T03:14:07"},
    };
    // The value and the request are printed on failure, since all rows share this one assertion.
    for (const Case& c : cases) EXPECT_EQ(convert(c.value, c.type), c.result) << c.value << " as " << c.type;
    // BOOL keeps the raw byte.
    krv::ConstantSP five = Converter::toConstant(pyEval("np.int8(5)"), parseTypeSpec(pyEval("'BOOL'")));
    EXPECT_EQ(five->getType(), krv::DT_BOOL);
    // A test for true alone would not notice the byte being reduced to 1.
    EXPECT_EQ(five->getInt(), 5);
}

// Subclasses of the types that have a shortcut take the same rules through the
// full cascade, and only they can carry an engine value.
TEST(ToConstant, SubclassesOfShortcutTypes) {
    // These classes go into the shared scope and remain there for later tests. Carried is a str
    // whose property returns the content of a one-slot list, so the test can place an engine value
    // in it after the class exists.
    converttest::exec(
        "import enum\n"
        "class Color(enum.IntEnum):\n"
        "    RED = 3\n"
        "class Text(str): pass\n"
        "class Amount(Decimal): pass\n"
        "class Day(dt.date): pass\n"
        "class Moment(dt.datetime): pass\n"
        "class Raw(bytes): pass\n"
        "class Carried(str):\n"
        "    carried = [None]\n"
        "    @property\n"
        "    def __tn_constant__(self): return Carried.carried[0]\n");
    struct Case {
        const char* value;
        const char* type;
        const char* result;
    };
    const Case cases[] = {
        {"Color.RED", "None", "LONG 3"},
        {"Color.RED", "'SHORT'", "SHORT 3"},
        {"Text('abc')", "None", "STRING abc"},
        {"Amount('1.25')", "None", "DECIMAL128 1.25"},
        {"Day(2024, 1, 2)", "None", "DATE 2024.01.02"},
        {"Moment(2024, 1, 2, 3)", "'DATEHOUR'", "DATEHOUR 2024.01.02T03"},
        {"Raw(b'xy')", "None", "BLOB xy"},
    };
    // Each result equals what the base type gives: Color.RED converts as the int 3, and Moment
    // keeps its hour when asked for as DATEHOUR.
    for (const Case& c : cases) EXPECT_EQ(convert(c.value, c.type), c.result) << c.value << " as " << c.type;
    krv::ConstantSP five = new krv::Int(5);
    // Held in a list: a wrapper stored as a class attribute would be read
    // through FunctionDef.__get__.
    pyEval("Carried").attr("carried")[py::int_(0)] = converttest::wrap(five);
    // Comparing pointers shows that the carried value itself comes back, neither a copy nor the
    // STRING that "abc" would give.
    EXPECT_EQ(Converter::toConstant(pyEval("Carried('abc')")).get(), five.get());
    // Releases the wrapper held by the class. Reading __tn_constant__ on a Carried object fails
    // from here on until the list is filled again.
    pyEval("Carried").attr("carried").attr("clear")();  // the interpreter outlives the test
}

// The elements decide the type: None beside 1.5 leaves the vector DOUBLE, while a nested list
// beside a number gives ANY. For numpy arrays the number of dimensions decides between vector and
// matrix.
TEST(ToConstant, SequencesAndArraysBecomeVectorsAndMatrices) {
    struct Case {
        const char* value;
        krv::DATA_FORM form;
        krv::DATA_TYPE type;
    };
    const Case cases[] = {
        {"(1, 2)", krv::DF_VECTOR, krv::DT_LONG},
        {"[1.5, None]", krv::DF_VECTOR, krv::DT_DOUBLE},
        {"[1, [2, 3]]", krv::DF_VECTOR, krv::DT_ANY},  // the entry allows an ANY vector
        {"np.array([1, 2], dtype='int32')", krv::DF_VECTOR, krv::DT_INT},
        {"np.array([[1, 2], [3, 4]])", krv::DF_MATRIX, krv::DT_LONG},
    };
    for (const Case& c : cases) {
        krv::ConstantSP value = Converter::toConstant(pyEval(c.value));
        // Form and type are checked apart because a vector, a matrix and a scalar of the same
        // elements share one type.
        EXPECT_EQ(value->getForm(), c.form) << c.value;
        EXPECT_EQ(value->getType(), c.type) << c.value;
    }
}

// A dictionary reports the type of its values, so {'a': 1} is LONG although its key is text.
TEST(ToConstant, PandasSetsAndDictsTakeTheirOwnRoutes) {
    struct Case {
        const char* value;
        krv::DATA_FORM form;
        krv::DATA_TYPE type;
    };
    const Case cases[] = {
        {"pd.Series([1])", krv::DF_VECTOR, krv::DT_LONG},
        {"pd.Index([1.5])", krv::DF_VECTOR, krv::DT_DOUBLE},
        {"{1, 2}", krv::DF_SET, krv::DT_LONG},
        {"{'a': 1}", krv::DF_DICTIONARY, krv::DT_LONG},
        {"pd.DataFrame({'a': [1]})", krv::DF_TABLE, krv::DT_DICTIONARY},
    };
    for (const Case& c : cases) {
        krv::ConstantSP value = Converter::toConstant(pyEval(c.value));
        EXPECT_EQ(value->getForm(), c.form) << c.value;
        // The type written in the DataFrame row is only there to fill the field and is not
        // compared.
        if (c.form != krv::DF_TABLE) {
            EXPECT_EQ(value->getType(), c.type) << c.value;
        }
    }
    // The entry's request types a set's members and a dict's keys only.
    const auto asInt = parseTypeSpec(pyEval("'INT'"));
    // Without a request the same set came out as LONG in the table above.
    EXPECT_EQ(Converter::toConstant(pyEval("{1, 2}"), asInt)->getType(), krv::DT_INT);
    // One dictionary shows both sides: the key 1 follows the request and becomes INT, the value 2
    // keeps the LONG it gets by default.
    krv::ConstantSP dictionary = Converter::toConstant(pyEval("{1: 2}"), asInt);
    EXPECT_EQ(dictionary->keys()->getType(), krv::DT_INT);
    EXPECT_EQ(dictionary->getType(), krv::DT_LONG);
    // With no entries there is nothing to derive a key or value type from.
    EXPECT_EQ(convert("{}"), "Empty Dictionary creation requires a specific type.");
}

// An engine value reaches the converter either in a wrapper or behind a __tn_constant__ attribute,
// which may lead to further objects with that attribute. Most checks compare pointers, because
// passing the value through means returning the same object, which an equal text would not prove.
TEST(ToConstant, EngineValuesAndTheProtocol) {
    krv::ConstantSP five = new krv::Int(5);
    py::object wrapped = converttest::wrap(five);
    const auto asDouble = parseTypeSpec(pyEval("'DOUBLE'"));
    // The entry takes the value as it is, whatever the request.
    EXPECT_EQ(Converter::toConstant(wrapped, asDouble).get(), five.get());
    // The scalar converter with engine values checks the form and casts.
    EXPECT_EQ(describe(Converter::toScalar(wrapped, asDouble, true)), "DOUBLE 5");
    // With nothing requested there is no cast to make, so even this route returns the same object.
    EXPECT_EQ(Converter::toScalar(wrapped, NO_TYPE_REQUEST, true).get(), five.get());
    py::object vector = converttest::wrap(krvtest::ints({1, 2}));
    EXPECT_EQ(Converter::toConstant(vector)->getForm(), krv::DF_VECTOR);
    // No type is requested here, so the refusal rests on the form alone.
    EXPECT_EQ(errorOf([&] { Converter::toScalar(vector, NO_TYPE_REQUEST, true); }),
              "Cannot convert VECTOR to SCALAR.");
    // A wrapper that holds nothing is an error, unlike Python's None, which converts to a VOID
    // null.
    py::object empty = converttest::wrap(krv::ConstantSP());
    EXPECT_EQ(errorOf([&] { Converter::toConstant(empty); }), "unsupport to convert null object.");

    // Each Carrier adds one link, and chain(value, n) nests n of them around the value. Loop
    // returns itself, so following it would not end without a limit.
    converttest::exec(
        "class Carrier:\n"
        "    def __init__(self, inner): self.inner = inner\n"
        "    @property\n"
        "    def __tn_constant__(self): return self.inner\n"
        "class Loop:\n"
        "    @property\n"
        "    def __tn_constant__(self): return self\n"
        "def chain(value, links):\n"
        "    for _ in range(links): value = Carrier(value)\n"
        "    return value\n");
    // Fetched as a callable so that the wrapped C++ value can be passed in directly; an expression
    // text could not name it.
    py::object chain = pyEval("chain");
    EXPECT_EQ(Converter::toConstant(chain(wrapped, 1)).get(), five.get());
    // Exactly at the limit: 32 links are followed and the value at the end is still returned
    // unchanged.
    EXPECT_EQ(Converter::toConstant(chain(wrapped, 32)).get(), five.get());
    // One link more is refused, although an engine value does wait at the end.
    EXPECT_EQ(errorOf([&] { Converter::toConstant(chain(wrapped, 33)); }),
              "__tn_constant__ chain is longer than 32 links.");
    // Fault mended: a cycle ends in an error instead of recursing forever.
    EXPECT_EQ(errorOf([] { Converter::toConstant(pyEval("Loop()")); }),
              "__tn_constant__ chain is longer than 32 links.");
    // A plain value behind the attribute: the object converts by its own type.
    EXPECT_EQ(errorOf([] { Converter::toConstant(pyEval("Carrier(7)")); }),
              "Cannot convert <class 'Carrier'> to Scalar as it is an unsupported python type.");
    // The empty wrapper is recognised at the end of the chain and gives the same error as when
    // passed directly. It is not treated like the 7 above, where the conversion falls back to the
    // type of the outer object.
    EXPECT_EQ(errorOf([&] { Converter::toConstant(chain(empty, 2)); }), "unsupport to convert null object.");

    // A wrapper is judged by the form of the value inside it, so the same wrapper class gives both
    // answers here. Plain Python objects go by their own type: a tuple counts even with one
    // element, a set does not, in line with its conversion to a set and not a vector.
    EXPECT_TRUE(converter::isVectorLike(vector));
    EXPECT_FALSE(converter::isVectorLike(wrapped));
    EXPECT_TRUE(converter::isVectorLike(pyEval("(1,)")));
    EXPECT_FALSE(converter::isVectorLike(pyEval("{1}")));
    // The text names the actual form first and the wanted one second, as in the refusal by
    // toScalar above.
    EXPECT_EQ(errorOf([] { converter::checkDataForm(krvtest::ints({1}), krv::DF_TABLE); }),
              "Cannot convert VECTOR to TABLE.");
}
