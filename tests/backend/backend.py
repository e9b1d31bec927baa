#!/usr/bin/env python3
"""Local HTTPS stand-in for the Corvale backend, for tests and demos.

One process serves several TLS listeners ("domains"), all on the same state. A throwaway CA
and a server certificate are made with openssl in the work directory on first start; clients
trust WORKDIR/ca.pem. Once listening, WORKDIR/ready.json holds {"ports": [...], "closed_port": N}
(closed_port is a port nothing listens on, for "connection refused").

Behaviour is scripted through /_control/* on any listener (see Handler.control). Standard
library only.
"""

import argparse
import copy
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

DEFAULT_STATE = {
    # Per listener index (as a string): how that domain behaves.
    #   health: status answered to HEAD /v2/user/healthcheck
    #   delay: seconds to wait before answering anything but /_control
    #   drop: close the connection without answering
    #   api_delay, api_drop: the same for everything but the health check
    "domains": {},
    # email -> {"password", "code" (2FA code or null), "account": {...}, "subscription": {...}}
    "accounts": {},
    # List answered by /v2/certificates/available-servers; wrapped as {"servers": [...]}
    # unless servers_shape is "bare".
    "servers": [],
    "servers_shape": "object",
    # "{proto}/{id}" -> configuration object, for both the premium and the free endpoint; a server
    # listed as premium gets 404 on the free endpoint and for accounts without a premium subscription.
    "configs": {},
    # Static files (domain sources, gists, web sites): path -> {"status", "body", "delay"}.
    "files": {},
    # "METHOD /path" -> list of {"status", "body", "delay", "drop"} answered (and consumed) before
    # the built-in behaviour; an entry with "sticky": true stays.
    "script": {},
}


