import qavo_code


def test_module_docstring():
    assert qavo_code.__doc__ == "QAVO Code - Native AI coding agent library for Python."
