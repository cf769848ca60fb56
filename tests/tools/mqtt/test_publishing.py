"""What dnm run publishes and takes on a real broker: retained states a late subscriber sees, a
pulled cable, inputs rate-limited, writes, a broker that goes away and comes back, and the last will
of a scanner killed."""
import os
import shutil
import socket
import subprocess
import types
from datetime import datetime, timezone

import pytest

from conftest import DNM, publish, wait_until

# MAC ID 3 echoes its outputs; 4 falls silent 8 s after the network is made and speaks again 6 s
# later; 5 counts its poll responses, so that its inputs change at every poll (10 ms).
NETWORK = """segment bus
port 0/1 segment=bus
slave segment=bus mac=3 produced=2 consumed=2 inputs=echo
slave segment=bus mac=4 produced=2 consumed=0 silent_from=8000 back_at=14000
slave segment=bus mac=5 produced=2 consumed=0 inputs=counter
"""
SCAN_LIST = """scanner poll_period=10
port 0/0 mac=0 baud=500
  device 3
    poll in=2 out=2
  device 4
    poll in=2 out=0
  device 5
    poll in=2 out=0
"""
# The longest a state may take from the scanner telling it to a subscriber.
STATE_DELAY_S = 2


def utc(stamp):
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def connected(scanner, macs):
    for mac in macs:
        scanner.wait_said(f"mac {mac}: connected")


