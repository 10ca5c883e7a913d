"""The tvx_agent program's entry: command line, console runs, the pid-file
guard, the service verbs against a service entry in a temporary store, the
dependency repair and the working directory."""
import os
import re
import select
import shutil
import signal
import subprocess
import time
import urllib.parse

import pytest

from conftest import free_port

SERVICE_KEY = "HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services"
USAGE = "usage: {} [ start | stop | query | version ]\n"


# ---- the store, written and read the way any tool may -----------------------

def write_values(store, key, values):
    """values: list of (name, type, data bytes); REG_DWORD data is the decimal text."""
    path = store / key
    path.mkdir(parents=True, exist_ok=True)
    lines = []
    for name, vtype, data in values:
        lines.append("name={}&type={}&data={}".format(
            urllib.parse.quote_plus(name, safe="!()*"), vtype,
            urllib.parse.quote_plus(data, safe="!()*")))
    (path / ".values").write_text("".join(line + "\n" for line in lines))


def read_values(store, key):
    values = {}
    path = store / key / ".values"
    if not path.exists():
        return values
    for line in path.read_text().splitlines():
        fields = {}
        for piece in line.split("&"):
            k, _, v = piece.partition("=")
            fields[urllib.parse.unquote_plus(k)] = urllib.parse.unquote_to_bytes(
                v.replace("+", " "))
        values[fields["name"].decode()] = (int(fields["type"]), fields.get("data", b""))
    return values


def install_agent_service(store, bindir, depends=b"WinMgmt\0\0"):
    write_values(store, SERVICE_KEY + "/tvx_agent", [
        ("ImagePath", 1, str(bindir / "tvx_agent").encode()),
        ("DependOnService", 7, depends),
    ])


# ---- running the program -----------------------------------------------------

CONFIG_KEY = "HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config"


