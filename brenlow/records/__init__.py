"""The lab's record at work: commands and checks over the audit trail, the users and the
checkpoints (signatures of a run, its report, ...)."""
