import os

import _tervanecpp


def test_module_doc():
    assert _tervanecpp.__doc__ == "_tervanecpp: this is a C++ boosted Kalvero Python API"


def test_engine_library_loaded_from_module_directory():
    with open("/proc/self/maps") as f:
        paths = {line.split()[-1] for line in f if "libTervane.so" in line}
    assert paths, "libTervane.so is not loaded"
    module_dir = os.path.dirname(os.path.realpath(_tervanecpp.__file__))
    assert {os.path.dirname(os.path.realpath(p)) for p in paths} == {module_dir}
