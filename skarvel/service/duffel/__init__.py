"""The Duffel source: real airline offers from Duffel's flight-offers API."""
