"""The lab's record as commands: the user acting, user administration, notes, the audit trail shown,
electronic signatures of a run and its report, and verifying a data folder."""
