"""The lab's record as commands: the user acting, user administration, notes, the audit trail shown, and
verifying a data folder."""
