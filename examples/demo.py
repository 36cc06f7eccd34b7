"""A first look at qavo_code: import the module and show what it is."""
import qavo_code

print(qavo_code.__doc__)
print("module loaded from", qavo_code.__file__)
