"""The command's entry point. It imports the rest only inside its own handling, so that a
Ctrl-C while Python is still loading the command ends it like one at any other moment."""
import sys


def main():
    try:
        from brenlow import cli
        return cli.main()
    except KeyboardInterrupt:
        print("brenlow: interrupted", file=sys.stderr)
        return 130