@pytest.fixture
def started(store):
    """Processes a test starts; all of them are gone when it ends.  Agents
    started here listen on free ports, never on the well-known ones."""
    write_values(store, CONFIG_KEY, [("HTTP-Port", 4, str(free_port()).encode()),
                                     ("HTTPS-Port", 4, str(free_port()).encode())])
    procs = []
    yield procs
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def run(program, args, env, cwd=None, timeout=30):
    return subprocess.run([str(program)] + args, env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def start_console(program, env, started, cwd=None):
    p = subprocess.Popen([str(program)], env=env, cwd=cwd, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    started.append(p)
    return p


def read_until(proc, text, timeout=15):
    """Reads the process's standard output until `text` appears."""
    seen = b""
    end = time.time() + timeout
    fd = proc.stdout.fileno()
    while text.encode() not in seen:
        left = end - time.time()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError("no %r in output %r" % (text, seen))
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError("output ended without %r: %r" % (text, seen))
        seen += chunk
    return seen.decode()


def stop_console(proc):
    proc.send_signal(signal.SIGINT)
    rest = proc.stdout.read().decode()
    assert proc.wait(timeout=15) == 0
    return rest


def eventually(check, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return True
        time.sleep(0.02)
    return False


def dead_pid():
    p = subprocess.Popen(["/bin/true"])
    p.wait()
    return p.pid


# ---- command line ------------------------------------------------------------

def test_version_prints_exactly_two_lines(bindir, agent_env):
    r = run(bindir / "tvx_agent", ["version"], agent_env)
    assert r.returncode == 0
    assert re.fullmatch(
        r"Tarvex Host Agent version 2\.7 \(2\.7\.0\.2203\)\n"
        r"Agent Core Library version \S+ \(\d+\.\d+\.\d+\.\d+\)\n", r.stdout)
    for alias in ("--version", "-v"):
        assert run(bindir / "tvx_agent", [alias], agent_env).stdout == r.stdout


@pytest.mark.parametrize("args", [["bogus"], ["VERSION"], ["api"], ["option"], ["-a"],
                                  ["version", "extra"], ["query", "x"]])
def test_unknown_or_misused_verb_prints_usage(bindir, agent_env, args):
    program = bindir / "tvx_agent"
    r = run(program, args, agent_env)
    assert r.returncode == 2
    assert r.stderr == USAGE.format(program)
    assert r.stdout == ""


def test_info_shows_the_welcome_address(bindir, agent_env, store):
    r = run(bindir / "tvx_agent", ["info"], agent_env)
    assert r.returncode == 0
    assert "http://127.0.0.1:4092/welcome" in r.stdout
    write_values(store, "HKEY_LOCAL_MACHINE/Software/Tarvex/Agent/Config",
                 [("HTTP-Port", 4, b"4100")])
    r = run(bindir / "tvx_agent", ["-i"], agent_env)
    assert r.stdout == ("\n        You may now point your browser to\n\n"
                        "            http://127.0.0.1:4100/welcome\n\n"
                        "        to configure the agent software.\n\n")


# ---- console runs and the pid-file guard ---------------------------------------

def test_console_run_stops_cleanly_on_sigint(bindir, agent_env, started):
    p = start_console(bindir / "tvx_agent", agent_env, started)
    read_until(p, "Press Ctrl-C to terminate\n")
    pidfile = bindir / "tvx_agent.pid"
    assert pidfile.read_text() == "%d\n" % p.pid
    assert stop_console(p) == "Shutting down\n"
    assert not pidfile.exists()


def test_second_instance_is_refused(bindir, agent_env, started):
    first = start_console(bindir / "tvx_agent", agent_env, started)
    read_until(first, "Press Ctrl-C to terminate\n")
    second = run(bindir / "tvx_agent", [], agent_env)
    assert second.returncode == 1
    assert "Press Ctrl-C" not in second.stdout
    log = (bindir / "tvx_agent.log").read_text()
    assert "Cannot run more than once instance of tvx_agent." in log
    # The refused start leaves the running instance's pid file alone.
    assert (bindir / "tvx_agent.pid").read_text() == "%d\n" % first.pid
    stop_console(first)


@pytest.mark.parametrize("content", ["{dead}\n", "garbage\n", ""])
def test_stale_pid_file_does_not_block(bindir, agent_env, started, content):
    pidfile = bindir / "tvx_agent.pid"
    pidfile.write_text(content.format(dead=dead_pid()))
    p = start_console(bindir / "tvx_agent", agent_env, started)
    read_until(p, "Press Ctrl-C to terminate\n")
    assert pidfile.read_text() == "%d\n" % p.pid
    stop_console(p)


@pytest.mark.parametrize("name, pid_in_bindir", [("tvx_agent", True), ("agent_copy", False)])
def test_only_the_agent_program_moves_to_its_directory(bindir, agent_env, started, tmp_path,
                                                       name, pid_in_bindir):
    if name != "tvx_agent":
        shutil.copy2(bindir / "tvx_agent", bindir / name)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    p = start_console(bindir / name, agent_env, started, cwd=elsewhere)
    read_until(p, "Press Ctrl-C to terminate\n")
    assert (bindir / "tvx_agent.pid").exists() == pid_in_bindir
    assert (elsewhere / "tvx_agent.pid").exists() != pid_in_bindir
    stop_console(p)


# ---- service verbs ----------------------------------------------------------------

@pytest.fixture
def agent_service(bindir, store, agent_env, started):
    """The agent installed as a service in the temporary store; whatever it
    started is killed at the end."""
    install_agent_service(store, bindir)
    yield
    state = read_values(store, SERVICE_KEY + "/tvx_agent").get("ProcessId")
    if state and int(state[1]) > 0:
        try:
            os.kill(int(state[1]), signal.SIGKILL)
        except ProcessLookupError:
            pass


def test_service_verbs_walk_through_the_states(bindir, agent_env, store, agent_service):
    agent = bindir / "tvx_agent"
    steps = [
        (["query"], 0, "Not running\n"),
        (["start"], 0, ""),
        (["-q"], 0, "Running\n"),
        (["--start"], 1, "Already running\n"),
        (["stop"], 0, ""),
        (["--query"], 0, "Not running\n"),
        (["-k"], 1, "Not running\n"),
    ]
    for args, code, out in steps:
        r = run(agent, args, agent_env)
        assert (r.returncode, r.stdout) == (code, out), args
    values = read_values(store, SERVICE_KEY + "/tvx_agent")
    assert values["State"] == (4, b"1")
    assert values["ExitCode"] == (4, b"0")
    assert not (bindir / "tvx_agent.pid").exists()


def test_service_program_that_cannot_run_is_reported(bindir, agent_env, store, agent_service):
    write_values(store, SERVICE_KEY + "/tvx_agent", [
        ("ImagePath", 1, str(bindir / "missing_program").encode())])
    r = run(bindir / "tvx_agent", ["start"], agent_env)
    assert r.returncode == 1
    assert "Failed to start tvx_agent service" in (bindir / "tvx_agent.log").read_text()


def test_service_whose_start_fails_is_reported(bindir, agent_env, store, agent_service,
                                               started):
    # A console instance holds the pid file, so the service's own start fails.
    console = start_console(bindir / "tvx_agent", agent_env, started)
    read_until(console, "Press Ctrl-C to terminate\n")
    r = run(bindir / "tvx_agent", ["start"], agent_env)
    assert r.returncode == 1
    assert "Failed to start service (Error 1: " in (bindir / "tvx_agent.log").read_text()
    assert run(bindir / "tvx_agent", ["query"], agent_env).stdout == "Not running\n"
    stop_console(console)


def test_service_verbs_without_an_installed_service(bindir, agent_env):
    for verb in ("start", "stop", "query"):
        assert run(bindir / "tvx_agent", [verb], agent_env).returncode == 1
    assert "Unable to open tvx_agent service" in (bindir / "tvx_agent.log").read_text()


# ---- dependency repair --------------------------------------------------------------

@pytest.mark.parametrize("with_qlsvc, wanted", [(False, b"WinMgmt\0\0"),
                                                (True, b"WinMgmt\0QLSvc\0\0")])
def test_run_with_arguments_repairs_dependencies(bindir, agent_env, store, with_qlsvc,
                                                 wanted):
    install_agent_service(store, bindir, depends=b"Foo\0Bar\0\0")
    if with_qlsvc:
        write_values(store, SERVICE_KEY + "/QLSvc", [("ImagePath", 1, b"/opt/ql/QLSvc")])
    r = run(bindir / "tvx_agent", ["version"], agent_env)
    assert r.returncode == 0
    values = read_values(store, SERVICE_KEY + "/tvx_agent")
    assert values["DependOnService"] == (7, wanted)
    assert values["ImagePath"] == (1, str(bindir / "tvx_agent").encode())


def test_run_without_arguments_repairs_through_a_child(bindir, agent_env, store, started):
    install_agent_service(store, bindir, depends=b"\0")
    p = start_console(bindir / "tvx_agent", agent_env, started)
    read_until(p, "Press Ctrl-C to terminate\n")
    assert eventually(lambda: read_values(store, SERVICE_KEY + "/tvx_agent")
                      ["DependOnService"] == (7, b"WinMgmt\0\0"))
    stop_console(p)
    log = (bindir / "tvx_agent.log").read_text()
    assert "Updating service depdencies" in log


def test_matching_dependencies_are_left_alone(bindir, agent_env, store):
    install_agent_service(store, bindir)
    path = store / SERVICE_KEY / "tvx_agent" / ".values"
    before = path.stat().st_mtime_ns, path.read_bytes()
    time.sleep(0.01)
    assert run(bindir / "tvx_agent", ["version"], agent_env).returncode == 0
    assert (path.stat().st_mtime_ns, path.read_bytes()) == before
