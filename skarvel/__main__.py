"""`python -m skarvel`: the same command as `skarvel`."""

from .cli.launch import main

if __name__ == "__main__":
    main()
