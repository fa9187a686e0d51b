"""Starting and stopping the engine runtime, and the module functions that
need it or reach engine-wide services."""
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _tervanecpp as tv

NOT_STARTED = r"^Please initialize Kalvero runtime first$"


@pytest.fixture(autouse=True)
def stopped_runtime():
    """Every test starts and ends with the runtime stopped."""
    tv.tv_uninit()
    yield
    tv.tv_uninit()


def run_on_thread(function):
    """Runs function on a new thread; returns its result or raises its error."""
    outcome = {}

    def body():
        try:
            outcome["result"] = function()
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            outcome["error"] = e

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


@pytest.mark.parametrize("function", [tv.get_home_dir, tv.get_working_dir, tv.get_exec_dir])
def test_directories_need_the_runtime(function):
    with pytest.raises(tv.InterfaceError, match=NOT_STARTED) as info:
        function()
    assert isinstance(info.value, tv.Error)
    assert not isinstance(info.value, tv.DatabaseError)


def test_builtins_need_the_runtime(run_python):
    # Each call and what it gives while the runtime runs.
    calls = [
        (lambda: int(tv._add(1, 2)), 3),
        (lambda: int(tv._add.__call__(1, 2)), 3),
        (lambda: tv._each(tv._add, [1], [2]).to_list(), [3]),
        (lambda: tv._convertExcelFormula("A1"), r"^Invalid Reference of Object\.$"),  # a name without a body
    ]
    for state in ("stopped", "started", "stopped again"):
        for call, result in calls:
            if state == "started" and not isinstance(result, str):
                assert call() == result
            else:
                with pytest.raises(tv.InterfaceError, match=result if state == "started" else NOT_STARTED):
                    call()
        tv.tv_init([]) if state == "stopped" else tv.tv_uninit()
    # A fresh process, where the built-ins were never bound, answers the same.
    done = run_python(
        """
        import _tervanecpp as tv
        for f in (tv._add, tv._tensor):
            try:
                f(1, 2)
            except tv.InterfaceError as e:
                print(e)
        tv.tv_init([])
        print(tv._add(1, 2))
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["Please initialize Kalvero runtime first"] * 2 + ["3"]


def test_lifecycle_start_twice_stop_restart():
    assert tv.tv_check() is False
    assert tv.tv_init([]) is None
    assert tv.tv_check() is True
    tv.tv_init([])  # already running: only binds the built-ins again
    assert tv.tv_check() is True
    assert str(tv._add) == "add"

    tv.tv_uninit()
    assert tv.tv_check() is False
    with pytest.raises(tv.InterfaceError, match=NOT_STARTED):
        tv.get_home_dir()
    tv.tv_uninit()  # stopping a stopped runtime is harmless
    assert tv.tv_check() is False

    tv.tv_init([])
    assert tv.tv_check() is True
    assert str(tv._size) == "size"


def test_failed_start_is_reported_and_retried(tmp_path):
    with pytest.raises(RuntimeError, match=r"-home needs a directory"):
        tv.tv_init(["-home"])
    assert tv.tv_check() is False
    with pytest.raises(tv.InterfaceError, match=NOT_STARTED):
        tv.get_home_dir()

    tv.tv_init(["-home", str(tmp_path)])
    assert tv.tv_check() is True
    assert tv.get_home_dir() == str(tmp_path)
    assert tv.get_working_dir() == os.getcwd()
    assert tv.get_exec_dir() == os.path.dirname(os.path.realpath(tv.__file__))


KNOWN_FLAGS = "; the start-up arguments are -home DIR (or --home DIR) and -workerNum N."

# Start-up refusals, each in a fresh process (the worker pool reads the
# environment once per process): the error of the refused start, then a good
# start in the same process.
REFUSED_STARTS = [
    ([], {}, ["--homedir", "{home}"], "Unknown start-up argument '--homedir'" + KNOWN_FLAGS),
    ([], {}, ["-home", "{home}", "-console", "0"], "Unknown start-up argument '-console'" + KNOWN_FLAGS),
    ([], {}, ["home", "{home}"], "Unknown start-up argument 'home'" + KNOWN_FLAGS),
    ([], {}, ["--home"], "The start-up argument --home needs a directory."),
    ([], {}, ["-workerNum", "many"],
     "The start-up argument -workerNum must be a whole number from 1 to 256, not 'many'."),
    (["-workerNum", "2"], {"TERVANE_WORKER_NUM": "lots"}, [],
     "The environment variable TERVANE_WORKER_NUM must be a whole number from 1 to 256, not 'lots'."),
    (["-workerNum", "2"], {"TERVANE_WORKER_NUM": "0"}, ["-workerNum", "3"],
     "The environment variable TERVANE_WORKER_NUM must be a whole number from 1 to 256, not '0'."),
]  # fmt: skip


@pytest.mark.parametrize("good_extra, env, args, error", REFUSED_STARTS)
def test_refused_start_names_the_culprit_and_leaves_tv_init_callable(tmp_path, good_extra, env, args, error):
    home = str(tmp_path)
    script = textwrap.dedent(
        """
        import json, os, sys
        import _tervanecpp as tv
        for name, value in json.loads(sys.argv[1]).items():
            os.environ[name] = value
        try:
            tv.tv_init(json.loads(sys.argv[2]))
        except RuntimeError as e:
            print(type(e).__name__, "|", e)
        print(tv.tv_check())
        os.environ.pop("TERVANE_WORKER_NUM", None)
        tv.tv_init(json.loads(sys.argv[3]))
        print(tv.tv_check(), tv.get_home_dir(), int(tv._add(1, 2)))
        """
    )
    bad = [a.replace("{home}", home) for a in args]
    good = ["--home", home] + good_extra
    done = subprocess.run([sys.executable, "-c", script, json.dumps(env), json.dumps(bad), json.dumps(good)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["RuntimeError | " + error, "False", "True " + home + " 3"]


@pytest.mark.parametrize("flag", ["-home", "--home"])
def test_home_flag_in_both_spellings(tmp_path, flag):
    tv.tv_init([flag, str(tmp_path)])
    assert tv.get_home_dir() == str(tmp_path)


def test_default_home_is_the_working_directory():
    tv.tv_init([])
    assert tv.get_home_dir() == os.getcwd()


def test_restart_on_the_same_thread_after_stop():
    tv.tv_init([])
    info = tv.get_server_info()
    tv.tv_uninit()
    # The thread's stack was cleared by the stop; its next use builds a new root.
    assert tv.get_server_info() == info
    tv.tv_init([])
    assert tv.tv_check() is True
    assert str(tv._abs) == "abs"
    tv.tv_uninit()
    tv.tv_init([])
    assert tv.get_server_info() == info


def test_restart_on_another_thread_after_stop():
    tv.tv_init([])
    tv.get_server_info()
    tv.tv_uninit()
    run_on_thread(lambda: tv.tv_init([]))
    assert tv.tv_check() is True
    assert str(tv._add) == "add"
    # Stopping on a thread that never used the module is harmless too.
    run_on_thread(tv.tv_uninit)
    assert tv.tv_check() is False
    tv.tv_init([])
    assert run_on_thread(tv.get_server_info) == tv.get_server_info()


def test_server_info_and_version():
    info = tv.get_server_info()
    assert isinstance(info, str) and info
    assert tv.get_server_version() == info.split(" ")[0]


@pytest.mark.parametrize("value", [0, True, False, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**63 - 1, -(2**63)])
def test_set_dynamic_config_takes_ints_up_to_64_bits(value):
    assert tv.set_dynamic_config("maxMemSize", value) is None


def test_set_dynamic_config_refuses_other_values():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        tv.set_dynamic_config("maxMemSize", 2**63)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        tv.set_dynamic_config("maxMemSize", -(2**63) - 1)
    with pytest.raises(TypeError):
        tv.set_dynamic_config(1, 2)
    # Other values go through the value converters.
    with pytest.raises(tv.DataError, match="unsupported python type"):
        tv.set_dynamic_config("maxMemSize", object())


@pytest.mark.parametrize("value", [1.5, "text", None, tv.Int(3)])
def test_set_dynamic_config_converts_other_values(value):
    assert tv.set_dynamic_config("someSetting", value) is None


def test_tv_info_texts():
    assert tv.tv_info("info", 7, "alias") is None
    assert tv.tv_info("", -1, "") is None
    with pytest.raises(TypeError):
        tv.tv_info("info", 2**63, "alias")  # the number is a signed 64-bit integer


def test_pyobjs_init_with_pyarrow():
    tv.pyobjs_init()
    tv.pyobjs_init()  # built once
    tv.tv_uninit()  # releases the cache
    tv.pyobjs_init()  # builds a new one


def test_pyobjs_init_without_pyarrow(run_python):
    done = run_python(
        """
        import sys
        sys.modules["pyarrow"] = None  # pyarrow cannot be imported or found
        import _tervanecpp as tv
        tv.pyobjs_init()
        tv.tv_uninit()
        tv.pyobjs_init()
        print(sys.modules["pyarrow"])
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["None"]


def test_pyobjs_init_needs_numpy(run_python):
    done = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        import _tervanecpp as tv
        try:
            tv.pyobjs_init()
        except ImportError as e:
            print("ImportError")
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ImportError"]


def test_exit_with_the_runtime_running_is_clean(run_python):
    # The exit hook finalizes the runtime; the static built-in wrappers and the
    # object cache outlive the interpreter without touching it.
    done = run_python(
        """
        import inspect, threading
        import _tervanecpp as tv
        tv.pyobjs_init()
        tv.tv_init([])
        tv._add.set_meta(inspect.signature(lambda a, b: None), None)
        t = threading.Thread(target=tv.get_server_info)
        t.start(); t.join()
        print(tv.tv_check())
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True"]
