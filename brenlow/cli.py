"""The `brenlow` command: parses the command line and runs one subcommand.

Every failure ends as one line on stderr and an exit status: 0 ok, 1 a store or run failure
(readings left unwritten), 2 a usage or config error, or a start whose pH node cannot give a value.
"""
import argparse
import os
import sys

from brenlow import version
from brenlow.errors import BrenlowError, UsageError
from brenlow.log_options import OPTIONS, LogSettings

DESCRIPTION = "An unattended pH logger: reads a pH meter over OPC UA into CSV and DuckDB."


class _Parser(argparse.ArgumentParser):
    """Reports usage errors as one line instead of exiting from inside argparse."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


def _argument_type(option):
    def convert(text):
        value = option.parse(text)
        if value is None:
            raise argparse.ArgumentTypeError(f"bad value {text!r}: {option.hint}")
        return value
    convert.__name__ = option.key
    return convert


CHECK_OPTIONS = ("endpoint", "ph-node", "temperature-node", "meter", "simulate")


def _add_log_options(parser, keys=None):
    """The options of `brenlow log` (only those of `keys`, if given)."""
    groups = {}
    for option in OPTIONS:
        if keys is not None and option.key not in keys:
            continue
        if option.key == "out":
            _add_out(parser)
            continue
        target = parser
        if option.exclusive:
            if option.exclusive not in groups:
                groups[option.exclusive] = parser.add_mutually_exclusive_group()
            target = groups[option.exclusive]
        default = option.default_text or option.default
        text = f"{option.help} (default {default})"
        if option.meters_upto is not None:
            target.add_argument("--" + option.key, dest=option.field, metavar=option.metavar, nargs="?", const=True,
                                type=_meter_count(option.meters_upto), help=text)
        elif option.metavar is None:
            target.add_argument("--" + option.key, dest=option.field, action="store_const", const=True, help=text)
        else:
            target.add_argument("--" + option.key, dest=option.field, metavar=option.metavar,
                                type=_argument_type(option), choices=option.choices, help=text)


def _meter_count(upto):
    def convert(text):
        try:
            count = int(text)
        except ValueError:
            count = 0
        if not 1 <= count <= upto:
            raise argparse.ArgumentTypeError(f"bad value {text!r}: a count of meters from 1 to {upto}")
        return count
    return convert


def _add_out(parser):
    parser.add_argument("--out", metavar="DIR", default=None,
                        help=f"folder with readings.csv and brenlow.duckdb (default {LogSettings.out})")


def _build_parser():
    parser = _Parser(prog="brenlow", description=DESCRIPTION)
    parser.add_argument("--version", action="version", version=f"brenlow {version.VERSION}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    log = commands.add_parser("log", help="log a pH meter until stopped (Ctrl-C) or for a set time",
                              description="Log a pH meter: one reading per period into readings.csv, "
                                          "brenlow.duckdb and, at the end, a plot.")
    log.add_argument("--config", metavar="FILE",
                     help="TOML file with any of the options below but --quiet, without the dashes (options win); "
                          "its [[meter]] tables name the meters of a lab")
    _add_log_options(log)
    log.add_argument("--quiet", action="store_true", help="print no line per reading")

    check = commands.add_parser("check", help="read every meter once and print what each gave",
                                description="Connect once to every meter of the config file (or the one of the "
                                            "options), read its pH and temperature nodes and print a table; exit "
                                            "status 0 only when every meter gives a usable pH.")
    check.add_argument("--config", metavar="FILE", help="TOML file as for brenlow log; its [[meter]] tables name "
                                                        "the meters")
    _add_log_options(check, CHECK_OPTIONS)

    show = commands.add_parser("show", help="list the runs and their meters, one run's readings, or any "
                                            "read-only query",
                               description="Print the runs in the database (one row per run and meter), the "
                                           "readings of RUN (of a lab's run: its meters; with --meter, that "
                                           "meter's readings), or the rows of a read-only SQL query.")
    show.add_argument("run", nargs="?", metavar="RUN", help="run id whose readings to print")
    show.add_argument("--meter", metavar="NAME", help="only this meter's runs, or its readings in RUN")
    show.add_argument("--sql", metavar="QUERY", help="any read-only query, e.g. \"SELECT * FROM runs\"")
    show.add_argument("--allow-files", action="store_true",
                      help="let --sql read and write other files (COPY ... TO, read_csv, ATTACH); the database "
                           "itself stays read-only")
    show.add_argument("--csv", action="store_true", help="print CSV instead of an aligned table")
    _add_out(show)

    plot = commands.add_parser("plot", help="write the plot of a run (default: the latest) and print its path",
                               description="Write the plot of RUN (default: the latest run): one panel per meter of "
                                           "a lab's run, with its alarm events shaded, and print its path.")
    plot.add_argument("run", nargs="?", metavar="RUN")
    plot.add_argument("--meter", metavar="NAME", help="only this meter of a lab's run (written to RUN-NAME.svg)")
    plot.add_argument("--utc", action="store_true", help="times in UTC (default: local time, its zone named)")
    plot.add_argument("--format", choices=("svg", "png"), default="svg",
                      help="svg (default), or png as well (needs rsvg-convert, Debian package librsvg2-bin)")
    _add_out(plot)

    export = commands.add_parser(
        "export", help="write the readings as Parquet files in DIR/meter=NAME/run=ID/ (hive partitions)",
        description="Write the readings (of every run, or only RUN) as Parquet files partitioned hive-style: "
                    "DIR/meter=NAME/run=ID/*.parquet, for DuckDB, Spark or Trino to read many labs as one table. "
                    "Without --new each run and meter written replaces what an earlier export wrote for it.")
    export.add_argument("--parquet", metavar="DIR", required=True, help="folder for the Parquet files")
    export.add_argument("run", nargs="?", metavar="RUN")
    export.add_argument("--meter", metavar="NAME", help="only this meter's readings")
    export.add_argument("--since", metavar="TIME", help="only readings at or after TIME (ISO 8601, e.g. "
                                                         "2026-12-14T08:00:00Z; without a zone: UTC)")
    export.add_argument("--new", action="store_true",
                        help="incremental: write only the readings not written to DIR before, in new files (DIR "
                             "keeps what was written in its .brenlow-export.json); for a cron job")
    _add_out(export)

    repair = commands.add_parser("repair", help="add to the database the readings only readings.csv holds "
                                                "(a damaged database is moved aside and made anew)")
    _add_out(repair)

    serve = commands.add_parser("serve", help="serve the lab's live page and its past runs to a web browser",
                                description="A read-only web page over --out DIR: the latest reading of every "
                                            "meter, a live chart per meter, and the past runs. Reads the "
                                            "loggers' CSV tail and events.csv, and the database read-only.")
    serve.add_argument("--host", default="127.0.0.1",
                       help="address to listen on (default 127.0.0.1: this machine only; 0.0.0.0: the network)")
    serve.add_argument("--port", default="8080", help="port to listen on (default 8080; 0: any free port)")
    _add_out(serve)

    commands.add_parser("meter", help="run the virtual pH meter (options: brenlow meter --help)", add_help=False)
    return parser


def _lab(args):
    from brenlow import lab_config, log_options
    option_values = {}
    for option in OPTIONS:
        value = getattr(args, option.field, None)
        if option.meters_upto is not None and value is not None:
            value = True  # --simulate N: the count is _simulated(args)'s
        if value is not None:
            option_values[option.key] = log_options.check_value(option.key, value, "--" + option.key)
    return lab_config.read_lab(args.config, option_values)


def _simulated(args):
    """N of `--simulate N` (None for plain --simulate or none); N > 1 names its own meters."""
    count = getattr(args, "simulate", None)
    if count is None or count is True:
        return None
    if count > 1 and args.meter is not None:
        raise UsageError(f"--simulate {count} names its meters sim-01 ... sim-{count:02d}: leave out --meter")
    for option in ("ph_node", "temperature_node"):
        if getattr(args, option, None) is not None:
            raise UsageError(f"--simulate {count} reads the simulated meters' own nodes: leave out "
                             f"--{option.replace('_', '-')}")
    return count


def _out_folder(args):
    return args.out if args.out is not None else LogSettings.out


def _run(argv):
    if argv[:1] == ["meter"]:
        from brenlow import simulator
        return simulator.run_meter_command(argv[1:])
    args = _build_parser().parse_args(argv)
    if args.command is None:
        _build_parser().print_help()
        return 2
    if args.command == "log":
        from brenlow import logger
        lab = _lab(args)
        count = _simulated(args)
        if count is not None:
            from brenlow import simulator
            if count == 1:
                return logger.run_log(simulator.one_simulated(lab, args.meter is not None), quiet=args.quiet)
            with simulator.virtual_meter(meters=count) as endpoint:
                simulated = simulator.simulated_lab(lab, endpoint, count)
                return logger.run_log(simulated.settings, quiet=args.quiet, meters=simulated.meters)
        if len(lab.meters) > 1:
            return logger.run_log(lab.settings, quiet=args.quiet, meters=lab.meters)
        return logger.run_log(lab.single(), quiet=args.quiet)
    if args.command == "check":
        from brenlow import check
        lab = _lab(args)
        count = _simulated(args)
        if count is not None and count > 1:
            from brenlow import simulator
            with simulator.virtual_meter(meters=count) as endpoint:
                return check.run_check(simulator.simulated_lab(lab, endpoint, count))
        return check.run_check(lab)
    if args.command == "show":
        from brenlow import show
        return show.run_show(_out_folder(args), args.run, args.sql, args.csv, args.allow_files, args.meter)
    if args.command == "plot":
        from brenlow import plot_command
        return plot_command.run_plot(_out_folder(args), args.run, args.utc, args.format, args.meter)
    if args.command == "repair":
        from brenlow import repair_command
        return repair_command.run_repair(_out_folder(args))
    if args.command == "serve":
        from brenlow.web import server
        return server.run_serve(_out_folder(args), args.host, server.parse_port(args.port))
    from brenlow import export
    return export.run_export(_out_folder(args), args.parquet, args.run, meter=args.meter, since=args.since,
                             incremental=args.new)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        status = _run(argv)
        sys.stdout.flush()  # a closed pipe shows here, not after the command's own handling
        return status
    except BrokenPipeError:
        # The reader went away (`brenlow show | head`): the command ends quietly, as others do.
        # Pointed at /dev/null, stdout cannot fail again when Python flushes it at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 0
    except BrenlowError as error:
        print(f"brenlow: {error}", file=sys.stderr)
        return error.status
    except KeyboardInterrupt:
        print("brenlow: interrupted", file=sys.stderr)
        return 130
    except Exception as error:  # noqa: BLE001  (a command never ends in a traceback)
        print(f"brenlow: unexpected {type(error).__name__}: {error}", file=sys.stderr)
        return 1
