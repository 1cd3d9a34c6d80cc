"""`python -m skarvel`: the same command as `skarvel`."""

from .cli import main

if __name__ == "__main__":
    main(prog_name="skarvel")
