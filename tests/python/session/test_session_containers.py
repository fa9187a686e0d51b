"""Session paths that carry containers (lists, numpy arrays, dicts,
DataFrames) from Python into the engine."""
import pytest

import _tervanecpp as tv

needs_containers = pytest.mark.skip(reason="needs container conversion")


@needs_containers
def test_exec_vars_with_container_values():
    s = tv.Session()
    assert int(s.exec("size(v)", {"v": [1, 2, 3]})) == 3
    assert str(s.exec("v + 1", {"v": [1, 2]})) == "[2,3]"


@needs_containers
def test_variable_uploads_a_dataframe_and_a_query_runs_over_it():
    pd = pytest.importorskip("pandas")
    df = pd.DataFrame({"sym": ["a", "b", "a", "b"], "price": [1.0, 2.0, 3.0, 4.0]})
    s = tv.Session()
    assert s.variable({"t": df}) is True
    result = s.exec("select sym, mavg(price, 2) as m from t context by sym").to_pandas()
    assert list(result.columns) == ["sym", "m"]
    assert len(result) == 4


@needs_containers
def test_each_over_a_python_list_and_a_call_with_a_list():
    f = tv.FunctionDef(lambda x: int(x) * 2)
    assert str(tv._each(f, [1, 2, 3])) == "[2,4,6]"
    assert int(tv._global_call("size", [1, 2, 3])) == 3
