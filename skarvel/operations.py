def respose_handler(response=None):
    return response.json()


def write_file(data_stream=None, file_name=None):
    pass


def session_manager(use_prev_search=None):
    return {"round_trip": True}
