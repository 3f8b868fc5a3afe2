import os


def pytest_report_header(config):
    return f"QUORVANE_MEX_DIR={os.environ.get('QUORVANE_MEX_DIR', '(not set)')}"
