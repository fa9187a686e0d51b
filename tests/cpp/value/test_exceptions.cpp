// The engine's exceptions: what() is exactly the message, through any base.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>

#include "krv/exceptions.h"

namespace {

// One row of the table: raise throws, and what arrives must carry message and have exactly the
// class that type names. The type_info reference stays valid because typeid objects last until the
// program ends.
struct ThrowCase {
    const char* name;
    std::function<void()> raise;
    std::string message;
    const std::type_info& type;
};

}  // namespace

TEST(Exceptions, WhatIsExactlyTheMessageThroughEveryBase) {
    const std::string multiline = "line one\nline two: \"quoted\" 100%";
    // The multi-line row captures multiline by reference, so the string has to be declared before
    // the table and outlive every call of raise.
    const ThrowCase cases[] = {
        {"runtime", [] { throw krv::RuntimeException("Please initialize Kalvero runtime first"); },
         "Please initialize Kalvero runtime first", typeid(krv::RuntimeException)},
        {"runtime, empty", [] { throw krv::RuntimeException(""); }, "", typeid(krv::RuntimeException)},
        {"runtime, multi-line", [&] { throw krv::RuntimeException(multiline); }, multiline,
         typeid(krv::RuntimeException)},
        {"illegal argument", [] { throw krv::IllegalArgumentException("createTable", "should be DOUBLE type."); },
         "should be DOUBLE type.", typeid(krv::IllegalArgumentException)},
        {"incompatible type", [] { throw krv::IncompatibleTypeException("Incompatible type: STRING and INT"); },
         "Incompatible type: STRING and INT", typeid(krv::IncompatibleTypeException)},
        {"memory, default", [] { throw krv::MemoryException(); }, "Out of memory", typeid(krv::MemoryException)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // FAIL() returns from the test without throwing, so a row that raises nothing also
            // ends the loop and leaves the later rows untried.
            FAIL() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            // typeid of a reference to a polymorphic class gives the dynamic type, so this sees
            // the class thrown even though the catch names std::exception.
            EXPECT_EQ(typeid(e), c.type);
            const auto* traceable = dynamic_cast<const krv::TraceableException*>(&e);
            ASSERT_NE(traceable, nullptr);
            EXPECT_EQ(traceable->getMessage(), c.message);
        }
    }
}

TEST(Exceptions, IllegalArgumentKeepsTheFunctionNameThroughCopies) {
    try {
        try {
            throw krv::IllegalArgumentException("createSubTable", "start must be non-negative");
        } catch (const krv::TraceableException&) {
            throw;  // rethrow keeps the dynamic type
        }
    } catch (const krv::IllegalArgumentException& thrown) {
        const auto check = [](const krv::IllegalArgumentException& x) {
            EXPECT_EQ(x.getFunctionName(), "createSubTable");
            EXPECT_STREQ(x.what(), "start must be non-negative");
        };
        check(thrown);
        check(krv::IllegalArgumentException(thrown));
        // Starts with other texts in both arguments, so an assignment that left either the
        // function name or the message behind would fail in check.
        krv::IllegalArgumentException assigned("other", "other");
        assigned = thrown;
        check(assigned);
        return;
    }
    FAIL() << "not caught as IllegalArgumentException";
}
