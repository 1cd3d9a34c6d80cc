"""What every layer shares: configuration, errors, files written whole,
redaction of secrets, small text helpers."""
