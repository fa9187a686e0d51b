"""Python callbacks, interpreted script and JIT script run one strategy on the
same quotations for every account kind, data type and matching mode a
backtester takes in JIT mode: the logs of every onOrder and onTrade field and
of the positions read, the trade details, daily positions, daily portfolios
and return summaries are the same in the three forms."""
import pandas as pd
import pytest

import _tervanecpp as tv

import parity_cases as pc

CASES = [pc.Case(kind, data_type, mode)
         for kind in ("stock", "securityCreditAccount", "futures", "option")
         for data_type in (1, 3, 4)
         for mode in ((1, 3) if data_type == 1 else (1, 2, 3))]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_the_three_forms_trade_and_report_alike(case):
    runs = {form: pc.run(case, form) for form in pc.FORMS}
    log, outputs = runs["interpreted"]
    assert any(line.startswith("trade ") for line in log), log
    assert any(line.startswith("order ") and " rest " in line for line in log), log
    for form in ("python", "jit"):
        assert runs[form][0] == log, form
        for name, expected in outputs.items():
            pd.testing.assert_frame_equal(runs[form][1][name], expected, check_exact=False, rtol=1e-9,
                                          obj="%s %s" % (form, name))
