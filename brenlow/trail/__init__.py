"""The stored files of the record and their owners: the audit trail, the users, the records key, the checkpoints."""
