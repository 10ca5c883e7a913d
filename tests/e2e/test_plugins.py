"""Plugins beside the real tvx_agent: a second-generation test plugin serves
its API to the roles its grant names, a library without entry points is
skipped, and a plugin whose start fails keeps the agent from starting."""
import os
import shutil
import subprocess

from agent_support import (ACL, HOST, REG_SZ, Agent, accounts, agent, outcome,  # noqa: F401
                           remove_plugins, stored_hash, write_values)

BUILD_DIR = os.environ.get("TVX_BUILD_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
PLUGIN_DIR = os.path.join(BUILD_DIR, "tests", "plugins")


def install(bindir, *plugins):
    remove_plugins(bindir)  # the test plugins alone
    for name in plugins:
        shutil.copy(os.path.join(PLUGIN_DIR, name + ".so"), str(bindir))


def test_plugin_api_follows_its_grant(agent, store):
    install(agent.bindir, "plugin_testhello", "plugin_testnoentry")
    # bob keeps only the unauthenticated role, which the grant does not reach.
    write_values(store, ACL, [("UserMap", REG_SZ,
                               "guest:Monitoring User,admin:Management User,"
                               "{}\\bob:Unauthenticated User".format(HOST))])
    agent.set_ports([("Testplug-Greeting", REG_SZ, "Hello there"),
                     ("Admin-Password", REG_SZ, stored_hash("adm1n"))])
    agent.start()

    status, reply = agent.call("guest", "marble", "<testplug-hello/>")
    assert status == 200 and outcome(reply) == "passed", reply
    assert "<greeting>Hello there</greeting><may-manage>false</may-manage>" in reply

    status, reply = agent.call("bob", "builder", "<testplug-hello/>")
    assert status == 200 and outcome(reply) == "13003", reply
    assert "User {}\\bob is not allowed to execute testplug-hello".format(HOST) in reply

    status, _ = agent.call("carol", "x", "<testplug-hello/>")
    assert status == 401

    # Only the plugin that was bound is listed, with its version and release.
    status, reply = agent.call("admin", "adm1n", "<admin-list-plugins/>")
    assert status == 200 and outcome(reply) == "passed", reply
    assert ("<plugins><admin-plugin-info><plugin-name>plugin_testhello</plugin-name>"
            "<plugin-version>1.2.3.4</plugin-version><plugin-release>1.2</plugin-release>"
            "</admin-plugin-info></plugins>") in reply, reply

    kiln = agent.get("/kiln").read().decode()
    assert "features: 256\n" in kiln and "feature-list: testplug" in kiln, kiln

    agent.stop()
    log = agent.log()
    assert "Loaded plugin_testhello" in log
    assert "Failed to get plugin entry point" in log
    assert "plugin_testnoentry exports neither plugin_main2 nor plugin_main" in log


def test_failed_plugin_start_stops_the_agent(bindir, store, agent_env):
    install(bindir, "plugin_teststartfail")
    agent = Agent(bindir, store, agent_env)
    agent.set_ports()
    proc = subprocess.run([str(bindir / "tvx_agent")], env=agent_env, cwd=str(bindir),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
    assert proc.returncode != 0, proc.stdout.decode()
    log = agent.log()
    assert "Plugin plugin_teststartfail failed to start" in log, log
    assert "Failed to create the agent" in log, log
