"""The test host as the benchmarks start it and speak to it: its page commands over loopback HTTP,
one connection a command, as the listener answers one command per connection."""
import http.client
import json
import os
import subprocess
import tempfile


def smoke():
    """BENCH_SMOKE=1: the bench at a tiny size, its figures worth nothing (bench/lib/stats.sh)."""
    return os.environ.get("BENCH_SMOKE", "0") != "0"


def prepare(build, prefix, **engine_env):
    """Builds the test host and the C++ fake engine (unless BENCH_NO_BUILD=1 says they are built);
    makes a scratch folder holding a one-line model. Answers (host binary, engine binary, scratch
    folder, model path, the host's environment with its home in the scratch folder and the fake
    engine's settings engine_env)."""
    if os.environ.get("BENCH_NO_BUILD", "0") == "0":
        subprocess.run(["cmake", "--build", build, "--target", "vaxo-test-host", "vaxo_fake_engine", "-j4"],
                       check=True, stdout=subprocess.DEVNULL)
    host_bin = os.path.join(build, "bin/vaxo-test-host")
    engine = os.path.join(build, "tests/fake_engine/vaxo_fake_engine")
    work = tempfile.mkdtemp(prefix=prefix)
    source = os.path.join(work, "model.obj")
    with open(source, "w") as f:
        f.write("o 1\n")
    env = dict(os.environ, HOME=os.path.join(work, "home"), XDG_DATA_HOME=os.path.join(work, "data"),
               TMPDIR=work, VAXO_CLI_BIN=engine, **engine_env)
    return host_bin, engine, work, source, env


def usable_processors():
    """The processors this run may use (a `taskset` limit counts), not the machine's."""
    spans = []
    for cpu in sorted(os.sched_getaffinity(0)):
        if spans and spans[-1][1] == cpu - 1:
            spans[-1][1] = cpu
        else:
            spans.append([cpu, cpu])
    mask = ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)
    return f"{len(os.sched_getaffinity(0))} usable processors (affinity {mask})"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class TestHost:
    def __init__(self, host_bin, env):
        self.proc = subprocess.Popen([host_bin], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 3:
            raise SystemExit("test host did not start")
        self.port = int(line[1].rsplit(":", 1)[1])
        self.token = line[2]

    def call(self, command, args, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("POST", "/__invoke/" + command, json.dumps(args),
                         {"X-Test-Token": self.token, "Content-Type": "application/json"})
            response = conn.getresponse()
            body = response.read().decode()
            if response.status != 200:
                raise RuntimeError(body)
            return json.loads(body)
        finally:
            conn.close()

    def stop(self, signal_number=None):
        if signal_number is None:
            self.proc.terminate()
        else:
            self.proc.send_signal(signal_number)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
