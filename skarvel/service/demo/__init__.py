"""The demo source: synthetic schedules and prices over a network of real airports."""
