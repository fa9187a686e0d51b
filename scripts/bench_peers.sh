#!/usr/bin/env bash
# The peers of the bar backtest benchmark, for `make bench` only: one virtual
# environment each under build-bench/venv/ (backtrader, nautilus-trader, each
# with its own numpy), and the benchmark's bars written once to
# build-bench/data/. Existing environments and data are kept.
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

cd "$root/bench/backtest/peers"
"$python" -c "import bars; [bars.load(name) for name in bars.WORKLOADS]"
