// Registration of the typed scalar classes: their constructors from Python
// values, their NULL_VALUE attributes and their few own members.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "convert/type_request.h"
#include "core/arg_types.h"
#include "core/exceptions.h"
#include "core/pybind.h"
#include "core/registration.h"
#include "krv/decimal.h"
#include "krv/scalar.h"
#include "krv/temporal.h"
#include "krv/util.h"
#include "values/scalars.h"
#include "values/temporal_decimal.h"

namespace py = pybind11;

namespace pybind_kalvero {

namespace {

// Exposes the typed scalar wrappers to Python through pybind11. Nearly every constructor lambda
// turns its arguments into a raw engine scalar and passes it to `over`, which puts it under a
// ConstantSP inside a new wrapper that pybind11 then owns. The register functions go family by
// family, and addNullValue gives a class its shared null. registerScalarClasses must finish these
// registrations before its closing loop, which looks the classes up again by name in the module.
// Decimals, Point and Unknown have an entry point of their own.
template <class W, class Value>
W* over(Value* value) {
    return new W(krv::ConstantSP(value));
}

// The class attribute NULL_VALUE: the load-time constant by reference, so
// while a Python object stands for it, every read gives that object.
template <class W, class Class>
void addNullValue(Class& cls) {
    // The getter's argument is the class object, which it ignores. With the reference policy
    // Python does not own the static behind NULL_VALUE, so dropping the Python object never
    // deletes it.
    cls.def_property_readonly_static(
        "NULL_VALUE", [](py::object) -> W& { return W::NULL_VALUE; }, py::return_value_policy::reference);
}

// The one-character text U+0080: the default of Char, which reads it as the
// byte -128, the CHAR null.
py::str charDefault() { return py::str("\xc2\x80"); }

using I32 = IntArg<int>;
using I64 = IntArg<long long>;

// ---- the classes -----------------------------------------------------------------------

void registerVoid(py::module_& m) {
    // With both flags false, Void() stands over the engine's shared void value. The three
    // attributes are written out because addNullValue only knows NULL_VALUE. Void is also absent
    // from the name list in registerScalarClasses.
    py::class_<TervaneVoid, TervaneScalar>(m, "Void")
        .def(py::init([]() { return new TervaneVoid(false, false); }))
        .def_property_readonly_static(
            "VOID_VALUE", [](py::object) -> TervaneVoid& { return TervaneVoid::VOID_VALUE; },
            py::return_value_policy::reference)
        .def_property_readonly_static(
            "NULL_VALUE", [](py::object) -> TervaneVoid& { return TervaneVoid::NULL_VALUE; },
            py::return_value_policy::reference)
        .def_property_readonly_static(
            "DFLT_VALUE", [](py::object) -> TervaneVoid& { return TervaneVoid::DFLT_VALUE; },
            py::return_value_policy::reference)
        .def("is_nothing", &TervaneVoid::isNothing)
        .def("is_default", &TervaneVoid::isDefault);
}

// A call without arguments uses a default that is the lowest value of the C++ type. Bool is the
// exception, since a C++ bool has no spare value to carry a null.
void registerIntegralClasses(py::module_& m) {
    py::class_<TervaneBool, TervaneScalar> boolClass(m, "Bool");
    // Bool() needs an overload of its own to reach NULL_BOOL; the one-argument form can only store
    // 1 or 0.
    boolClass.def(py::init([](bool v) { return over<TervaneBool>(new krv::Bool(v ? 1 : 0)); }))
        .def(py::init([]() { return over<TervaneBool>(new krv::Bool(krv::NULL_BOOL)); }));
    addNullValue<TervaneBool>(boolClass);
    boolClass.def("__int__", &TervaneBool::OperatorInt);

    py::class_<TervaneChar, TervaneScalar> charClass(m, "Char");
    // pybind11 tries overloads in order, so a one-character str, or no argument at all, is settled
    // here and an int falls through to the second form. The default's UTF-8 bytes C2 80 decode to
    // 128, which as a signed byte is -128.
    charClass.def(py::init([](char c) { return over<TervaneChar>(new krv::Char(c)); }), py::arg("data") = charDefault())
        .def(py::init([](py::int_ data) {
                 // The cast raises if the number does not fit an int. Of what fits, only the low
                 // byte is kept: 65 gives 'A', and 321 (256 + 65) gives 'A' as well.
                 const int v = data.cast<int>();
                 return over<TervaneChar>(new krv::Char(static_cast<char>(v)));
             }),
             py::arg("data") = charDefault());
    addNullValue<TervaneChar>(charClass);
    charClass.def("__int__", &TervaneChar::OperatorInt);

    py::class_<TervaneShort, TervaneScalar> shortClass(m, "Short");
    // The argument is read as a 32-bit int and narrowed to its low 16 bits, so 65537 gives 1. The
    // default SHRT_MIN passes through the narrowing unchanged.
    shortClass.def(py::init([](I32 v) { return over<TervaneShort>(new krv::Short(static_cast<short>(v.value))); }),
                   py::arg("data") = I32{SHRT_MIN});
    addNullValue<TervaneShort>(shortClass);
    shortClass.def("__int__", &TervaneShort::OperatorInt);

    py::class_<TervaneInt, TervaneScalar> intClass(m, "Int");
    intClass.def(py::init([](I32 v) { return over<TervaneInt>(new krv::Int(v)); }), py::arg("data") = I32{INT_MIN});
    addNullValue<TervaneInt>(intClass);
    intClass.def("__int__", &TervaneInt::OperatorInt);

    py::class_<TervaneLong, TervaneScalar> longClass(m, "Long");
    longClass.def(py::init([](I64 v) { return over<TervaneLong>(new krv::Long(v)); }),
                  py::arg("data") = I64{LLONG_MIN});
    addNullValue<TervaneLong>(longClass);
    longClass.def("__int__", &TervaneLong::OperatorInt);
}

void registerFloatingAndTextClasses(py::module_& m) {
    py::class_<TervaneFloat, TervaneScalar> floatClass(m, "Float");
    // Python floats are doubles, so the value is read as one and narrowed. The default survives
    // this exactly, because a double represents every float, -FLT_MAX included.
    floatClass.def(py::init([](FloatArg<double> v) { return over<TervaneFloat>(new krv::Float(static_cast<float>(v.value))); }),
                   py::arg("data") = FloatArg<double>{-FLT_MAX});
    addNullValue<TervaneFloat>(floatClass);

    // NaN and infinities are the DOUBLE null.
    py::class_<TervaneDouble, TervaneScalar> doubleClass(m, "Double");
    doubleClass.def(py::init([](FloatArg<double> v) {
                        // Both tests are needed: a comparison with NaN is false, so only isnan
                        // catches it, while fabs catches the two infinities. The default -DBL_MAX
                        // passes as it is, since its magnitude equals the limit and does not
                        // exceed it.
                        const double d = std::isnan(v.value) || std::fabs(v.value) > DBL_MAX ? krv::NULL_DOUBLE : v.value;
                        return over<TervaneDouble>(new krv::Double(d));
                    }),
                    py::arg("data") = FloatArg<double>{-DBL_MAX});
    addNullValue<TervaneDouble>(doubleClass);

    py::class_<TervaneString, TervaneScalar> stringClass(m, "String");
    // pybind11 also accepts bytes for a std::string and copies them undecoded. Such a String can
    // hold invalid UTF-8, which shows only later, when toPython decodes it. The default text is
    // converted to a Python object while this definition runs, so it must be built by then.
    stringClass.def(py::init([](const std::string& text) { return over<TervaneString>(new krv::String(text)); }),
                    py::arg("data") = stringDefaultText);
    addNullValue<TervaneString>(stringClass);

    py::class_<TervaneBlob, TervaneScalar> blobClass(m, "Blob");
    // Taking py::bytes keeps str out. The copy goes by length, so zero bytes inside the data
    // survive. Blob shares the engine class krv::String with String, and the `true` argument is
    // what sets it apart.
    blobClass.def(py::init([](py::bytes data) { return over<TervaneBlob>(new krv::String(std::string(data), true)); }),
                  py::arg("data") = py::bytes(blobDefaultText));
    addNullValue<TervaneBlob>(blobClass);
}

// Each temporal class: the raw count (default: the null), then the parts.
void registerTemporalClassesImpl(py::module_& m) {
    py::class_<TervaneDate, TervaneScalar> date(m, "Date");
    // The argument count picks the overload: none or one is the raw day count, three are calendar
    // parts, which countDays turns into that same count.
    date.def(py::init([](I32 v) { return over<TervaneDate>(new krv::Date(v.value)); }), py::arg("data") = I32{INT_MIN})
        .def(py::init([](I32 y, I32 mo, I32 d) { return over<TervaneDate>(new krv::Date(krv::Util::countDays(y, mo, d))); }),
             py::arg("year"), py::arg("month"), py::arg("day"));
    addNullValue<TervaneDate>(date);

    py::class_<TervaneMonth, TervaneScalar> month(m, "Month");
    month.def(py::init([](I32 v) { return over<TervaneMonth>(new krv::Month(v.value)); }), py::arg("data") = I32{INT_MIN})
        .def(py::init([](I32 y, I32 mo) {
                 // Months are counted from year 0 with January as 0: June 2012 is 2012 * 12 + 6 -
                 // 1 = 24149. The month is not range-checked here, so month 13 of 2012 gives
                 // 24156, the count of January 2013. Unsigned arithmetic makes huge arguments
                 // wrap, where signed overflow would be undefined.
                 const auto count = static_cast<int>(static_cast<unsigned>(y.value) * 12u + static_cast<unsigned>(mo.value) - 1u);
                 return over<TervaneMonth>(new krv::Month(count));
             }),
             py::arg("year"), py::arg("month"));
    addNullValue<TervaneMonth>(month);

    py::class_<TervaneTime, TervaneScalar> time(m, "Time");
    time.def(py::init([](I32 v) { return over<TervaneTime>(new krv::Time(v.value)); }), py::arg("data") = I32{INT_MIN})
        .def(py::init([](I32 h, I32 mi, I32 s, I32 ms) {
                 // Milliseconds since midnight: 13:30:10.008 is ((13 * 60 + 30) * 60 + 10) * 1000
                 // + 8 = 48610008. As with Month, the sum is unsigned so that it wraps instead of
                 // overflowing.
                 const unsigned count = ((static_cast<unsigned>(h.value) * 60u + static_cast<unsigned>(mi.value)) * 60u +
                                         static_cast<unsigned>(s.value)) * 1000u + static_cast<unsigned>(ms.value);
                 return over<TervaneTime>(new krv::Time(static_cast<int>(count)));
             }),
             py::arg("hour"), py::arg("minute"), py::arg("second"), py::arg("millisecond"));
    addNullValue<TervaneTime>(time);

    py::class_<TervaneMinute, TervaneScalar> minute(m, "Minute");
    minute.def(py::init([](I32 v) { return over<TervaneMinute>(new krv::Minute(v.value)); }), py::arg("data") = I32{INT_MIN})
        .def(py::init([](I32 h, I32 mi) {
                 // Minutes since midnight: 13:30 is 13 * 60 + 30 = 810. Parts beyond their usual
                 // range simply carry, so hour 1 with minute 90 gives 150, the same as 2:30.
                 const unsigned count = static_cast<unsigned>(h.value) * 60u + static_cast<unsigned>(mi.value);
                 return over<TervaneMinute>(new krv::Minute(static_cast<int>(count)));
             }),
             py::arg("hour"), py::arg("minute"));
    addNullValue<TervaneMinute>(minute);

    py::class_<TervaneSecond, TervaneScalar> second(m, "Second");
    second.def(py::init([](I32 v) { return over<TervaneSecond>(new krv::Second(v.value)); }), py::arg("data") = I32{INT_MIN})
        .def(py::init([](I32 h, I32 mi, I32 s) {
                 // Seconds since midnight: 13:30:10 is 810 * 60 + 10 = 48610.
                 const unsigned count = (static_cast<unsigned>(h.value) * 60u + static_cast<unsigned>(mi.value)) * 60u +
                                        static_cast<unsigned>(s.value);
                 return over<TervaneSecond>(new krv::Second(static_cast<int>(count)));
             }),
             py::arg("hour"), py::arg("minute"), py::arg("second"));
    addNullValue<TervaneSecond>(second);

    py::class_<TervaneDateTime, TervaneScalar> dateTime(m, "DateTime");
    dateTime.def(py::init([](I32 v) { return over<TervaneDateTime>(new krv::DateTime(v.value)); }), py::arg("data") = I32{INT_MIN})
        .def(py::init([](I32 y, I32 mo, I32 d, I32 h, I32 mi, I32 s) {
                 // From here on, classes that combine a date with a time hand their parts to the
                 // engine's constructor, which does the counting. The raw form above takes a ready
                 // count in 32 bits.
                 return over<TervaneDateTime>(new krv::DateTime(y, mo, d, h, mi, s));
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"), py::arg("minute"), py::arg("second"));
    addNullValue<TervaneDateTime>(dateTime);

    py::class_<TervaneTimestamp, TervaneScalar> timestamp(m, "Timestamp");
    // The raw count is 64 bits wide here, so its default is LLONG_MIN and not the INT_MIN of the
    // 32-bit classes.
    timestamp.def(py::init([](I64 v) { return over<TervaneTimestamp>(new krv::Timestamp(v.value)); }), py::arg("data") = I64{LLONG_MIN})
        .def(py::init([](I32 y, I32 mo, I32 d, I32 h, I32 mi, I32 s, I32 ms) {
                 return over<TervaneTimestamp>(new krv::Timestamp(y, mo, d, h, mi, s, ms));
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"), py::arg("minute"), py::arg("second"),
             py::arg("millisecond"));
    addNullValue<TervaneTimestamp>(timestamp);

    // The seconds of the day in 32 bits, then nanoseconds in 64.
    py::class_<TervaneNanoTime, TervaneScalar> nanoTime(m, "NanoTime");
    nanoTime.def(py::init([](I64 v) { return over<TervaneNanoTime>(new krv::NanoTime(v.value)); }), py::arg("data") = I64{LLONG_MIN})
        .def(py::init([](I32 h, I32 mi, I32 s, I32 ns) {
                 const auto seconds = static_cast<int>((static_cast<unsigned>(h.value) * 60u + static_cast<unsigned>(mi.value)) * 60u +
                                                       static_cast<unsigned>(s.value));
                 // The seconds are widened before the multiplication, because 3 * 1000000000
                 // already exceeds a 32-bit int. 13:30:10 with 8 nanoseconds gives 48610 *
                 // 1000000000 + 8 = 48610000000008. A nanosecond part above 999999999 carries into
                 // the seconds.
                 return over<TervaneNanoTime>(new krv::NanoTime(static_cast<long long>(seconds) * 1000000000LL + ns.value));
             }),
             py::arg("hour"), py::arg("minute"), py::arg("second"), py::arg("nanosecond"));
    addNullValue<TervaneNanoTime>(nanoTime);

    py::class_<TervaneNanoTimestamp, TervaneScalar> nanoTimestamp(m, "NanoTimestamp");
    nanoTimestamp
        .def(py::init([](I64 v) { return over<TervaneNanoTimestamp>(new krv::NanoTimestamp(v.value)); }), py::arg("data") = I64{LLONG_MIN})
        .def(py::init([](I32 y, I32 mo, I32 d, I32 h, I32 mi, I32 s, I32 ns) {
                 return over<TervaneNanoTimestamp>(new krv::NanoTimestamp(y, mo, d, h, mi, s, ns));
             }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"), py::arg("minute"), py::arg("second"),
             py::arg("nanosecond"));
    addNullValue<TervaneNanoTimestamp>(nanoTimestamp);

    // The raw form reads 64 bits and keeps the low 32.
    py::class_<TervaneDateHour, TervaneScalar> dateHour(m, "DateHour");
    // Going through uint32_t makes the cut plain modular arithmetic: 4294967297 becomes 1. The
    // default INT_MIN is widened to 64 bits and comes back as INT_MIN.
    dateHour.def(py::init([](I64 v) { return over<TervaneDateHour>(new krv::DateHour(static_cast<int>(static_cast<uint32_t>(v.value)))); }),
                 py::arg("data") = I64{INT_MIN})
        .def(py::init([](I32 y, I32 mo, I32 d, I32 h) { return over<TervaneDateHour>(new krv::DateHour(y, mo, d, h)); }),
             py::arg("year"), py::arg("month"), py::arg("day"), py::arg("hour"));
    addNullValue<TervaneDateHour>(dateHour);
}

void registerBinaryClasses(py::module_& m) {
    py::class_<TervaneUuid, TervaneScalar> uuid(m, "Uuid");
    // No constructor from Python values is defined for Uuid or, further down, Ipaddr. Their
    // NULL_VALUE attributes are still readable.
    refuseConstruction(uuid);
    addNullValue<TervaneUuid>(uuid);

    // Text the engine cannot read as an INT128 is refused here, so no
    // object without a value is made.
    py::class_<TervaneInt128, TervaneScalar> int128(m, "Int128");
    int128.def(py::init([](const std::string& text) {
                   krv::ConstantSP value = krv::Int128::parseInt128(text.data(), static_cast<int>(text.size()));
                   // The dot matters: it asks whether the pointer is empty, meaning the parse
                   // failed. A parsed value that is itself a null INT128 would answer through `->`
                   // and is let through.
                   if (value.isNull()) throw BindDataException("Cannot convert str to INT128.");
                   return new TervaneInt128(value);
               }),
               py::arg("data") = int128DefaultText);
    addNullValue<TervaneInt128>(int128);

    py::class_<TervaneIpaddr, TervaneScalar> ipaddr(m, "Ipaddr");
    refuseConstruction(ipaddr);
    addNullValue<TervaneIpaddr>(ipaddr);

    py::class_<TervaneDuration, TervaneScalar> duration(m, "Duration");
    // Two forms: one text that the engine parses whole, or a count with a unit. Duration(5) does
    // not match the text form and falls to the second, where the unit defaults to "ns".
    duration
        .def(py::init([](const std::string& text) {
                 krv::ConstantSP value = krv::Duration::parseDuration(text);
                 if (value.isNull()) throw BindDataException("Cannot convert str to DURATION.");
                 return new TervaneDuration(value);
             }),
             py::arg("data"))
        .def(py::init([](py::object val, const std::string& unit) {
                 // None has to be handled before the int test, which would refuse it. It builds a
                 // duration of the given unit with the count INT_MIN.
                 if (val.is_none())
                     return over<TervaneDuration>(new krv::Duration(krv::Duration::getDuration(unit), INT_MIN));
                 // Because `val` is taken as a plain object, a wrong type such as 1.5 gets this
                 // ValueError and not pybind11's TypeError about overloads. True passes, since
                 // Python's bool is a subclass of int.
                 if (!py::isinstance<py::int_>(val)) throw py::value_error("Value must be an int.");
                 const int count = val.cast<int>();
                 return over<TervaneDuration>(new krv::Duration(krv::Duration::getDuration(unit), count));
             }),
             py::arg("val"), py::arg("unit") = "ns");
    addNullValue<TervaneDuration>(duration);
}

}  // namespace

void registerTemporalClasses(py::module_& m) { registerTemporalClassesImpl(m); }

// The base class TervaneScalar has to be registered before this runs, as pybind11 refuses a class
// whose base it does not know.
void registerScalarClasses(py::module_& m) {
    registerVoid(m);
    registerIntegralClasses(m);
    registerFloatingAndTextClasses(m);
    registerTemporalClasses(m);
    registerBinaryClasses(m);
    // Each name must match a class registered above, or m.attr raises AttributeError while the
    // module loads. A new scalar class therefore needs an entry here as well as its registration.
    for (const char* name : {"Bool", "Char", "Short", "Int", "Long", "Float", "Double", "String", "Blob", "Date",
                             "Month", "Time", "Minute", "Second", "DateTime", "Timestamp", "NanoTime",
                             "NanoTimestamp", "DateHour", "Uuid", "Int128", "Ipaddr", "Duration"})
        addQuickToPython(m.attr(name));
}

// Point and Unknown get neither a NULL_VALUE nor a place in the addQuickToPython loop. Unknown
// derives directly from TervaneConstant, so it inherits nothing that belongs to Scalar.
void registerDecimalPointClasses(py::module_& m) {
    registerDecimalClasses(m);
    py::class_<TervanePoint, TervaneScalar>(m, "Point")
        .def(py::init([](FloatArg<double> x, FloatArg<double> y) { return over<TervanePoint>(new krv::Point(x, y)); }),
             py::arg("x"), py::arg("y"));
    refuseConstruction(py::class_<TervaneUnknown, TervaneConstant>(m, "Unknown"));
}

}  // namespace pybind_kalvero