@pytest.mark.parametrize("mqtt311", [False, True], ids=["mqtt5", "mqtt311-only"])
def test_states_inputs_and_writes(mqtt, mqtt311):
    """The same against a broker that refuses MQTT 5, but for a write published retained while
    subscribed: a 3.1.1 broker hands it on without its flag, and it is applied."""
    on = mqtt.stand_in() if mqtt311 else mqtt.broker
    prefix = f"dnm/{socket.gethostname()}/0-0"
    device = prefix + "/port/0-0/device/"
    heard = mqtt.subscribe(prefix + "/#")
    # A retained write would be applied again at every reconnection: refused when it comes so.
    publish(mqtt.broker, device + "3/outputs/set", '{"hex":"0102"}', retain=True)
    scanner = mqtt(NETWORK, SCAN_LIST, "--mqtt-write", on=on)
    assert "retained" in heard.wait("a retained write refused", device + "3/errors")[2]["error"]
    if mqtt311:
        assert scanner.said().count("MQTT 3.1.1") == 1 and on.levels[:2] == [5, 4], \
            (scanner.said(), on.levels)
    publish(mqtt.broker, device + "3/outputs/set", "", retain=True)  # the broker forgets it
    connected(scanner, [3, 4, 5])

    late = mqtt.subscribe(prefix + "/#", retained_only=True)
    try:
        wait_until("the retained states", lambda: len(late.on("state")) >= 5)
    except AssertionError as missing:
        raise AssertionError(f"{missing}: {late.on('state')}\n{scanner.said()}") from None
    states = {topic: payload for _, topic, payload in late.on("state")}
    assert states[prefix + "/state"]["state"] == "running", states
    assert states[prefix + "/port/0-0/state"]["event"] == "online", states
    for mac in (3, 4, 5):
        assert states[f"{device}{mac}/state"]["event"] == "connected", states
    assert not late.on("inputs") and not late.on("counters"), "inputs and counters are not retained"

    came, _, lost = heard.wait("MAC ID 4 lost", device + "4/state", lambda p: p["event"] == "lost")
    assert lost["cause"] == 5 and "lost after 2 missed answers" in lost["text"], lost
    assert came - utc(lost["time"]) < STATE_DELAY_S, lost
    heard.wait("MAC ID 4 back", device + "4/state", lambda p: p["event"] == "connected",
               since=len(heard.messages))

    # Written with the first request: the echo comes back once, then nothing more changes.
    publish(mqtt.broker, device + "3/outputs/set", '{"hex":"BEef"}')
    heard.wait("the echo of the outputs written", device + "3/inputs", lambda p: p["hex"] == "beef")
    refusals = [
        ('{"hex":"be"}', '"hex" has 2 digits'),
        ('{"hex":"bexx"}', "no hex digit"),
        ('{"bytes":[1,2,3]}', "a list of 2 whole numbers"),
        ('{"bytes":[256,1]}', "a list of 2 whole numbers"),
        ('{"bytes":[-1,1]}', "a list of 2 whole numbers"),
        ('{"bytes":[1.5,1]}', "is not a list"),
        ('{"bytes":[01,2]}', "a list of 2 whole numbers"),
        ('{"bytes":[1,2]', "more than one member"),
        ('{"bytes":[1,2],"hex":"0102"}', "more than one member"),
        ('{"value":"0102"}', '"value" is neither'),
        ('not json', "not a JSON object"),
        ("", "not a JSON object"),
    ]
    for payload, why in refusals:
        since = len(heard.messages)
        publish(mqtt.broker, device + "3/outputs/set", payload)
        error = heard.wait(f"the refusal of {payload!r}", device + "3/errors", since=since)[2]
        assert why in error["error"] and error["topic"] == device + "3/outputs/set", (payload, error)
    # The broker hands a retained message to those subscribed already without its flag, unless
    # asked to keep it, which only MQTT 5 can ask.
    since = len(heard.messages)
    publish(mqtt.broker, device + "3/outputs/set", '{"hex":"0a0b"}', retain=True)
    if mqtt311:
        heard.wait("a retained write applied", device + "3/inputs", lambda p: p["hex"] == "0a0b")
    else:
        assert "retained" in heard.wait("a retained write refused while connected",
                                        device + "3/errors", since=since)[2]["error"]
    publish(mqtt.broker, device + "3/outputs/set", "", retain=True)
    publish(mqtt.broker, device + "9/outputs/set", '{"hex":"0102"}')
    assert "no device" in heard.wait("a write to no device", prefix + "/errors")[2]["error"]
    echoes = [p["hex"] for _, _, p in heard.on(device + "3/inputs")]
    assert echoes == ["0000", "beef"] + (["0a0b"] if mqtt311 else []), echoes
    # Nothing twice: the write retained before the start refused once; under MQTT 5 also the
    # three retained messages published on outputs/set while subscribed.
    retained = [p for _, _, p in heard.on(device + "3/errors") if "retained" in p["error"]]
    assert len(retained) == (1 if mqtt311 else 4), retained
    for topic in (prefix + "/port/0-0/state", device + "3/state", device + "5/state"):
        assert len(heard.on(topic)) == 1, heard.on(topic)

    # Changing every 10 ms, at most once a device per 100 ms with the newest bytes. A time stamp
    # is taken as its message is made, a few ms into a pass over the devices at the most.
    times = [utc(p["time"]) for _, _, p in heard.on(device + "5/inputs")]
    gaps = [later - earlier for earlier, later in zip(times, times[1:])]
    assert len(times) > 20 and min(gaps) >= 0.095, gaps
    values = [p["bytes"][0] for _, _, p in heard.on(device + "5/inputs")]
    assert all(a != b for a, b in zip(values, values[1:])), values
    heard.wait("the counters", device + "5/counters", lambda p: "poll_no_response" in p["counters"])

    # Stopped, it leaves no port online and no device connected behind it.
    scanner.stop()
    late = mqtt.subscribe(prefix + "/#", retained_only=True)
    for topic in (prefix + "/port/0-0/state", device + "3/state"):
        state = late.wait(f"{topic} once stopped", topic)[2]
        assert state["event"] == "offline" and state["text"].endswith("dnm run stopped"), state


