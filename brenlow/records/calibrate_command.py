"""`brenlow calibrate METER --buffer PH:MV:CELSIUS ... --user NAME`: an operator's calibration of
a meter's electrode, an audit record of kind "calibration" (brenlow.trail.audit), never edited: a
new calibration is in force from its time on. The slope and offset come from
brenlow.records.calibration, judged against the meter's calibration-* keys of the config file
(--config; their defaults without one). A buffer lot past its --expiry is recorded and flagged.
Like every command that appends to the trail, it leaves the database's copy (the view
`readings_calibrated`) to the logger's next write or `brenlow repair`. Exit status 1 for a
calibration that fails its limits (it is recorded all the same)."""
import datetime
import time

from brenlow.core.errors import UsageError
from brenlow.core.records import folded
from brenlow.records import acting, calibration
from brenlow.settings import lab_config
from brenlow.settings.log_options import check_value
from brenlow.trail import audit, checkpoints

CALIBRATED = "calibrated"  # `what` of a calibration record


def limits_of(config_path, meter):
    """The calibration limits of `meter`: its [[meter]] table's (or the config file's top-level)
    calibration-* keys, their defaults without a config file."""
    if config_path is None:
        return calibration.Limits()
    lab = lab_config.read_lab(config_path, {})
    settings = next((one for one in lab.meters if folded(one.name) == folded(meter)), lab.settings)
    return calibration.Limits(slope_min=settings.calibration_slope_min, slope_mv=tuple(settings.calibration_slope_mv),
                              offset_max=settings.calibration_offset_max)


def _text(value, option):
    if value is not None and not value.strip():
        raise UsageError(f"{option}: an empty text is not taken (leave the option out)")
    return value


def run_calibrate(folder, config_path, meter, buffer_texts, lot, expiry, serial, comment, name, password_file):
    check_value("meter", meter, "METER")
    buffers = [calibration.buffer_of(text) for text in buffer_texts or ()]
    now = time.time()
    is_expired = calibration.expired(expiry, datetime.datetime.fromtimestamp(now, datetime.UTC).date())
    result = calibration.calibrated(buffers, limits_of(config_path, meter))
    lot, serial, comment = _text(lot, "--lot"), _text(serial, "--serial"), _text(comment, "--comment")
    user = acting.signed_in(folder, name, password_file, needed="operator", act="a calibration")
    record, = audit.append(folder, [audit.Record(
        kind="calibration", who=user.name, meter=meter, what=CALIBRATED, time=now,
        new=calibration.record_text(result, lot, expiry, is_expired, serial), reason=comment or "")])
    checkpoints.after_command(folder)
    print(f"{meter}: slope {result.slope:.1f} % ({result.slope_mv:.2f} mV/pH at 25 °C), "
          f"offset {result.offset:+.1f} mV at pH 7: {result.result}")
    for fault in result.faults:
        print(f"  {fault}")
    if is_expired:
        print(f"  the buffers' expiry {expiry} has passed: the calibration is flagged")
    print(f"calibration {record.seq} of {meter} recorded in {audit.path_in(folder)}")
    return 1 if result.faults else 0
