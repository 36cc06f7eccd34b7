"""The core's log records reach Python's logging under the logger "qavo_code":
warnings and errors by default, debug and info once that logger takes them,
delivered by threads that hold the GIL and flushed at exit. The module's
import leaves logging unimported until a record must reach it."""

import logging
import subprocess
import sys
import textwrap
import time

import pytest

import qavo_code
from agent_support import agent, provider, records  # noqa: F401  (fixtures)

LOGGER = logging.getLogger("qavo_code")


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


def run_child(body, first="import logging, sys, qavo_code"):
    code = first + "\n" + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stderr.splitlines()


@pytest.mark.parametrize("first, expected", [
    ("import logging, sys, qavo_code", "qavo_code ERROR late n=0"),
    # logging's own exit handler (shutdown) then runs before the module's flush.
    ("import sys, qavo_code, logging", "qavo_code ERROR late n=0"),
    # Imported by the flush itself: shown as an unconfigured logging shows it.
    ("import sys, qavo_code", "late n=0"),
], ids=["logging-first", "logging-after", "logging-never"])
def test_records_left_at_exit_are_flushed(first, expected):
    # Written from an exit handler that runs before the module's own flush.
    lines = run_child("""
        if "logging" in globals():  # a host that imports logging configures it
            logging.basicConfig(format="%(name)s %(levelname)s %(message)s")
        import atexit
        atexit.register(lambda: qavo_code._selfcheck_log("ERROR", "late"))
    """, first)
    assert lines == [expected]


def test_logging_is_imported_only_for_a_record_it_must_take():
    # Unconfigured, the logger takes warnings and errors: info and debug are
    # left out without logging, the first warning imports it, and the
    # records reach standard error through it (no "qavo-code:" prefix) in
    # their order.
    lines = run_child("""
        assert "logging" not in sys.modules
        qavo_code._selfcheck_log("DEBUG", "quiet")
        qavo_code._selfcheck_log("INFO", "quiet")
        qavo_code._binding_selfcheck(None)  # reads the level and delivers
        assert "logging" not in sys.modules, "imported for records no logger takes"
        qavo_code._selfcheck_log("WARN", "first", 2)
        qavo_code._selfcheck_log("ERROR", "then")
        qavo_code._binding_selfcheck(None)
        assert "logging" in sys.modules
    """, "import sys, qavo_code")
    assert lines == ["first n=0", "first n=1", "then n=0"]


def test_a_handler_installed_after_import_is_followed():
    lines = run_child("""
        import logging
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
        logger = logging.getLogger("qavo_code")
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        qavo_code._binding_selfcheck(None)  # the level read again
        qavo_code._selfcheck_log("DEBUG", "below")
        qavo_code._selfcheck_log("INFO", "info")
        qavo_code._selfcheck_log("WARN", "warn")
        qavo_code._binding_selfcheck(None)
    """, "import sys, qavo_code")
    assert lines == ["qavo_code INFO info n=0", "qavo_code WARNING warn n=0"]


def test_records_go_to_stderr_when_logging_cannot_be_imported():
    lines = run_child("""
        qavo_code._selfcheck_log("INFO", "dropped")
        qavo_code._selfcheck_log("WARN", "kept", 2)
        qavo_code._binding_selfcheck(None)
    """, "import sys; sys.modules['logging'] = None; import qavo_code")
    assert lines == ["qavo-code: WARN kept n=0", "qavo-code: WARN kept n=1"]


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
