"""A trip: its answers (places, dates, passengers, filters), checked and
asked for, and the stored answers of the previous search."""
