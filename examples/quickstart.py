"""Start the engine runtime, show what the module loaded and the server
information, and stop the runtime again."""
import _tervanecpp as tv

print(tv.__doc__)
print(tv.__file__)

tv.tv_init([])
try:
    print("runtime started:", tv.tv_check())
    print("server info:", tv.get_server_info())
    print("server version:", tv.get_server_version())
    print("home directory:", tv.get_home_dir())
finally:
    tv.tv_uninit()
print("runtime started:", tv.tv_check())
