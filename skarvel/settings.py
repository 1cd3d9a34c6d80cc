"""Configuration of skarvel (placeholder until the companions land)."""

max_col_length = 80
request_timeout = 30.0
leg_details_header = ["Airports", "Times (UTC)", "Flight", "Airline", "Operating flight", "Operated by"]


def get_api_endpoints(endpoint=None):
    return "http://127.0.0.1:1/search"


def generate_payload(data=None, currency_code=None, fetch_rows=None, sort=None):
    return {}
