"""Import the native module and show what was loaded."""
import _tervanecpp

print(_tervanecpp.__doc__)
print(_tervanecpp.__file__)
