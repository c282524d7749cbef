"""`brenlow sign RUN --meaning reviewed|approved --user NAME [--password-file FILE]`: a
supervisor's or an admin's electronic signature of a recorded run (brenlow.records.signatures),
the password asked for at every signature, whatever was typed before."""
from brenlow.core.records import counted, iso_utc
from brenlow.records import acting, signatures


def run_sign(folder, run_id, meaning, name, password_file=None):
    signatures.check_signable(folder, run_id)  # before the password is asked for
    user = acting.signed_in(folder, name, password_file, needed=signatures.SIGNER_ROLE, act="signing")
    signed = signatures.parsed(signatures.sign(folder, run_id, meaning, user))
    counts = signed.counts
    print(f"run {run_id} signed: {signed.meaning} by {signed.name} ({user.name}) at {iso_utc(signed.record.time)}, "
          f"audit record {signed.record.seq}")
    print(f"  SHA-256 {signed.sha256} of {counted(counts.readings, 'reading')}, "
          f"{counted(counts.events, 'event row')} and {counted(counts.audit, 'audit record')}")
    return 0
