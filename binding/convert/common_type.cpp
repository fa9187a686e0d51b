// Common type of two type requests.
#include "convert/common_type.h"

#include <algorithm>

#include "krv/type_traits.h"

namespace converter {

// Both requests are copies, so writing out cannot disturb them even when it is the caller's a. The
// VOID cases come before ANY, so VOID with ANY gives ANY.
bool getCommonType(TypeRequest a, TypeRequest b, TypeRequest& out) {
    const TypeRequest any{krv::DT_ANY, UNSET_SCALE};
    const int ca = a.type, cb = b.type;
    if (ca == krv::DT_VOID && cb == krv::DT_VOID) {
        out = any;
        return true;
    }
    if (ca == krv::DT_VOID) {
        out = b;
        return true;
    }
    if (cb == krv::DT_VOID) {
        out = a;
        return true;
    }
    if (ca == krv::DT_ANY || cb == krv::DT_ANY) {
        out = any;
        return true;
    }
    if (ca == cb) {
        // An unset scale agrees with 0 in either order, and the result then carries 0. Unset with
        // 2, or 2 with 3, does not combine.
        if (!a.hasScale()) {
            if (!b.hasScale() || b.scale == 0) {
                out = TypeRequest{ca, b.hasScale() ? 0 : UNSET_SCALE};
                return true;
            }
        } else if (a.scale == b.scaleOrZero()) {
            out = TypeRequest{ca, a.scale};
            return true;
        }
        out = any;
        return false;
    }
    const krv::DATA_CATEGORY ka = krv::typeCategory(ca), kb = krv::typeCategory(cb);
    if (ka == krv::LOGICAL && kb == krv::LOGICAL) {
        out = TypeRequest{krv::DT_BOOL, UNSET_SCALE};
        return true;
    }
    auto numeric = [](krv::DATA_CATEGORY k) { return k == krv::INTEGRAL || k == krv::FLOATING; };
    if (numeric(ka) && numeric(kb)) {
        // The numeric order of the codes decides, so it has to follow the width of the types.
        out = TypeRequest{std::max(ca, cb), UNSET_SCALE};
        return true;
    }
    // Pairs from different categories end here, for example a LOGICAL code with an INTEGRAL one.
    out = any;
    return false;
}

}  // namespace converter