def make_certs(workdir, names):
    ca_key = os.path.join(workdir, "ca.key")
    ca_pem = os.path.join(workdir, "ca.pem")
    key = os.path.join(workdir, "server.key")
    pem = os.path.join(workdir, "server.pem")
    if os.path.exists(pem) and os.path.exists(ca_pem):
        return pem, key
    run = lambda *args: subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "3",
        "-subj", "/CN=Corvale Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    csr = os.path.join(workdir, "server.csr")
    run("openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
    alt = ",".join(("IP:" if n.replace(".", "").isdigit() else "DNS:") + n for n in names)
    ext = os.path.join(workdir, "server.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + alt + "\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "3", "-extfile", ext)
    return pem, key


class Backend:
    def __init__(self):
        self.lock = threading.Lock()
        self.state = copy.deepcopy(DEFAULT_STATE)
        self.log = []
        self.access = {}   # access token -> email
        self.refresh = {}  # refresh token -> email
        self.servers_body = None  # encoded catalog answer; cleared when the state changes

    def reset(self, new_state):
        with self.lock:
            self.state = copy.deepcopy(DEFAULT_STATE)
            self.state.update(new_state)
            self.log = []
            self.access = {}
            self.refresh = {}
            self.servers_body = None

    def servers_reply(self):
        # The catalog can be large: encode it once per state change, not per request.
        if self.servers_body is None:
            st = self.state
            body = st["servers"] if st["servers_shape"] == "bare" else {"servers": st["servers"]}
            self.servers_body = json.dumps(body).encode()
        return self.servers_body

    def issue(self, email):
        access, refresh = "acc-" + secrets.token_hex(8), "ref-" + secrets.token_hex(8)
        self.access[access] = email
        self.refresh[refresh] = email
        return {"access_token": access, "refresh_token": refresh}


BACKEND = Backend()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvale-test-backend"

    def log_message(self, fmt, *args):
        pass

    # -- plumbing -------------------------------------------------------------------------
    def body_bytes(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body=b"", content_type="application/json", headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def bearer(self):
        auth = self.headers.get("authorization") or ""
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    # -- dispatch -------------------------------------------------------------------------
    def handle_any(self):
        body = self.body_bytes()
        path = self.path.split("?", 1)[0]
        if path.startswith("/_control/"):
            return self.control(path, body)
        index = str(self.server.index)
        with BACKEND.lock:
            dom = dict(BACKEND.state["domains"].get(index, {}))
            BACKEND.log.append({
                "domain": self.server.index, "method": self.command, "path": path,
                "auth": self.headers.get("authorization"),
                "content_type": self.headers.get("content-type"),
                "user_agent": self.headers.get("user-agent"),
                "body": body.decode("utf-8", "replace"), "time": time.time(),
            })
            queue = BACKEND.state["script"].get(self.command + " " + path)
            scripted = None
            if queue:
                scripted = queue[0]
                if not scripted.get("sticky"):
                    queue.pop(0)
        if dom.get("delay"):
            time.sleep(dom["delay"])
        if dom.get("drop"):
            return self.drop()
        if path == "/v2/user/healthcheck" and self.command == "HEAD":
            return self.reply(dom.get("health", 200))
        if dom.get("api_delay"):
            time.sleep(dom["api_delay"])
        if dom.get("api_drop"):
            return self.drop()
        if scripted is not None:
            if scripted.get("delay"):
                time.sleep(scripted["delay"])
            if scripted.get("drop"):
                return self.drop()
            return self.reply(scripted.get("status", 200), scripted.get("body", ""))
        with BACKEND.lock:
            status, answer = self.route(path, body)
        # Raw bodies come back from route() inside a marker object.
        headers = None
        if isinstance(answer, dict) and "__raw" in answer:
            if answer.get("__delay"):
                time.sleep(answer["__delay"])
            headers = answer.get("__headers")
            answer = answer["__raw"]
        return self.reply(status, answer, headers=headers)

    def route(self, path, body):
        st = BACKEND.state
        if path in st["files"]:
            f = st["files"][path]
            content = f.get("body", "")
            if not isinstance(content, str):
                content = json.dumps(content)
            return f.get("status", 200), {"__raw": content, "__delay": f.get("delay", 0),
                                          "__headers": f.get("headers")}
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return 400, {"error": "Bad JSON"}
        if self.command == "POST" and path == "/v2/mobile/auth/login":
            acct = st["accounts"].get(data.get("email"))
            if not acct or acct.get("password") != data.get("password"):
                return 401, {"error": "Invalid email or password"}
            if acct.get("code"):
                return 206, {"requires_2fa": True, "attempts_remaining": 5, "backup_attempts_remaining": 10}
            return 200, BACKEND.issue(data["email"])
        if self.command == "POST" and path == "/v2/mobile/auth/verify-login-2fa":
            acct = st["accounts"].get(data.get("email"))
            if not acct or not acct.get("code") or data.get("token") != acct["code"]:
                return 401, {"error": "Invalid 2FA code", "attempts_remaining": 4}
            return 200, BACKEND.issue(data["email"])
        if self.command == "POST" and path == "/v2/mobile/auth/token/refresh":
            email = BACKEND.refresh.pop(self.bearer() or "", None)
            if email is None:
                return 401, {"error": "Invalid refresh token"}
            return 200, BACKEND.issue(email)
        if self.command == "POST" and path == "/v2/mobile/auth/logout":
            BACKEND.access.pop(self.bearer() or "", None)
            return 200, {}
        free = path.startswith("/v2/certificates/mobile/free/")
        email = BACKEND.access.get(self.bearer() or "")
        if email is None and not free:
            return 401, {"error": "Token expired"}
        acct = st["accounts"].get(email, {})
        if self.command == "GET" and path == "/v2/mobile/auth/me":
            return 200, acct.get("account", {"email": email})
        if self.command == "GET" and path == "/v2/mobile/auth/is-user-premium":
            return 200, acct.get("subscription", {"premium": False})
        if self.command == "GET" and path == "/v2/certificates/available-servers":
            return 200, {"__raw": BACKEND.servers_reply()}
        if self.command == "GET" and path.startswith("/v2/certificates/mobile/"):
            rest = path[len("/v2/certificates/mobile/free/"):] if free else path[len("/v2/certificates/mobile/"):]
            proto, _, sid = rest.partition("/")
            sid = unquote(sid)
            conf = st["configs"].get(proto + "/" + sid)
            # As the real backend: a premium server's configuration goes only to a premium account,
            # and never through the free endpoint.
            listed = st["servers"] if isinstance(st["servers"], list) else []
            premium_server = any(isinstance(s, dict) and s.get("id") == sid and s.get("premium") is True
                                 for s in listed)
            premium_account = not free and acct.get("subscription", {}).get("premium") is True
            if conf is None or (premium_server and not premium_account):
                return 404, {"error": "Not found"}
            return 200, conf
        return 404, {"error": "Not found"}

    # -- control --------------------------------------------------------------------------
    def control(self, path, body):
        data = json.loads(body) if body else {}
        if path == "/_control/reset":
            BACKEND.reset(data)
            return self.reply(200, {})
        if path == "/_control/update":
            with BACKEND.lock:
                BACKEND.state.update(data)
                BACKEND.servers_body = None
            return self.reply(200, {})
        if path == "/_control/expire_access":
            with BACKEND.lock:
                BACKEND.access.clear()
            return self.reply(200, {})
        if path == "/_control/log":
            with BACKEND.lock:
                return self.reply(200, list(BACKEND.log))
        if path == "/_control/tokens":
            with BACKEND.lock:
                return self.reply(200, {"access": list(BACKEND.access), "refresh": list(BACKEND.refresh)})
        return self.reply(404, {"error": "unknown control"})


class TLSServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, index, context):
        super().__init__(addr, Handler)
        self.index = index
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake happens in the handler thread, so a stalled client cannot block accept.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--domains", type=int, default=1, help="number of listeners")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--ports", default="", help="comma-separated fixed ports (default: any free)")
    ap.add_argument("--names", default="localhost,127.0.0.1", help="certificate names")
    ap.add_argument("--state", help="JSON file with the initial state")
    ap.add_argument("--exit-with-parent", action="store_true",
                    help="stop when the process that started this one goes away")
    args = ap.parse_args()
    if args.exit_with_parent:
        parent = os.getppid()

        def watch():
            while os.getppid() == parent:
                time.sleep(0.5)
            os._exit(0)

        threading.Thread(target=watch, daemon=True).start()

    os.makedirs(args.workdir, exist_ok=True)
    cert, key = make_certs(args.workdir, args.names.split(","))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if args.state:
        with open(args.state) as f:
            BACKEND.reset(json.load(f))

    fixed = [int(p) for p in args.ports.split(",") if p]
    count = max(args.domains, len(fixed))
    servers = []
    for i in range(count):
        port = fixed[i] if i < len(fixed) else 0
        srv = TLSServer((args.host, port), i, context)
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()

    probe = socket.socket()
    probe.bind((args.host, 0))
    closed_port = probe.getsockname()[1]
    probe.close()

    ready = os.path.join(args.workdir, "ready.json")
    with open(ready + ".tmp", "w") as f:
        json.dump({"ports": [s.server_address[1] for s in servers], "closed_port": closed_port,
                   "ca": os.path.join(args.workdir, "ca.pem"), "pid": os.getpid()}, f)
    os.rename(ready + ".tmp", ready)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
