"""The lab's record beside its readings: the audit trail, the users, signed checkpoints."""
