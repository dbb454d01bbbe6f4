"""A throw-away installation of perform_installation for the demo and the benchmarks.

Builds a sandbox under a temporary folder: an installation folder with config.json,
versions.json, volumes.json, the registry credentials and a running server folder; a
home folder with ~/.bashrc; recording stand-ins for docker, docker-compose, sudo and
crontab first on PATH (the real 7z, cp, rm ... stay reachable); the stand-alone
update-service stand-in on 127.0.0.1 serving a server package made here. The real
entry runs through tests/tools/sandbox_entry with an overrides file that points it at
all of this. Nothing outside the temporary folder is touched.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOMAIN = "updates.example.com"
STUBBED = ["docker", "docker-compose", "sudo", "crontab"]
TOOLS = ["sandbox_entry", "recording_stub", "update_service_standin"]

INSTALLED_VERSIONS = {
    "infrastructure_version": "1.0", "update_client_version": "2.0",
    "BET": "2024.11.1", "FET": "2024.11.1", "DVT": "2024.11.1-dev",
}
NEW_VERSIONS = {
    "infrastructure_version": "1.0", "update_client_version": "2.0",
    "BET": "2025.02.3", "FET": "2025.02.2", "DVT": "2025.02.3-dev", "update_type": "release",
}


def config_json(switches):
    def service(name, nodeport):
        return {"enabled": switches.get(name, False), "nodeport": nodeport, "ingress_port": 443}
    return {
        "general": {"business_name": "demo", "customer_number": 4711, "apikey": "demo-api-key",
                    "update_url": DOMAIN},
        "containers": {
            "traefik": {"enabled": switches.get("traefik", False), "log_level": "ERROR",
                        "delay_before_check": 60, "challenge": "dnsexec"},
            "backend": service("backend", 32500),
            "frontend": service("frontend", 32400),
            "develop": service("develop", 32100),
            "stagingbackend": service("stagingbackend", 32501),
            "shopapi": service("shopapi", 32502),
            "mssql": {"enabled": False, "port": 1433, "pid": "Express",
                      "sa_user": {"password": ""}, "default_user": {"username": "example", "password": ""}},
        },
        "database": {"host": "sql.demo.internal", "port": "1433", "user": "qvt", "password": "demo-db-pass"},
    }


ALL_ON = {k: True for k in ["traefik", "backend", "frontend", "develop", "stagingbackend", "shopapi"]}

VOLUMES = {
    "work": {"ENABLED": True, "MOUNT_TYPE": "external", "EXTERNAL_PATH": "/srv/qvt/work",
             "WINDOWS_PATH": "W:\\Work", "INTERNAL_PATH": "/app/work", "DIRECTORY_TYPE": "work"},
}

START_SCRIPT = "#!/bin/sh\nexec dotnet App.dll\n"


def build_tools(build_dir=None):
    """Returns the build folder holding the tools, building build/release if needed."""
    build_dir = build_dir or os.environ.get("QVT_BUILD_DIR") or os.path.join(ROOT, "build", "release")
    tools_dir = os.path.join(build_dir, "tests")
    if not all(os.access(os.path.join(tools_dir, t), os.X_OK) for t in TOOLS):
        print(f"== building {build_dir}", flush=True)
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", *TOOLS, "perform_installation"], check=True)
    return tools_dir


def make_package(path, extra_files=(), omit=()):
    """A server package: one folder per service with its start script, the proxy's DNS
    hook, and `extra_files` as (name, bytes or size-in-bytes) pairs."""
    entries = {
        "backend/in.sh": START_SCRIPT, "develop/in.sh": START_SCRIPT, "stagingbackend/in.sh": START_SCRIPT,
        "shopapi/in.sh": START_SCRIPT,
        "dns/update-dns.sh": "#!/bin/sh\ncurl -s \"$ENDPOINT/dns\" >/dev/null\n",
        "frontend/nginx.conf": "server { listen 80; root /usr/share/nginx/html; }\n",
        "letsencrypt/.keep": "",
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, content in entries.items():
            if name not in omit:
                z.writestr(name, content)
        for name, content in extra_files:
            if isinstance(content, int):
                with z.open(name, "w", force_zip64=content > (1 << 30)) as out:
                    left = content
                    while left:
                        chunk = os.urandom(min(left, 1 << 20))
                        out.write(chunk)
                        left -= len(chunk)
            else:
                z.writestr(name, content)
    return path


class SandboxInstall:
    def __init__(self, tools_dir, package, switches=ALL_ON, versions=NEW_VERSIONS, keep=False, prefix="qvt-demo-"):
        self.tools = tools_dir
        self.keep = keep
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.install = os.path.join(self.root, "install")
        self.home = os.path.join(self.root, "home")
        self.bin = os.path.join(self.root, "bin")
        self.stub = os.path.join(self.root, "stub")
        self.service = os.path.join(self.root, "service")
        for d in (self.install, self.home, self.bin, self.stub, self.service,
                  os.path.join(self.install, "linux_updates"), os.path.join(self.install, "server")):
            os.makedirs(d, exist_ok=True)
        for program in STUBBED:
            os.symlink(os.path.join(tools_dir, "recording_stub"), os.path.join(self.bin, program))
        self.write("config.json", json.dumps(config_json(switches), indent=4), 0o600)
        self.write("versions.json", json.dumps(INSTALLED_VERSIONS, indent=4), 0o644)
        self.write("volumes.json", json.dumps(VOLUMES, indent=4), 0o644)
        self.write("registry_credentials.json", json.dumps(
            {"AZURE_USER": "demo-puller", "AZURE_TOKEN": "demo-registry-token",
             "GITLAB_USER": "demo-db", "GITLAB_TOKEN": "demo-db-token"}), 0o600)
        self.write("server/compose.yaml", "# the stack that runs before the update\n", 0o600)
        with open(os.path.join(self.home, ".bashrc"), "w") as f:
            f.write("# ~/.bashrc of the sandbox\n")
        self.versions_file = os.path.join(self.root, "new_versions.json")
        with open(self.versions_file, "w") as f:
            json.dump(versions, f)
        self.package = package
        self.standin = None

    def write(self, relative, text, mode):
        path = os.path.join(self.install, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def start_service(self):
        self.standin = subprocess.Popen(
            [os.path.join(self.tools, "update_service_standin"), "--domain", DOMAIN, "--state-dir", self.service,
             "--package", self.package, "--versions", self.versions_file],
            stdout=subprocess.DEVNULL)
        ready = os.path.join(self.service, "ready")
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if self.standin.poll() is not None or time.time() > deadline:
                raise RuntimeError("the update-service stand-in did not start")
            time.sleep(0.02)
        with open(os.path.join(self.service, "port")) as f:
            self.port = int(f.read().strip())

    def overrides(self, **extra):
        o = {
            "DOCKER_PATH": self.install,
            "DOCKER_PATH_RELATIVE": "~/install",
            # Never the host's settings file (there is none in the sandbox).
            "SETTINGS_FILE": os.path.join(self.root, "perform_installation.conf"),
            "UPDATE_URL": DOMAIN,
            "ca_file": os.path.join(self.service, "ca.pem"),
            "connect_to": f"api.{DOMAIN}:443:127.0.0.1:{self.port}",
            "probe_wait_ms": 0,
        }
        o.update(extra)
        return o

    def environment(self):
        env = dict(os.environ)
        env["PATH"] = self.bin + ":" + env.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
        env["HOME"] = self.home
        env["QVT_STUB_DIR"] = self.stub
        return env

    def entry_command(self, mode="unconditional", **extra):
        path = os.path.join(self.root, "overrides.json")
        with open(path, "w") as f:
            json.dump(self.overrides(**extra), f, indent=2)
        os.chmod(path, 0o600)
        return [os.path.join(self.tools, "sandbox_entry"), path, mode]

    def run_entry(self, mode="unconditional", **extra):
        return subprocess.run(self.entry_command(mode, **extra), env=self.environment()).returncode

    def calls(self, *programs):
        out = []
        path = os.path.join(self.stub, "calls.jsonl")
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    call = json.loads(line)
                    if not programs or call["program"] in programs:
                        out.append(call)
        return out

    def read(self, relative):
        with open(os.path.join(self.install, relative), encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.standin and self.standin.poll() is None:
            self.standin.send_signal(signal.SIGTERM)
            try:
                self.standin.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.standin.kill()
                self.standin.wait()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
