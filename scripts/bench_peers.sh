#!/usr/bin/env bash
# The peers of the backtest benchmarks, for `make bench` only: one virtual
# environment each under build-bench/venv/ (backtrader and nautilus-trader for
# the bar backtest, hftbacktest for the cryptocurrency one, each with its own
# numpy), and the bar benchmark's bars written once to build-bench/data/ (the
# cryptocurrency stream is written there by bench_crypto_backtest). Existing
# environments and data are kept.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
venvs="$root/build-bench/venv"
python="${PYTHON:-python3}"

make_venv() {
    local name=$1
    shift
    if [ ! -x "$venvs/$name/bin/python" ]; then
        "$python" -m venv "$venvs/$name"
        "$venvs/$name/bin/pip" install -q "$@"
    fi
}

make_venv backtrader "backtrader==1.9.78.123" numpy pandas
make_venv nautilus nautilus_trader pandas
make_venv hftbacktest "hftbacktest==2.4.4"

cd "$root/bench/backtest/peers"
"$python" -c "import bars; [bars.load(name) for name in bars.WORKLOADS]"
