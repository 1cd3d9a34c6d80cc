# The compiled module src/towerdesk/towerdesk.cpp binds these names: its
# one function and the modules and companions its body looks up in the
# module at each call, which tests rebind.
import inspect as inspect
import json as json
import logging as logging
import os as os
import sys as sys
from typing import Optional

import click as click
import requests as requests
from tabulate import tabulate as tabulate

from .operations import respose_handler as respose_handler
from .operations import session_manager as session_manager
from .operations import write_file as write_file
from .settings import generate_payload as generate_payload
from .settings import get_api_endpoints as get_api_endpoints
from .settings import max_col_length as max_col_length
from .settings import request_timeout as request_timeout
from .tripscope import i_parser as i_parser
from .utils import currency_validator as currency_validator
from .utils import debug_manager as debug_manager
from .utils import initial_message as initial_message
from .utils import show_info as show_info

# Every parameter defaults to None, as the binary binds them.
def flight_control(
    currency_code: Optional[str] = None,
    number_of_rows: Optional[int] = None,
    do_sort: Optional[str] = None,
    show_details: Optional[bool] = None,
    search_param: Optional[bool] = None,
    save_search_results: Optional[bool] = None,
) -> None: ...
