"""The `brenlow` command: parses the command line and runs one subcommand. Each subcommand is
declared once, in COMMANDS; the parser and the dispatch are both made from it.

Every failure ends as one line on stderr and an exit status: 0 ok, 1 a store or run failure
(readings left unwritten), 2 a usage or config error, or a start whose pH node cannot give a value.
"""
import argparse
import contextlib
import dataclasses
import functools
import importlib
import os
import sys

from brenlow.core import version
from brenlow.core.errors import BrenlowError, UsageError
from brenlow.settings.log_options import OPTIONS, LogSettings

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


CHECK_OPTIONS = ("endpoint", "ph-node", "temperature-node", "meter", "simulate", "security-mode", "security-policy",
                 "certificate", "private-key", "pki", "trust", "trust-any-server", "user", "password-file")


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
                        help=f"folder with the readings' CSV files and brenlow.duckdb (default {LogSettings.out})")


def _lab(args):
    from brenlow.settings import lab_config, log_options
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


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = 0.0
    if not 0.1 <= value <= 3600:
        raise argparse.ArgumentTypeError(f"bad value {text!r}: seconds from 0.1 to 3600")
    return value


def _config(help, required=False):
    """--config FILE, the TOML file of brenlow log, as a command reads it (`help`)."""
    return _argument("--config", metavar="FILE", required=required, help=help)


def _add_folder(parser):
    """--out, or the folder a config file of brenlow log names, for the commands that read it."""
    _add_out(parser)
    _config("TOML file of brenlow log: its out folder is read (--out wins)")(parser)


def _out_folder(args):
    if args.out is not None:
        return args.out
    if args.config is not None:
        from brenlow.settings import config
        values, _, _ = config.read_config_file(args.config)
        return values.get("out", LogSettings.out)
    return LogSettings.out


def _argument(*names, **settings):
    """An option of a command in COMMANDS: one add_argument call on the command's parser."""
    return lambda parser: parser.add_argument(*names, **settings)


class _RefusedPassword(argparse.Action):
    """--password TEXT (and --new-password): refused, so that neither is taken as an abbreviation
    of --password-file, which would show the password in the error about its file."""

    def __call__(self, parser, namespace, values, option_string=None):
        raise UsageError(f"{option_string}: a password is never given on the command line (other users of the "
                         f"machine see it): give {option_string}-file FILE, or leave it out to be asked")


def _login_options(act, needed="operator", required=True):
    """--user NAME and --password-file FILE of a command done as a brenlow user (`act`, e.g. "who
    adds the note"; signed in by brenlow.records.acting.signed_in)."""
    role = {"viewer": "", "admin": " (an admin)"}.get(needed, f" ({needed} or above)")

    def add(parser):
        parser.add_argument("--password", "--new-password", action=_RefusedPassword, help=argparse.SUPPRESS)
        parser.add_argument("--user", metavar="NAME", required=required,
                            help=f"the brenlow user {act}{role}; the password is asked for without echo unless "
                                 f"--password-file is given")
        parser.add_argument("--password-file", metavar="FILE",
                            help="read that user's password from the first line of FILE (mode 0600) instead of "
                                 "asking; never give a password on the command line")
    return add


@contextlib.contextmanager
def _lab_to_read(args):
    """The lab of log's and check's options; simulated meters are served while it is read."""
    from brenlow.meter import simulator
    lab = _lab(args)
    count = _simulated(args)
    with simulator.lab_to_read(lab, count, named=args.meter is not None) as lab:
        yield lab


def _log(logger, args):
    with _lab_to_read(args) as lab:
        return logger.run_log(lab, quiet=args.quiet)


def _check(check, args):
    with _lab_to_read(args) as lab:
        return check.run_check(lab)


def _alarm_test(alarm_test, args):
    return alarm_test.run_alarm_test(_lab(args))


def _watch(watch, args):
    return watch.run_watch(_lab(args), args.every)


AUDIT_FILTERS = ("who", "kind", "since", "until")


def _show(show, args):
    if args.audit:
        if args.run is not None or args.sql is not None or args.allow_files:
            raise UsageError("--audit shows the audit trail: leave out RUN, --sql and --allow-files")
        from brenlow.records import audit_show
        return audit_show.run_audit_show(_out_folder(args), args.meter, args.who, args.kind, args.since, args.until,
                                         args.csv)
    for name in AUDIT_FILTERS:
        if getattr(args, name) is not None:
            raise UsageError(f"--{name} picks records of the audit trail: give --audit too")
    from brenlow.records import signatures
    return show.run_show(_out_folder(args), args.run, args.sql, args.csv, args.allow_files, args.meter, signatures)


