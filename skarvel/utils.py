def debug_manager(enabled=None):
    pass


def initial_message():
    pass


def show_info():
    pass


def currency_validator(value=None):
    return value