def test_writes_off_a_broker_restarted_and_the_last_will(mqtt):
    prefix = "plant/line-2"
    device = prefix + "/port/0-0/device/"
    scanner = mqtt(NETWORK.replace(" back_at=14000", ""), SCAN_LIST, "--mqtt-prefix", prefix)
    connected(scanner, [3, 4])
    heard = mqtt.subscribe(prefix + "/#")
    publish(mqtt.broker, device + "3/outputs/set", '{"hex":"beef"}')
    assert "without --mqtt-write" in heard.wait("a write refused", device + "3/errors")[2]["error"]

    mqtt.broker.stop()
    scanner.wait_said(f"MQTT: lost 127.0.0.1:{mqtt.broker.port}")
    scanner.wait_said("mac 4: explicit lost")  # the scan goes on without the broker
    mqtt.broker.start()
    scanner.wait_said(f"MQTT: connected to 127.0.0.1:{mqtt.broker.port}", times=2)
    late = mqtt.subscribe(prefix + "/#", retained_only=True)
    # Lost, or by now failing to be set up again: the newest state told while the broker was away.
    lost = late.wait("the loss told while the broker was away", device + "4/state")[2]
    assert lost["event"] in ("lost", "setup_failed") and lost["cause"] != 0, lost
    state = late.wait("the scanner's state", prefix + "/state")[2]
    assert state["state"] == "running" and state["not_published"] > 0, state
    echoes = [p["hex"] for _, _, p in heard.on(device + "3/inputs")]
    assert "beef" not in echoes, echoes

    watcher = mqtt.subscribe(prefix + "/state")
    scanner.process.kill()
    scanner.process.wait()
    assert watcher.wait("the last will", prefix + "/state",
                        lambda p: p["state"] == "dead")[2]["pid"] == scanner.process.pid


def test_a_broker_that_never_answers(mqtt):
    with socket.create_server(("127.0.0.1", 0)) as silent:
        on = types.SimpleNamespace(url=f"mqtt://127.0.0.1:{silent.getsockname()[1]}")
        scanner = mqtt(NETWORK, SCAN_LIST, on=on)
        scanner.wait_said("no CONNACK within 10 s; trying again")
        connected(scanner, [3])  # the scan goes on
        assert "Unknown error" not in scanner.said(), scanner.said()


def test_a_broker_that_speaks_no_version(mqtt):
    """MQTT 3.1.1 refused too is told with its reason, and tried again without going back to 5."""
    none = mqtt.stand_in(levels=())
    scanner = mqtt(NETWORK, SCAN_LIST, on=none)
    scanner.wait_said("refused the connection: Connection Refused: unacceptable protocol version")
    wait_until("a second try with MQTT 3.1.1", lambda: len(none.levels) >= 3)
    assert none.levels[:3] == [5, 4, 4], none.levels
    connected(scanner, [3])  # the scan goes on


def test_a_malformed_packet_from_the_broker(mqtt):
    """libmosquitto's thread ends on it rather than reconnecting: the scanner starts it again, and
    a late subscriber sees the states."""
    broken = mqtt.stand_in(levels=(5,), malformed_first=True)
    scanner = mqtt(NETWORK, SCAN_LIST, on=broken)
    scanner.wait_said(f"MQTT: connected to 127.0.0.1:{broken.port}")
    assert broken.levels[:2] == [5, 5] and "protocol error" in scanner.said().lower(), \
        (broken.levels, scanner.said())
    connected(scanner, [3])
    prefix = f"dnm/{socket.gethostname()}/0-0"
    late = mqtt.subscribe(prefix + "/#", retained_only=True)
    assert late.wait("the scanner's state", prefix + "/state")[2]["state"] == "running"