def _note(note_command, args):
    return note_command.run_note(_out_folder(args), args.meter, args.text, args.at, args.since, args.until, args.user,
                                 args.password_file)


def _calibrate(calibrate_command, args):
    return calibrate_command.run_calibrate(_out_folder(args), args.config, args.meter, args.buffer, args.lot,
                                           args.expiry, args.serial, args.comment, args.user, args.password_file)


def _electrode(electrode_command, args):
    return electrode_command.run_electrode(_out_folder(args), args.meter)


def _user(user_command, args):
    folder = _out_folder(args)
    if args.action == "add":
        return user_command.run_add(folder, args.name, args.role, args.full_name, args.user, args.password_file,
                                    args.new_password_file)
    if args.action == "passwd":
        return user_command.run_passwd(folder, args.name, args.user, args.password_file, args.new_password_file)
    if args.action == "disable":
        return user_command.run_disable(folder, args.name, args.user, args.password_file)
    return user_command.run_list(folder, args.csv)


_NEW_PASSWORD_FILE = _argument("--new-password-file", metavar="FILE",
                               help="read the new password from the first line of FILE (mode 0600), a file other "
                                    "than --password-file's, instead of asking for it twice")


def _user_actions(parser):
    """The actions of `brenlow user`, a parser each under it."""
    actions = parser.add_subparsers(dest="action", metavar="ACTION", required=True)
    for name, summary, options in (
            ("add", "add a user (the folder's first: an admin, added without a login; later ones: by an admin)",
             (_argument("name", metavar="NAME", help="the new user's name: letters, digits, '.', '_' and '-'"),
              _argument("--role", required=True, metavar="ROLE",
                        help="viewer (reads), operator (notes, calibrations), supervisor (signatures) or admin "
                             "(users); each may do what the roles before it may"),
              _argument("--full-name", metavar="TEXT", default="", help="the user's full name (default: NAME)"),
              _login_options("who adds the user", "admin", required=False), _NEW_PASSWORD_FILE)),
            ("passwd", "change a user's password (by that user, or an admin)",
             (_argument("name", metavar="NAME", help="the user whose password to change"),
              _login_options("who changes it (default: NAME, with their current password; another user must "
                             "be an admin)", "viewer", required=False), _NEW_PASSWORD_FILE)),
            ("disable", "disable a user for good (by an admin); the name is never used again",
             (_argument("name", metavar="NAME"), _login_options("who disables the user", "admin"))),
            ("list", "list the users: name, full name, role, enabled or disabled, created",
             (_argument("--csv", action="store_true", help="print CSV instead of an aligned table"),))):
        action = actions.add_parser(name, help=summary, description=summary[0].upper() + summary[1:] + ".")
        for option in options:
            option(action)
        _add_folder(action)


def _note_time(parser):
    """--at TIME, or --from TIME --to TIME: what a note is about."""
    times = parser.add_mutually_exclusive_group()
    times.add_argument("--at", metavar="TIME", help="the moment the note is about (ISO 8601, e.g. "
                                                    "2026-12-14T08:00:00Z; without a zone: UTC)")
    times.add_argument("--from", dest="since", metavar="TIME", help="the start of the span the note is about "
                                                                    "(with --to)")
    parser.add_argument("--to", dest="until", metavar="TIME", help="the end of that span")


def _plot(plot_command, args):
    return plot_command.run_plot(_out_folder(args), args.run, args.utc, args.format, args.meter)


def _report(report, args):
    return report.run_report(_out_folder(args), args.run, args.meter, args.out_file)


def _sign(sign_command, args):
    return sign_command.run_sign(_out_folder(args), args.run, args.meaning, args.user, args.password_file)


def _export(export, args):
    return export.run_export(_out_folder(args), args.parquet, args.run, meter=args.meter, since=args.since,
                             incremental=args.new)


def _repair(repair_command, args):
    folder = _out_folder(args)
    who = ""
    if args.user is not None:
        from brenlow.records import acting
        who = acting.signed_in(folder, args.user, args.password_file, needed="operator", act="repairing").name
    return repair_command.run_repair(folder, who)


def _verify(verify, args):
    return verify.run_verify(_out_folder(args), args.key, args.witness)


