"""The host-fact and diagnostic APIs against the real tvx_agent: outputs in
order, refused inputs, the grants of the built-in roles, and the two ways
the process can be ended through the API."""
import http.client
import re
import signal
import socket
import urllib.error

import pytest

from agent_support import accounts, agent, outcome  # noqa: F401

INFO_OUTPUTS = ["node-name", "domain-name", "os-type", "os-release", "os-build", "machine",
                "architecture", "extra-info", "uptime", "agent-release", "agent-version",
                "agent-features", "agent-feature-list", "agent-uptime", "system-id"]


def outputs(reply):
    """(name, text) of each output of the first results element, in order."""
    body = re.search(r"<results[^>]*>(.*?)</results>", reply, re.S)
    assert body, reply
    return re.findall(r"<([\w-]+)>([^<]*)</\1>", body.group(1))


def reason(reply):
    return re.search(r'reason="([^"]*)"', reply).group(1)


def cpu_usage(sample):
    return ("<system-get-cpu-usage><sample-milliseconds>{}</sample-milliseconds>"
            "</system-get-cpu-usage>".format(sample))


def test_host_facts_for_a_monitoring_user(agent):
    agent.set_ports()
    agent.start()

    status, reply = agent.call("guest", "marble", "<system-get-info/>")
    assert status == 200 and outcome(reply) == "passed", reply
    info = outputs(reply)
    assert [name for name, _ in info] == INFO_OUTPUTS
    facts = dict(info)
    assert facts["os-type"] == "Linux"
    assert facts["node-name"] == socket.gethostname().split(".")[0]
    assert re.fullmatch(r"\d+\.\d+", facts["os-release"])
    assert int(facts["uptime"]) > 0
    assert facts["agent-release"] == "2.7"
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", facts["agent-version"])
    assert 0 <= int(facts["agent-uptime"]) < 600 * 10**6
    assert facts["system-id"]

    status, reply = agent.call("guest", "marble", "<system-get-version/><system-get-api-version/>")
    assert "<version>Tarvex Host Agent 2.7</version>" in reply
    assert "<major-version>1</major-version><minor-version>3</minor-version>" in reply

    status, reply = agent.call("guest", "marble", cpu_usage(100))
    assert outcome(reply) == "passed", reply
    assert 0 <= int(dict(outputs(reply))["cpu-busy-percent"]) <= 100

    status, reply = agent.call("guest", "marble", "<interface-list/>")
    assert outcome(reply) == "passed", reply
    assert re.search(r"<interface-info><name>lo</name><physical-address>[0-9A-F:]*"
                     r"</physical-address><ipv4-address><address>127\.0\.0\.1</address>"
                     r"<mask-bits>8</mask-bits></ipv4-address></interface-info>", reply), reply

    refused = [
        (cpu_usage(0), "13115", "Invalid sample-milliseconds"),
        (cpu_usage(-1), "13115", "Invalid sample-milliseconds"),
        ("<xxx-echo/>", "13115", "No string to echo"),
    ]
    for request, errno, text in refused:
        status, reply = agent.call("guest", "marble", request)
        assert status == 200 and outcome(reply) == errno, (request, reply)
        assert reason(reply) == text

    # Ending the agent is for Super Users only.
    for api in ("xxx-crash", "xxx-quit"):
        status, reply = agent.call("guest", "marble", "<{}/>".format(api))
        assert outcome(reply) == "13003", reply
    assert agent.proc.poll() is None
    agent.stop()


@pytest.mark.parametrize("hosts, domain", [
    ("127.0.0.1 box.example.org box\n", "example.org"),
    # A resolver that gives "localhost" for our name says nothing of our domain.
    ("127.0.0.1 localhost box\n", ""),
])
def test_names_come_from_the_resolver(agent, tmp_path, hosts, domain):
    (tmp_path / "hosts").write_text(hosts)
    agent.env["NSS_WRAPPER_HOSTNAME"] = "box"
    agent.env["NSS_WRAPPER_HOSTS"] = str(tmp_path / "hosts")
    agent.set_ports()
    agent.start()
    status, reply = agent.call("guest", "marble", "<system-get-info/>")
    facts = dict(outputs(reply))
    assert (facts["node-name"], facts["domain-name"]) == ("box", domain), reply
    with agent.get("/kiln") as page:
        fqdn = "box." + domain if domain else "box"
        assert "system-name: {}\n".format(fqdn) in page.read().decode()
    agent.stop()


def test_crash_ends_the_agent_by_a_signal(agent):
    agent.set_ports()
    agent.start()
    with pytest.raises((urllib.error.URLError, http.client.HTTPException, ConnectionError)):
        agent.call("alice", "Wonder1", "<xxx-crash/>")
    assert agent.proc.wait(timeout=20) == -signal.SIGKILL
    assert "crash requested through the API" in agent.log()
    # No clean stop ran: the pid file is still there.
    assert (agent.bindir / "tvx_agent.pid").exists()


def test_quit_in_service_mode_stops_through_the_service_runner(agent):
    agent.env["TARVEX_SERVICE"] = "1"
    agent.set_ports()
    agent.start()
    status, reply = agent.call("alice", "Wonder1", "<xxx-quit/>")
    assert status == 200 and outcome(reply) == "passed", reply
    assert agent.proc.wait(timeout=20) == 0
    assert "Stopping agent" in agent.log()
