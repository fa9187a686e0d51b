"""Start the engine runtime, show what the module loaded and the server
information, take a value to the engine and back, call a built-in function,
and stop the runtime again."""
import datetime
import decimal

import _tervanecpp as tv

print(tv.__doc__)
print(tv.__file__)

tv.tv_init([])
try:
    print("runtime started:", tv.tv_check())
    print("server info:", tv.get_server_info())
    print("server version:", tv.get_server_version())
    print("home directory:", tv.get_home_dir())

    # Python values to engine scalars and back.
    for value, type_name in [(42, None), (1.25, "DOUBLE"), (decimal.Decimal("3.14"), "DECIMAL64(2)"),
                             (datetime.datetime(2024, 1, 2, 9, 30), "TIMESTAMP")]:
        scalar = tv.convert_scalar(value, type_name)
        print("round trip:", repr(value), "->", repr(scalar), "->", repr(scalar.to_python()))

    # A built-in engine function, called with Python arguments.
    total = tv._add(1, 2)
    print("_add(1, 2):", repr(total), "of type", total.type)
    print("Int(5) + 1.5:", repr(tv.Int(5) + 1.5))
finally:
    tv.tv_uninit()
print("runtime started:", tv.tv_check())
