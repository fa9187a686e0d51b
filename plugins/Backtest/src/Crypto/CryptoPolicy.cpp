// The cryptocurrency account takes its orders through its own engine; it
// accepts the order-book matching mode on snapshot data.
#include "Crypto/CryptoPolicy.h"

#include "Crypto/Cryptocurrency.h"
#include "core/AccountPolicy.h"
#include "engine/EngineFactories.h"

namespace krv {
namespace BacktestPlugin {

namespace {

constexpr AccountRules makeCryptoRules() {
    AccountRules r;
    r.takesOrderBookMatchingMode = true;
    r.readsSharedAccountKeys = false;
    r.quotationColumnsByName = false;
    r.accountArgument = AccountArgument::AccountType;
    return r;
}
constexpr AccountRules CRYPTO_RULES = makeCryptoRules();
}  // namespace

const AccountRules& cryptoRules() { return CRYPTO_RULES; }

const AccountPolicy& cryptoPolicy(bool subAccount) {
    static const AccountPolicy own(cryptoRules(), false), sub(cryptoRules(), true);
    return subAccount ? sub : own;
}

// The cryptocurrency kind's entry: its name, rules, policies and engine.
AccountKind cryptoAccountKind() {
    return {{CRYPTOCURRENCY, {{"cryptocurrency"}}, cryptoRules, cryptoPolicy}, makeCryptocurrencyBacktester};
}

}  // namespace BacktestPlugin
}  // namespace krv
