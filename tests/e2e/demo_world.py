"""The demo's world, shared by scripts/demo.sh and the man-page examples test: a World whose
backend serves every kind of tunnel, each pointing at a real peer in the server namespace (the
WireGuard server of the World, an openvpn server with TLS, v2ray as the VLESS server, ss-server
for Shadowsocks), and a web site behind them. The daemon finds the xray and sing-box stand-ins of
the tests next to its executable."""

import base64
import json
import secrets
import shutil
import subprocess
from pathlib import Path

from corvale_e2e import World, make_pki, openvpn_client_config, openvpn_server_config, wait_until

HERE = Path(__file__).resolve().parent
STANDINS = (HERE / "standins" / "xray", HERE / "standins" / "sing-box")
PEER_TOOLS = ("openvpn", "v2ray", "ss-server", "curl")

DEMO_EMAIL, DEMO_PASSWORD = "demo@corvale.test", "demo-password"
# A web site behind the VPN servers, on a public-looking address (the kill switch lets private
# ranges through, so a LAN address would prove nothing).
SITE = "192.0.2.80"
# Where the client's Xray-core document puts its SOCKS port.
SOCKS = "127.0.0.1:10808"
UUID = "5783a3e7-e373-51cd-8642-c83782b807c5"
SS_METHOD = "chacha20-ietf-poly1305"
PORTS = {"vless": 8443, "ss": 8388, "ovpn": 1194}

PAGE_SERVER = """
import http.server, sys
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"Hello from {sys.argv[1]}, the site behind the VPN server. You came from {self.client_address[0]}.\\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body.encode())
    def log_message(self, *args):
        pass
http.server.HTTPServer((sys.argv[1], 80), Page).serve_forever()
"""

# (id, country, city, premium, kinds): every server's configurations point at the local peers.
CATALOG = [
    ("fr-par-1", "France", "Paris", False, ("wg", "ovpn")),
    ("de-fra-1", "Germany", "Frankfurt", False, ("xray", "shadowsocks")),
    ("fr-par-2", "France", "Paris", True, ("wg", "xray")),
    ("ch-zrh-1", "Switzerland", "Zürich", True, ("wg", "xray", "shadowsocks", "ovpn")),
    ("jp-tyo-1", "Japan", "Tokyo", True, ("wg", "ovpn")),
]


def missing_tools():
    return [tool for tool in PEER_TOOLS if not shutil.which(tool)]


class DemoWorld(World):
    """A World with the demo's catalog and peers. ACCOUNTS: email -> (password, premium)."""

    def __init__(self, accounts=None):
        super().__init__()
        self.accounts = accounts or {DEMO_EMAIL: (DEMO_PASSWORD, False)}
        self.pki = self.root / "pki"
        self.pki.mkdir()
        self.ss_password = secrets.token_hex(12)

    def start(self, **options):
        make_pki(self.pki)
        super().start(self._state, daemon_beside=STANDINS, **options)
        self._start_peers()
        return self

    def _configs(self):
        ip = self.server_ip
        ss_user = base64.urlsafe_b64encode(f"{SS_METHOD}:{self.ss_password}".encode()).decode().rstrip("=")
        return {
            "wg": {"conf_file": self.wireguard_client_config()},
            "ovpn": {"ovpn_file": openvpn_client_config(self.pki, ip, PORTS["ovpn"])},
            "xray": {"vless_url": f"vless://{UUID}@{ip}:{PORTS['vless']}?security=none&type=tcp#demo"},
            "shadowsocks": {"ss_url": f"ss://{ss_user}@{ip}:{PORTS['ss']}#demo"},
        }

    def _state(self, w):
        configs = self._configs()
        servers, by_path = [], {}
        for sid, country, city, premium, kinds in CATALOG:
            servers.append({"id": sid, "country": country, "city": city, "ip": self.server_ip, "premium": premium,
                            **{kind: True for kind in kinds}})
            for kind in kinds:
                # Premium servers come the signed-in way; the free endpoint names Shadowsocks "ss".
                segment = "ss" if kind == "shadowsocks" and not premium else kind
                by_path[f"{segment}/{sid}"] = configs[kind]
        accounts = {email: {"password": password, "code": None, "account": {"email": email},
                            "subscription": {"premium": premium, "expiration": "2031-01-01"} if premium
                            else {"premium": False}}
                    for email, (password, premium) in self.accounts.items()}
        return {"accounts": accounts, "servers": servers, "configs": by_path}

    def _start_peers(self):
        work = self.root / "peers"
        work.mkdir()
        self.server.run("ip", "addr", "add", f"{SITE}/32", "dev", "lo")
        # The backend routes to the site too: without the VPN it is reachable directly.
        self.backend.run("ip", "route", "add", f"{SITE}/32", "via", self.server_ip)
        (work / "v2ray.json").write_text(json.dumps({
            "log": {"loglevel": "warning"},
            "inbounds": [{"listen": self.server_ip, "port": PORTS["vless"], "protocol": "vless",
                          "settings": {"clients": [{"id": UUID}], "decryption": "none"}}],
            "outbounds": [{"protocol": "freedom"}]}))
        # All traffic into the tunnel, as a full-tunnel provider pushes it.
        ovpn = openvpn_server_config(self.pki, self.server_ip, PORTS["ovpn"], 'push "redirect-gateway def1"\n')
        commands = [
            ["python3", "-c", PAGE_SERVER, SITE],
            ["openvpn", "--config", str(ovpn)],
            ["v2ray", "-config", str(work / "v2ray.json")],
            ["ss-server", "-s", self.server_ip, "-p", str(PORTS["ss"]), "-k", self.ss_password, "-m", SS_METHOD],
        ]
        for i, command in enumerate(commands):
            with open(work / f"peer-{i}.log", "wb") as log:
                proc = subprocess.Popen(self.server.cmd(*command), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self._cleanups.append(lambda proc=proc: (proc.kill(), proc.wait()))

        def listening():
            out = self.server.run("ss", "-Hltnu").stdout
            return all(f":{port} " in out for port in (80, *PORTS.values()))
        try:
            wait_until(listening, 15, "the demo's peers to listen")
        except AssertionError:
            logs = "".join(p.read_text(errors="replace") for p in sorted(work.glob("peer-*.log")))
            raise AssertionError(f"the demo's peers did not start:\n{logs}") from None

    def fetch(self, socks=False):
        """curl of the site from the client namespace, through Xray-core's SOCKS port with SOCKS."""
        via = ["--socks5-hostname", SOCKS] if socks else []
        return self.client.run("curl", "-sS", "--max-time", "5", *via, f"http://{SITE}/", check=False)
