"""The project's version, owned by pyproject.toml: an installed brenlow reads it from its
package metadata, a source checkout from pyproject.toml itself."""
import importlib.metadata
import os
import tomllib


def _version():
    pyproject = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                             "pyproject.toml")
    try:
        with open(pyproject, "rb") as file:
            return tomllib.load(file)["project"]["version"]
    except (OSError, tomllib.TOMLDecodeError, KeyError):
        pass
    try:
        return importlib.metadata.version("brenlow")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


VERSION = _version()
