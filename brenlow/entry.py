"""The command's entry point. It imports the rest only inside its own handling, so that a
Ctrl-C while Python is still loading the command ends it like one at any other moment. (The
build tree's launcher starts Python with Ctrl-C blocked, not ignored: one pressed while Python
starts waits until here and ends the command then, without a traceback.)"""
import signal
import sys


def main():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        from brenlow import cli
        return cli.main()
    except KeyboardInterrupt:
        print("brenlow: interrupted", file=sys.stderr)
        return 130
