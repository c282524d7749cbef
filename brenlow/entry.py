"""The command's entry point. It imports the rest only inside its own handling, so that a
Ctrl-C while Python is still loading the command ends it like one at any other moment. (The
build tree's launcher ignores Ctrl-C until here, which covers Python's own start as well.)"""
import signal
import sys


def main():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        from brenlow import cli
        return cli.main()
    except KeyboardInterrupt:
        print("brenlow: interrupted", file=sys.stderr)
        return 130
