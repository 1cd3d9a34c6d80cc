"""Reference data: airports, currencies, metropolitan codes and time zones,
with their compact cached copies."""
