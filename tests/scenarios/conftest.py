"""The scenario report: each scenario adds one row (hostile behaviour, what
must hold, whether it held, beats to agreement, what was seen); the table is
written as markdown to scenarios.md under pytest's base temporary directory
and printed in the terminal summary."""

import os

import pytest

_ROWS = []
_COLUMNS = ("scenario", "hostile behaviour", "must hold", "result", "beats to agreement", "seen")


class Row:
    def __init__(self, name, hostile, must):
        self.cells = {"scenario": name, "hostile behaviour": hostile, "must hold": must,
                      "result": "failed", "beats to agreement": "-", "seen": ""}
        self.notes = []

    def beats(self, value):
        self.cells["beats to agreement"] = value if isinstance(value, str) else f"{value:.1f}"

    def note(self, text):
        self.notes.append(text)

    def held(self):
        self.cells["result"] = "held"


@pytest.fixture
def report(request):
    """The row of the running scenario; it reads "held" only when the test
    body called row.held() after its checks."""

    def make(name, hostile, must):
        row = Row(name, hostile, must)
        _ROWS.append(row)
        return row

    yield make


def _table():
    lines = ["| " + " | ".join(_COLUMNS) + " |", "|" + "---|" * len(_COLUMNS)]
    for row in _ROWS:
        row.cells["seen"] = "; ".join(row.notes)
        lines.append("| " + " | ".join(str(row.cells[c]).replace("|", "/") for c in _COLUMNS)
                     + " |")
    return "\n".join(lines) + "\n"


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    if not _ROWS:
        return
    table = _table()
    path = config._tmp_path_factory.getbasetemp() / "scenarios.md"
    beat = os.environ.get("TAVRIN_SCENARIO_BEAT_MS", "50")
    path.write_text(f"# Byzantine scenarios (beat {beat} ms)\n\n" + table)
    terminalreporter.section("Byzantine scenarios")
    terminalreporter.write(table)
    terminalreporter.write_line(f"(beat {beat} ms; written to {path})")
