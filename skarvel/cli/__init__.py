"""The command line: the `skarvel` command and its subcommands, their
options, exit statuses and the wording of failures."""