def test_mqtts_with_a_login(mqtt, tmp_path):
    """The broker's certificate checked against the CA file given, or the system's authorities;
    the password read from its file."""
    if shutil.which("openssl") is None or shutil.which("mosquitto_passwd") is None:
        pytest.skip("no openssl or mosquitto_passwd to make the certificates and the login")
    tls = tmp_path / "tls"
    tls.mkdir()

    def run(*command):
        subprocess.run(command, cwd=tls, check=True, capture_output=True)

    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
        "ca.pem", "-days", "2", "-subj", "/CN=dnm test authority")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "broker.key", "-out",
        "broker.csr", "-subj", "/CN=localhost")
    (tls / "names.cnf").write_text("subjectAltName=DNS:localhost\n")
    run("openssl", "x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "broker.pem", "-days", "2", "-extfile", "names.cnf")
    run("mosquitto_passwd", "-b", "-c", "passwd", "line2", "secret")
    (tls / "right").write_text("secret\n")
    (tls / "wrong").write_text("guess\n")
    broker = mqtt.another_broker(
        f"cafile {tls}/ca.pem\ncertfile {tls}/broker.pem\nkeyfile {tls}/broker.key\n"
        f"allow_anonymous false\npassword_file {tls}/passwd\n")
    login = ["--mqtt-user", "line2", "--mqtt-password-file"]
    trusted = mqtt(NETWORK, SCAN_LIST, "--mqtt-cafile", str(tls / "ca.pem"), *login,
                   str(tls / "right"), on=broker)
    refused = mqtt(NETWORK, SCAN_LIST, "--mqtt-cafile", str(tls / "ca.pem"), *login,
                   str(tls / "wrong"), on=broker)
    unknown = mqtt(NETWORK, SCAN_LIST, *login, str(tls / "right"), on=broker)
    trusted.wait_said(f"MQTT: connected to localhost:{broker.port}")
    refused.wait_said("refused the connection: Not authorized")
    unknown.wait_said("certificate verify failed")


@pytest.mark.parametrize("options, status, why", [
    (["--mqtt", "http://broker"], 2, "another scheme"),
    (["--mqtt", "mqtt://broker:0"], 2, "broker port 0 is out of range"),
    (["--mqtt", "mqtt://broker:1883/topic"], 2, "is not a decimal number"),
    (["--mqtt", "mqtt://broker:0x10"], 2, "is not a decimal number"),
    (["--mqtt", "mqtt://broker: 1"], 2, "is not a decimal number"),
    (["--mqtt", "mqtt://line2:secret@broker"], 2, "log in with --mqtt-user"),
    (["--mqtt", "mqtt://"], 2, "no host"),
    (["--mqtt", "mqtt://[::1"], 2, "no ']'"),
    (["--mqtt", "mqtt://b", "--mqtt-prefix", "plant/#"], 2, "wildcard"),
    (["--mqtt", "mqtt://b", "--mqtt-prefix", "plant//line"], 2, "empty level"),
    (["--mqtt", "mqtt://b", "--mqtt-prefix", "$SYS/plant"], 2, "starts with '$'"),
    (["--mqtt", "mqtt://b", "--mqtt-min-interval", "9"], 2, "out of range"),
    (["--mqtt", "mqtt://b", "--mqtt-cafile", "ca.pem"], 2, "mqtts:// only"),
    (["--mqtt", "mqtts://b", "--mqtt-cert", "c.pem"], 2, "go together"),
    (["--mqtt", "mqtts://b", "--mqtt-cert", "c.pem", "--mqtt-key", "k.pem"], 2, "needs --mqtt-cafile"),
    (["--mqtt", "mqtt://b", "--mqtt-password-file", "p"], 2, "needs --mqtt-user"),
    # Files judged before libmosquitto or a read could wait on them for ever.
    (["--mqtt", "mqtt://b", "--mqtt-user", "u", "--mqtt-password-file", "FIFO"], 1, "not a regular"),
    (["--mqtt", "mqtt://b", "--mqtt-user", "u", "--mqtt-password-file", "/dev/zero"], 1,
     "not a regular"),
    (["--mqtt", "mqtts://b", "--mqtt-cafile", "FIFO"], 1, "--mqtt-cafile FIFO: is not a regular"),
    (["--mqtt", "mqtts://b", "--mqtt-cafile", "missing.pem"], 1, "No such file"),
])
def test_options_refused(tmp_path, options, status, why):
    (tmp_path / "list.txt").write_text(SCAN_LIST)
    os.mkfifo(tmp_path / "FIFO")
    done = subprocess.run([DNM, "run", str(tmp_path / "list.txt"), *options], capture_output=True,
                          text=True, timeout=60, cwd=tmp_path)
    assert done.returncode == status and why in done.stderr, done.stderr