def _serve(server, args):
    return server.run_serve(_out_folder(args), args.host, server.parse_port(args.port), args.require_login,
                            server.tls_files(args.tls_cert, args.tls_key))


def _meter(simulator, arguments):
    return simulator.run_meter_command(arguments)


@dataclasses.dataclass(frozen=True)
class Command:
    """A subcommand: its parser's texts and options, the module it runs and how."""
    name: str
    module: str                  # imported only when the command runs: `brenlow --help` imports none of them
    run: object                  # (module, parsed arguments, or the raw ones) -> exit status
    summary: str                 # its line in `brenlow --help`
    description: str | None = None
    options: tuple = ()          # each adds its arguments to the command's parser, in this order
    raw_arguments: bool = False  # `run` gets the arguments as given, --help among them, unparsed


COMMANDS = (
    Command("log", "brenlow.run.logger", _log,
            summary="log a pH meter until stopped (Ctrl-C) or for a set time",
            description="Log a pH meter: one reading per period into the CSV file of its UTC day "
                        "(readings-YYYYMMDD.csv), brenlow.duckdb and, at the end, a plot.",
            options=(_config(help="TOML file with any of the options below but --quiet, without the dashes "
                                  "(options win); its [[meter]] tables name the meters of a lab"),
                     _add_log_options,
                     _argument("--quiet", action="store_true", help="print no line per reading"))),
    Command("check", "brenlow.meter.check", _check,
            summary="read every meter once and print what each gave",
            description="Connect once to every meter of the config file (or the one of the options), read its pH "
                        "and temperature nodes and print a table; exit status 0 only when every meter gives a "
                        "usable pH.",
            options=(_config(help="TOML file as for brenlow log; its [[meter]] tables name the meters"),
                     functools.partial(_add_log_options, keys=CHECK_OPTIONS))),
    Command("alarm-test", "brenlow.alarms.alarm_test", _alarm_test,
            summary="run each meter's on-alarm program once with a test event",
            description="Run the on-alarm program of every meter of the config file once, with a test event "
                        "(BRENLOW_EVENT_KIND, _LEVEL and _STATE are \"test\"), and say how each ended; exit status "
                        "0 only when every program ran and ended well.",
            options=(_config(required=True,
                             help="TOML file as for brenlow log; its meters' on-alarm programs are run"),)),
    Command("watch", "brenlow.run.watch", _watch,
            summary="run the on-alarm programs when the lab's logger stops or hangs",
            description="Look every few seconds at the logger of --out DIR (or the config file's folder); when it "
                        "has stopped or hangs (its heartbeat unchanged), run each meter's on-alarm program once with "
                        "a logger event (BRENLOW_EVENT_KIND=logger), and again (closed) once a logger runs again.",
            options=(_config(required=True,
                             help="TOML file as for brenlow log: its out folder (--out wins) and its meters' "
                                  "on-alarm programs"),
                     _add_out,
                     _argument("--every", metavar="S", type=_seconds, default=5.0,
                               help="seconds between looks (default 5)"))),
    Command("show", "brenlow.present.show", _show,
            summary="list the runs and their meters, one run's readings, or any read-only query",
            description="Print the runs in the database (one row per run and meter), the readings of RUN (of a "
                        "lab's run: its meters; with --meter, that meter's readings), or the rows of a read-only "
                        "SQL query.",
            options=(_argument("run", nargs="?", metavar="RUN", help="run id whose readings to print"),
                     _argument("--meter", metavar="NAME", help="only this meter's runs, or its readings in RUN"),
                     _argument("--sql", metavar="QUERY", help="any read-only query, e.g. \"SELECT * FROM runs\""),
                     _argument("--allow-files", action="store_true",
                               help="let --sql read and write other files (COPY ... TO, read_csv, ATTACH); the "
                                    "database itself stays read-only"),
                     _argument("--csv", action="store_true", help="print CSV instead of an aligned table"),
                     _argument("--audit", action="store_true",
                               help="the audit trail (audit.csv) instead: of --meter NAME only, if given, and of "
                                    "the filters below"),
                     _argument("--who", metavar="NAME", help="with --audit: only the records of this user "
                                                             "(os:LOGIN: of the OS user, without a brenlow login)"),
                     _argument("--kind", metavar="KIND", help="with --audit: only the records of this kind (note, "
                                                              "user, login, start, stop, ...)"),
                     _argument("--since", metavar="TIME", help="with --audit: only the records at or after TIME "
                                                               "(ISO 8601; without a zone: UTC)"),
                     _argument("--until", metavar="TIME", help="with --audit: only the records at or before TIME"),
                     _add_folder)),
    Command("note", "brenlow.records.note_command", _note,
            summary="record an operator's note on a meter in the audit trail",
            description="Append a note on METER to the folder's audit trail (audit.csv), as the brenlow user "
                        "--user (an operator or above): about a moment (--at), a span (--from, --to) or, without "
                        "either, the time it is written.",
            options=(_argument("meter", metavar="METER", help="the meter the note is on"),
                     _argument("text", metavar="TEXT", help="the note"),
                     _note_time, _login_options("who writes the note"), _add_folder)),
    Command("calibrate", "brenlow.records.calibrate_command", _calibrate,
            summary="record a calibration of a meter's electrode in the audit trail",
            description="Compute the slope (% of the Nernst slope at the buffers' mean temperature, and as mV/pH at "
                        "25 °C) and the offset (mV at pH 7) of two or more buffers, judge them against the meter's "
                        "calibration-* keys of --config (else their defaults) and append the calibration to the "
                        "folder's audit trail, as the brenlow user --user (an operator or above). Exit status 1 for "
                        "a calibration that fails (recorded all the same).",
            options=(_argument("meter", metavar="METER", help="the meter calibrated"),
                     _argument("--buffer", metavar="PH:MV:CELSIUS", action="append",
                               help="a buffer's pH, the electrode's mV in it and its temperature, e.g. 7.00:-2.1:25.0; "
                                    "twice or more"),
                     _argument("--lot", metavar="TEXT", help="the buffers' lot"),
                     _argument("--expiry", metavar="YYYY-MM-DD", help="the buffers' expiry date: a calibration "
                                                                      "after it is flagged"),
                     _argument("--serial", metavar="TEXT", help="the electrode's serial number"),
                     _argument("--comment", metavar="TEXT", help="a comment, the record's reason"),
                     _login_options("who calibrates"), _add_folder)),
    Command("electrode", "brenlow.records.electrode_command", _electrode,
            summary="list every calibration of a meter's electrode, a history per serial",
            options=(_argument("meter", metavar="METER", help="the meter"), _add_folder)),
    Command("user", "brenlow.records.user_command", _user,
            summary="add, list, disable the brenlow users of a data folder, or change a password",
            description="The brenlow users of the data folder (users.json, readable by its owner only): each change "
                        "is recorded in the audit trail.",
            options=(_user_actions,)),
    Command("plot", "brenlow.present.plot_command", _plot,
            summary="write the plot of a run (default: the latest) and print its path",
            description="Write the plot of RUN (default: the latest run): one panel per meter of a lab's run, with "
                        "its alarm events shaded, and print its path.",
            options=(_argument("run", nargs="?", metavar="RUN"),
                     _argument("--meter", metavar="NAME",
                               help="only this meter of a lab's run (written to RUN-NAME.svg)"),
                     _argument("--utc", action="store_true",
                               help="times in UTC (default: local time, its zone named)"),
                     _argument("--format", choices=("svg", "png"), default="svg",
                               help="svg (default), or png as well (needs rsvg-convert, Debian package "
                                    "librsvg2-bin)"),
                     _add_folder)),
    Command("report", "brenlow.records.report", _report,
            summary="write a run's report as one HTML file (prints on A4) and print its path",
            description="Write the report of RUN as one self-contained HTML file: per meter its summary, plot, "
                        "alarm events, notes and gaps; the run's audit records, its signatures and whether each "
                        "holds, the last checkpoint and the records key's fingerprint. Times in UTC.",
            options=(_argument("run", metavar="RUN"),
                     _argument("--meter", metavar="NAME", help="only this meter of a lab's run"),
                     _argument("--out-file", metavar="FILE",
                               help="where to write it (default RUN.html, or RUN-NAME.html with --meter, in the "
                                    "data folder)"),
                     _add_folder)),
    Command("sign", "brenlow.records.sign_command", _sign,
            summary="sign a recorded run electronically as reviewed or approved (a supervisor or an admin)",
            description="Sign RUN as a brenlow user: an audit record of kind signature with your printed name, the "
                        "time, the meaning and the SHA-256 of the run's readings, alarm event rows and audit "
                        "records. The password is asked for at every signature.",
            options=(_argument("run", metavar="RUN"),
                     _argument("--meaning", required=True, choices=("reviewed", "approved"),
                               help="what the signature means: reviewed or approved"),
                     _login_options("who signs", needed="supervisor"),
                     _add_folder)),
    Command("export", "brenlow.present.export", _export,
            summary="write the readings as Parquet files in DIR/meter=NAME/run=ID/ (hive partitions)",
            description="Write the readings (of every run, or only RUN) as Parquet files partitioned hive-style: "
                        "DIR/meter=NAME/run=ID/*.parquet, for DuckDB, Spark or Trino to read many labs as one "
                        "table. Without --new each run and meter written replaces what an earlier export wrote "
                        "for it.",
            options=(_argument("--parquet", metavar="DIR", required=True, help="folder for the Parquet files"),
                     _argument("run", nargs="?", metavar="RUN"),
                     _argument("--meter", metavar="NAME", help="only this meter's readings"),
                     _argument("--since", metavar="TIME",
                               help="only readings at or after TIME (ISO 8601, e.g. 2026-12-14T08:00:00Z; "
                                    "without a zone: UTC)"),
                     _argument("--new", action="store_true",
                               help="incremental: write only the readings not written to DIR before, in new "
                                    "files (DIR keeps what was written in its .brenlow-export.json); for a cron "
                                    "job"),
                     _add_folder)),
    Command("repair", "brenlow.storage.repair_command", _repair,
            summary="add to the database the readings only the CSV files hold (a damaged database is moved aside "
                    "and made anew)",
            options=(_login_options("who repairs (default: the OS user)",
                                    required=False), _add_folder)),
    Command("verify", "brenlow.records.verify", _verify,
            summary="check that the folder's files are as its signed checkpoints say and the database holds "
                    "their readings",
            description="Check every checkpoint of checkpoints.log (its Ed25519 signature and chain), every file "
                        "against each checkpoint's SHA-256 of it, the bytes written after the last checkpoint, and "
                        "that brenlow.duckdb holds exactly the readings of the CSV files; name the first file, byte, "
                        "line and record that differ. Exit status 0 only when everything holds.",
            options=(_argument("--key", metavar="FILE",
                               help="the public key (PEM) to trust, a copy kept outside the folder (default: the "
                                    "folder's records-public.pem, which whoever can write the folder can replace)"),
                     _argument("--witness", metavar="FILE",
                               help="a copy of checkpoint lines kept elsewhere (what an on-checkpoint program "
                                    "copied): each must be in checkpoints.log as it is"),
                     _add_folder)),
    Command("serve", "brenlow.web.server", _serve,
            summary="serve the lab's live page and its past runs to a web browser",
            description="A web page over --out DIR: the latest reading of every meter, a live chart per meter, and "
                        "the past runs. Reads the loggers' CSV tail and events.csv, and the database read-only; "
                        "the folder's users (brenlow user) log in to add notes (operators) and sign runs "
                        "(supervisors), appended to its audit trail.",
            options=(_argument("--host", default="127.0.0.1",
                               help="address to listen on (default 127.0.0.1: this machine only; 0.0.0.0: the "
                                    "network)"),
                     _argument("--port", default="8080", help="port to listen on (default 8080; 0: any free port)"),
                     _argument("--require-login", action="store_true",
                               help="every page and answer needs a login (viewer or higher); without it, reading "
                                    "needs none"),
                     _argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate (PEM, with its "
                                                                  "chain); with --tls-key"),
                     _argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM, unencrypted)"),
                     _add_folder)),
    Command("meter", "brenlow.meter.simulator", _meter,
            summary="run the virtual pH meter (options: brenlow meter --help)", raw_arguments=True),
)
BY_NAME = {command.name: command for command in COMMANDS}


def _build_parser():
    parser = _Parser(prog="brenlow", description=DESCRIPTION)
    parser.add_argument("--version", action="version", version=f"brenlow {version.VERSION}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    for command in COMMANDS:
        subparser = subparsers.add_parser(command.name, help=command.summary, description=command.description,
                                          add_help=not command.raw_arguments)
        for option in command.options:
            option(subparser)
    return parser


def _run(argv):
    command = BY_NAME.get(argv[0]) if argv else None
    if command is not None and command.raw_arguments:
        arguments = argv[1:]
    else:
        parser = _build_parser()
        arguments = parser.parse_args(argv)
        if arguments.command is None:
            parser.print_help()
            return 2
        command = BY_NAME[arguments.command]
    return command.run(importlib.import_module(command.module), arguments)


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
