"""Scalar conversion between Python and the engine, against a minimal pybind11
peer module measured in the same process (bench/convert/peer).

Each case is 1,000,000 calls, timed five times; the best run is reported in
ns per call, with its ratio to the peer doing the same work and its ratio to
peer.identity (a call that only returns its argument; the fastest of its
runs). The peer's own method returning a new float is listed as the floor of
any pybind11 method call that returns a new object. Prints a table and
asserts nothing."""
import datetime
import decimal
import sys
import timeit

import _tervanecpp as tv
import peer

CALLS = 1_000_000
REPEATS = 5


def best_ns(statement, names):
    timer = timeit.Timer(statement, globals=names)
    return min(timer.repeat(REPEATS, CALLS)) / CALLS * 1e9


def main():
    when = datetime.datetime(2024, 1, 2, 9, 30, 15, 250000)
    day = datetime.date(2024, 1, 2)
    price = decimal.Decimal("123.45")
    ts_ms = 1704187815250
    names = {
        "tv": tv, "peer": peer, "when": when, "day": day, "price": price,
        "long_v": tv.Long(42), "double_v": tv.Double(1.5), "string_v": tv.String("abc"), "bool_v": tv.Bool(True),
        "ts_v": tv.Timestamp(ts_ms), "dec_v": tv.Decimal128("123.45", 2),
        "double_p": peer.Wrap(1.5), "ts_p": peer.Wrap.timestamp(ts_ms), "dec_p": peer.Wrap.decimal(12345, 2),
        "one": tv.Long(1),
    }
    # The peers build the same Python values the binding does; say so if not.
    for mine, theirs in [(names["ts_v"].to_python(), names["ts_p"].to_python()),
                         (names["dec_v"].to_python(), names["dec_p"].to_python())]:
        if repr(mine) != repr(theirs):
            print(f"note: the peer builds {theirs!r} where the binding builds {mine!r}")

    # (label, binding statement, peer statement or None)
    cases = [
        ("Python to engine", None, None),
        ("convert_scalar(int)", "tv.convert_scalar(5)", "peer.wrap(5)"),
        ("convert_scalar(float)", "tv.convert_scalar(1.5)", "peer.wrap(1.5)"),
        ("convert_scalar(str)", "tv.convert_scalar('abc')", "peer.wrap('abc')"),
        ("convert_scalar(bool)", "tv.convert_scalar(True)", "peer.wrap(True)"),
        ("convert_scalar(None)", "tv.convert_scalar(None)", "peer.wrap(None)"),
        ("convert_scalar(datetime)", "tv.convert_scalar(when)", "peer.wrap_datetime(when)"),
        ("convert_scalar(date)", "tv.convert_scalar(day)", "peer.wrap_datetime(day)"),
        ("convert_scalar(Decimal)", "tv.convert_scalar(price)", "peer.wrap_decimal(price)"),
        ("Double(1.5)", "tv.Double(1.5)", "peer.wrap(1.5)"),
        ("Int(5)", "tv.Int(5)", "peer.wrap(5)"),
        ("Engine to Python", None, None),
        ("Long.to_python()", "long_v.to_python()", "peer.identity(long_v)"),
        ("Double.to_python()", "double_v.to_python()", "peer.identity(double_v)"),
        ("String.to_python()", "string_v.to_python()", "peer.identity(string_v)"),
        ("Bool.to_python()", "bool_v.to_python()", "peer.identity(bool_v)"),
        ("peer: Wrap.to_python()", "double_p.to_python()", None),
        ("Timestamp.to_python()", "ts_v.to_python()", "ts_p.to_python()"),
        ("Decimal128.to_python()", "dec_v.to_python()", "dec_p.to_python()"),
        ("Double(1.5).to_python()", "tv.Double(1.5).to_python()", "peer.Wrap(1.5).to_python()"),
        ("Calls", None, None),
        ("_add(1, 2)", "tv._add(1, 2)", None),
        ("Long(1) + 1", "one + 1", None),
    ]

    tv.tv_init([])
    try:
        rows = []
        identities = [best_ns("peer.identity(long_v)", names)]
        for label, statement, peer_statement in cases:
            if statement is None:
                rows.append((label, None, None))
                continue
            ns = best_ns(statement, names)
            peer_ns = best_ns(peer_statement, names) if peer_statement is not None else None
            rows.append((label, ns, peer_ns))
            if peer_statement is not None and peer_statement.startswith("peer.identity"):
                identities.append(peer_ns)
        identity = min(identities)
    finally:
        tv.tv_uninit()

    print(f"Python {sys.version.split()[0]}; {CALLS:,} calls per case, best of {REPEATS}; "
          f"peer.identity = {identity:.1f} ns")
    header = f"{'case':<26}{'ns/call':>10}{'peer ns':>10}{'x peer':>9}{'x identity':>12}"
    print(header)
    print("-" * len(header))
    for label, ns, peer_ns in rows:
        if ns is None:
            print(f"[{label}]")
            continue
        line = f"{label:<26}{ns:>10.1f}"
        if peer_ns is not None:
            line += f"{peer_ns:>10.1f}{ns / peer_ns:>9.2f}"
        else:
            line += f"{'-':>10}{'-':>9}"
        print(f"{line}{ns / identity:>12.2f}")

if __name__ == "__main__":
    main()
