// IArgStream: reads an engine function's arguments in order into native
// variables, one operator>> per argument.
//
// Validating mode (built with ArgField descriptions and the counts
// (required, maximum)): the n-th read does nothing beyond the maximum; beyond
// the required count a missing or VOID argument leaves the target (its
// default) unchanged; otherwise the argument must have the described
// form, then its exact type (a LONG passes for RESOURCE) or, with a category,
// a type of that category (a tuple for a vector: scalars of it). Failures are
// RuntimeException:
//   "[PLUGIN::BACKTEST] Failed to read argument <name>."
//   "[PLUGIN::BACKTEST] Invalid data form of argument <name>, should be <FORM>."
//   "[PLUGIN::BACKTEST] Invalid data type of argument <name>, should be <TYPE>."
//   "[PLUGIN::BACKTEST] Invalid data category of arg <name>, should be <CATEGORY> type."
// and, for a read past the last described argument within the maximum,
//   "[PLUGIN::BACKTEST] Failed to read argument <1-based position>."
// Plain mode (built from the arguments alone): reads convert without checks;
// past the last argument `exhausted` is set and the target left unchanged.
// Conversions are the values' own (getLong, getInt, getBool, getDouble,
// getString, getDecimal128 at scale 8); std::vector<long> takes every element
// of a vector, pair or matrix and is empty for any other value.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "krv/constant.h"
#include "krvplugin/Decimal128.h"

namespace krv {

struct ArgField {
    std::string name;
    DATA_TYPE type = DT_VOID;
    DATA_FORM form = DF_SCALAR;
    DATA_CATEGORY category = NOTHING;  // NOTHING: check `type` exactly
};

class IArgStream {
public:
    IArgStream(std::vector<ConstantSP>& args, const std::vector<ArgField>& specs, std::pair<int, int> counts);
    // Plain mode over a copy of `args`, starting at argument `start`.
    explicit IArgStream(const std::vector<ConstantSP>& args, size_t start = 0);

    IArgStream& operator>>(long long& target);
    IArgStream& operator>>(long& target);
    IArgStream& operator>>(int& target);
    IArgStream& operator>>(bool& target);
    IArgStream& operator>>(double& target);
    IArgStream& operator>>(std::string& target);
    IArgStream& operator>>(std::vector<long>& target);
    IArgStream& operator>>(decimal128& target);

    // The next argument itself, unconverted and unchecked; past the last
    // argument an empty value, with `exhausted` set.
    ConstantSP next();

    bool exhausted = false;

private:
    // The argument the next read converts, or null when the target stays as it is.
    const ConstantSP* take();
    void check(const ConstantSP& value, const ArgField& spec) const;

    std::vector<ConstantSP> args_;
    size_t argCursor_ = 0;
    std::vector<ArgField> specs_;
    size_t specCursor_ = 0;
    bool validating_ = false;
    int requiredCount_ = 0;
    int maxCount_ = 0;
    int readCount_ = 0;
};

}  // namespace krv
