#include "krvplugin/ArgStream.h"

#include "krv/exceptions.h"
#include "krv/util.h"
#include "krvplugin/TypeNames.h"

namespace krv {

IArgStream::IArgStream(std::vector<ConstantSP>& args, const std::vector<ArgField>& specs, std::pair<int, int> counts)
    : args_(args), specs_(specs), validating_(true), requiredCount_(counts.first), maxCount_(counts.second) {}

IArgStream::IArgStream(const std::vector<ConstantSP>& args, size_t start)
    : args_(args), argCursor_(std::min(start, args.size())) {}

void IArgStream::check(const ConstantSP& value, const ArgField& spec) const {
    if (value->getForm() != spec.form)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid data form of argument " + spec.name + ", should be " +
                               Util::getDataFormString(spec.form) + ".");
    if (spec.category == NOTHING) {
        const DATA_TYPE type = value->getType();
        if (type != spec.type && !(spec.type == DT_RESOURCE && type == DT_LONG))
            throw RuntimeException("[PLUGIN::BACKTEST] Invalid data type of argument " + spec.name + ", should be " +
                                   Util::getDataTypeString(spec.type) + ".");
        return;
    }
    // The message is built only when it is thrown.
    auto categoryError = [&] {
        return RuntimeException("[PLUGIN::BACKTEST] Invalid data category of arg " + spec.name + ", should be " +
                                getCategoryString(spec.category) + " type.");
    };
    if (value->getType() == DT_ANY && spec.form == DF_VECTOR) {
        for (INDEX i = 0; i < value->size(); ++i) {
            ConstantSP element = value->get(i);
            if (!element || !element->isScalar() || Util::getCategory(element->getType()) != spec.category)
                throw categoryError();
        }
        return;
    }
    if (Util::getCategory(value->getType()) != spec.category) throw categoryError();
}

const ConstantSP* IArgStream::take() {
    if (!validating_) {
        if (argCursor_ >= args_.size()) {
            exhausted = true;
            return nullptr;
        }
        return &args_[argCursor_++];
    }
    const int n = ++readCount_;
    if (n > maxCount_) return nullptr;
    if (specCursor_ >= specs_.size())
        throw RuntimeException("[PLUGIN::BACKTEST] Failed to read argument " + std::to_string(n) + ".");
    const ArgField& spec = specs_[specCursor_];
    if (n > requiredCount_) {
        if (argCursor_ >= args_.size()) {
            ++specCursor_;
            return nullptr;
        }
        if (args_[argCursor_] && args_[argCursor_]->getType() == DT_VOID) {
            ++specCursor_;
            ++argCursor_;
            return nullptr;
        }
    }
    if (argCursor_ >= args_.size() || !args_[argCursor_])
        throw RuntimeException("[PLUGIN::BACKTEST] Failed to read argument " + spec.name + ".");
    check(args_[argCursor_], spec);
    ++specCursor_;
    return &args_[argCursor_++];
}

IArgStream& IArgStream::operator>>(long long& target) {
    const ConstantSP* v = take();
    if (v && *v) target = (*v)->getLong();
    return *this;
}

IArgStream& IArgStream::operator>>(long& target) {
    const ConstantSP* v = take();
    if (v && *v) target = static_cast<long>((*v)->getLong());
    return *this;
}

IArgStream& IArgStream::operator>>(int& target) {
    const ConstantSP* v = take();
    if (v && *v) target = (*v)->getInt();
    return *this;
}

IArgStream& IArgStream::operator>>(bool& target) {
    const ConstantSP* v = take();
    if (v && *v) target = (*v)->getBool() != 0;
    return *this;
}

IArgStream& IArgStream::operator>>(double& target) {
    const ConstantSP* v = take();
    if (v && *v) target = (*v)->getDouble();
    return *this;
}

IArgStream& IArgStream::operator>>(std::string& target) {
    const ConstantSP* v = take();
    if (v && *v) target = (*v)->getString();
    return *this;
}

IArgStream& IArgStream::operator>>(std::vector<long>& target) {
    const ConstantSP* v = take();
    if (!v) return *this;
    std::vector<long> out;
    const ConstantSP& value = *v;
    if (value && (value->isVector() || value->isPair() || value->isMatrix())) {
        out.reserve(static_cast<size_t>(value->size()));
        for (INDEX i = 0; i < value->size(); ++i) out.push_back(static_cast<long>(value->getLong(i)));
    }
    target.swap(out);
    return *this;
}

IArgStream& IArgStream::operator>>(decimal128& target) {
    const ConstantSP* v = take();
    if (v && *v) target = decimal128::fromRaw((*v)->getDecimal128(decimal128::SCALE));
    return *this;
}

ConstantSP IArgStream::next() {
    if (argCursor_ >= args_.size()) {
        exhausted = true;
        return ConstantSP();
    }
    return args_[argCursor_++];
}

}  // namespace krv
