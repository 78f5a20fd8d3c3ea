"""The test host as the benchmarks start it and speak to it: its page commands over loopback HTTP,
one connection a command, as the listener answers one command per connection."""
import http.client
import json
import subprocess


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
