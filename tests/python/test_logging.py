"""The core's log records reach Python's logging under the logger "qavo_code":
warnings and errors by default, debug and info once that logger takes them,
delivered by threads that hold the GIL and flushed at exit."""

import logging
import subprocess
import sys
import textwrap
import time

import pytest

import qavo_code
from agent_support import agent, provider  # noqa: F401  (fixtures)

LOGGER = logging.getLogger("qavo_code")


@pytest.fixture
def records():
    """The records the logger receives during a test, at every level it takes."""

    class Keep(logging.Handler):
        def __init__(self):
            super().__init__(logging.DEBUG)
            self.records = []

        def emit(self, record):
            self.records.append(record)

    keep = Keep()
    LOGGER.addHandler(keep)
    level = LOGGER.level
    try:
        yield keep.records
    finally:
        LOGGER.removeHandler(keep)
        LOGGER.setLevel(level)


def test_a_core_warning_reaches_the_logger(agent, tmp_path, records):
    session = agent.session(str(tmp_path))
    session.save()  # no store: the core warns that nothing was saved
    [record] = [r for r in records if "has no session store" in r.getMessage()]
    assert record.name == "qavo_code"
    assert record.levelno == logging.WARNING
    assert record.getMessage() == f"Session {session.session_id} has no session store — nothing saved"


def test_levels_follow_the_logger(agent, provider, tmp_path, records):
    session = agent.session(str(tmp_path))
    LOGGER.setLevel(logging.WARNING)
    session.send("quiet")
    assert not [r for r in records if r.levelno < logging.WARNING]
    LOGGER.setLevel(logging.INFO)
    session.send("loud")
    turns = [r for r in records if r.getMessage().startswith("Agent turn started ")]
    assert [(r.levelno, r.getMessage()) for r in turns] == [(logging.INFO, "Agent turn started turn=1 max_turns=50")]


def test_records_reach_the_logger_while_a_call_still_waits(agent, provider, tmp_path, records):
    # The turn's first record is logged before the request; the reply comes
    # 800 ms later. The waiting thread is woken to deliver it, not left to
    # the call's return or to its once-a-second look round (LogRecord.created
    # is when the record reached Python).
    session = agent.session(str(tmp_path))
    LOGGER.setLevel(logging.INFO)
    provider.script({"text": "late", "delay_ms": 800})
    session.send("wait")
    returned = time.time()
    [turn] = [r for r in records if r.getMessage().startswith("Agent turn started ")]
    assert returned - turn.created > 0.4


@pytest.mark.parametrize("level, python_level", [("DEBUG", logging.DEBUG), ("INFO", logging.INFO),
                                                 ("WARN", logging.WARNING), ("ERROR", logging.ERROR)])
def test_each_level_maps_to_its_python_level(records, level, python_level):
    LOGGER.setLevel(logging.DEBUG)
    qavo_code._binding_selfcheck(None)  # a blocking call reads the logger's level again
    qavo_code._selfcheck_log(level, f"at {level}")
    qavo_code._binding_selfcheck(None)  # and delivers on its way back
    assert [(r.levelno, r.getMessage()) for r in records] == [(python_level, f"at {level} n=0")]


def test_each_change_of_level_is_followed(records):
    # Each setting from the one before it: down by several levels, up, all off
    # (logging.disable), and back on from there.
    settings = [logging.DEBUG, logging.ERROR, logging.INFO, "off", logging.WARNING, "off", logging.DEBUG]
    levels = {"DEBUG": logging.DEBUG, "INFO": logging.INFO, "WARN": logging.WARNING, "ERROR": logging.ERROR}
    try:
        for setting in settings:
            records.clear()
            logging.disable(logging.CRITICAL if setting == "off" else logging.NOTSET)
            if setting != "off":
                LOGGER.setLevel(setting)
            qavo_code._binding_selfcheck(None)  # the level read again
            for name in levels:
                qavo_code._selfcheck_log(name, f"at {name}")
            qavo_code._binding_selfcheck(None)  # delivered
            taken = [] if setting == "off" else [n for n, python in levels.items() if python >= setting]
            assert [r.getMessage() for r in records] == [f"at {n} n=0" for n in taken], setting
    finally:
        logging.disable(logging.NOTSET)


def run_child(body):
    code = "import logging, sys, qavo_code\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stderr.splitlines()


def test_records_left_at_exit_are_flushed():
    # Written from an exit handler that runs before the module's own flush.
    lines = run_child("""
        logging.basicConfig(format="%(name)s %(levelname)s %(message)s")
        import atexit
        atexit.register(lambda: qavo_code._selfcheck_log("ERROR", "late"))
    """)
    assert lines == ["qavo_code ERROR late n=0"]


def test_an_overflow_is_counted_not_silent():
    lines = run_child("""
        logging.basicConfig(format="%(levelname)s %(message)s")
        qavo_code._selfcheck_log("WARN", "burst", 10005)
        qavo_code._binding_selfcheck(None)
    """)
    assert len(lines) == 10001
    assert lines[0] == "WARNING burst n=0" and lines[9999] == "WARNING burst n=9999"
    assert lines[-1] == ("WARNING 5 log records were dropped: more arrived between two deliveries "
                         "than the queue holds (10000)")
