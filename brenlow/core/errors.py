"""The application's failures, each with the exit status it ends the command with."""

EXIT_OK = 0
EXIT_FAILURE = 1   # a store could not be written, readings left unflushed, a meter or file problem
EXIT_USAGE = 2     # bad option or config value, or a start whose pH node cannot give a value


class BrenlowError(Exception):
    """A failure reported as one line on stderr."""
    status = EXIT_FAILURE


class UsageError(BrenlowError):
    """Bad options, config or start conditions: nothing is written."""
    status = EXIT_USAGE
