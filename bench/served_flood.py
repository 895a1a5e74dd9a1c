#!/usr/bin/env python3
"""Floods a running `pendrake-backend serve` as hostile clients would, while two members (Anna and
Bruno) read, write and sign in from addresses of their own, and prints what the members got.

    served_flood.py --port P [--tls] [--ipv6] [--seconds 20] <flood> [<flood>...]

Floods (each from loopback addresses of its own, 127.0.x.y):
  sessions   one account's signed-out /.session streams from 3 addresses, each made hers by an
             on-disconnect registration
  accounts   60 accounts signed up from 6 addresses (--signup-addresses), each holding 49 listens, from
             16 addresses
  uploads    70 accounts x 7 slow uploads
  passwords  wrong passwords on unknown accounts from 30 addresses x 4 at a time
  handshakes TLS handshakes only (12 workers x 4), from 12 addresses
  none       nothing: the members alone

With --ipv6 every flood comes from one /64, fd77:0:0:ff::x:y (one subscriber's many addresses), and each
member from a /64 of her own, fd77:0:0:2::1 and fd77:0:0:3::1. Serve on [::1] and put the addresses on lo
first:
    for m in 2 3; do ip -6 addr add fd77:0:0:$m::1/128 dev lo; done
    for a in 20 21 30 31 40 41 50 60; do for b in $(seq 30); do
      ip -6 addr add fd77:0:0:ff::$(printf %x $a):$(printf %x $b)/128 dev lo; done; done

The members read and write their own node every 0.5 s (each on a new connection), sign in every 2 s
(showing the device mark their first sign-in got) and upload 200 kB every 2 s. Needs an open-files limit of a few thousand
(ulimit -n). The data folder must be served with its default rules (the members' nodes are
/demo/users/<uid>/private/...).
"""
import argparse
import asyncio
import json
import random
import ssl
import sys
import time

HOST = "127.0.0.1"
BUCKET = "pendrake-demo.appspot.com"


def ipv6_source(local):
    """The IPv6 address standing for a loopback one: members (127.0.0.y) each in a /64 of their own, every
    flood address in one /64."""
    a, b = (int(x) for x in local.split(".")[2:])
    return f"fd77:0:0:{b:x}::1" if a == 0 else f"fd77:0:0:ff::{a:x}:{b:x}"


class Http:
    def __init__(self, port, tls, ipv6=False):
        self.port = port
        self.ipv6 = ipv6
        self.tls = None
        if tls:
            self.tls = ssl.create_default_context()
            self.tls.check_hostname = False
            self.tls.verify_mode = ssl.CERT_NONE

    async def connect(self, local, timeout=30):
        host = HOST
        if self.ipv6:
            host, local = "::1", ipv6_source(local) if local else None
        return await asyncio.wait_for(
            asyncio.open_connection(host, self.port, local_addr=(local, 0) if local else None, ssl=self.tls),
            timeout)

    async def request(self, method, target, body=b"", headers=None, local=None, timeout=30):
        """One request on a connection of its own: (status, headers, body); status 0 on a failure."""
        try:
            reader, writer = await self.connect(local, timeout)
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
            return 0, {}, repr(e).encode()
        try:
            if isinstance(body, str):
                body = body.encode()
            head = f"{method} {target} HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
            for k, v in (headers or {}).items():
                head += f"{k}: {v}\r\n"
            if body or method in ("PUT", "POST", "PATCH"):
                head += f"Content-Length: {len(body)}\r\n"
            writer.write(head.encode() + b"\r\n" + body)
            data = await asyncio.wait_for(reader.read(-1), timeout)
            return parse(data) if data else (0, {}, b"closed with no answer")
        except (OSError, asyncio.TimeoutError, ssl.SSLError) as e:
            return 0, {}, repr(e).encode()
        finally:
            writer.close()

    async def stream(self, target, local, headers=None):
        """Opens an event stream: (reader, writer, first event's data) or None."""
        try:
            reader, writer = await self.connect(local)
            head = f"GET {target} HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n"
            for k, v in (headers or {}).items():
                head += f"{k}: {v}\r\n"
            writer.write(head.encode() + b"\r\n")
            status = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            if not status.startswith(b"HTTP/1.1 200"):
                writer.close()
                return None
            event = await asyncio.wait_for(reader.readuntil(b"\n\n"), 30)
            data = [l[6:] for l in event.decode(errors="replace").split("\n") if l.startswith("data: ")]
            return reader, writer, (data[0] if data else "")
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                ssl.SSLError):
            return None


def parse(data):
    end = data.find(b"\r\n\r\n")
    if end < 0 or len(data) < 12:
        return 0, {}, b""
    lines = data[:end].decode(errors="replace").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0][9:12]), headers, data[end + 4:]


async def sign_up(http, email, password, local):
    """(uid, ID token, device mark) of a new account (or one made before), or None."""
    body = json.dumps({"email": email, "password": password, "returnSecureToken": True})
    route = "/v1/accounts:signUp"
    for _ in range(100):
        status, headers, text = await http.request("POST", route, body, {"Content-Type": "application/json"}, local,
                                                   timeout=60)
        if status == 200:
            out = json.loads(text)
            return out["localId"], out["idToken"], headers.get("x-pendrake-device-mark", "")
        if b"EMAIL_EXISTS" in text:
            route = "/v1/accounts:signInWithPassword"
        elif status not in (0, 503):
            return None
        await asyncio.sleep(random.uniform(0.2, 1))
    return None


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


class Member:
    def __init__(self, name, local):
        self.name, self.local = name, local
        self.times = {"read": [], "write": [], "sign-in": [], "upload": []}
        self.failed = {"read": [], "write": [], "sign-in": [], "upload": []}

    async def prepare(self, http, known):
        """Signs up (or in) unless known (kept by an earlier run) holds her token and mark."""
        self.who = tuple(known[self.name]) if self.name in known else await sign_up(
            http, f"{self.name}@example.com", f"{self.name}-password", self.local)
        if self.who:
            known[self.name] = self.who

    async def run(self, http, stop_at):
        email, password = f"{self.name}@example.com", f"{self.name}-password"
        if not self.who:
            print(f"{self.name}: cannot sign up or in", file=sys.stderr)
            return
        uid, token, mark = self.who
        node = f"/demo/users/{uid}/private/probe.json?auth={token}"
        body = json.dumps({"email": email, "password": password, "returnSecureToken": True})
        tasks = []

        async def timed(kind, coro):
            began = time.monotonic()
            status, _, text = await coro
            took = time.monotonic() - began
            if status == 200:
                self.times[kind].append(took)
            else:
                self.failed[kind].append((status, text[:80]))

        n = 0
        while time.monotonic() < stop_at:
            tasks.append(asyncio.create_task(timed("read", http.request("GET", node, local=self.local))))
            tasks.append(asyncio.create_task(timed("write", http.request("PUT", node, str(n), local=self.local))))
            if n % 4 == 0:
                tasks.append(asyncio.create_task(timed("sign-in", http.request(
                    "POST", "/v1/accounts:signInWithPassword", body,
                    {"Content-Type": "application/json", "X-Pendrake-Device-Mark": mark}, self.local, timeout=60))))
            if n % 4 == 2:
                tasks.append(asyncio.create_task(timed("upload", http.request(
                    "POST", f"/v0/b/{BUCKET}/o?name=images%2F{uid}-probe{n}.bin", b"u" * 200000,
                    {"Content-Type": "application/octet-stream", "Authorization": f"Bearer {token}"}, self.local,
                    timeout=60))))
            n += 1
            await asyncio.sleep(0.5)
        await asyncio.gather(*tasks)

    def report(self):
        for kind in ("read", "write", "sign-in", "upload"):
            t, f = self.times[kind], self.failed[kind]
            line = f"{self.name} {kind}: {len(t)} of {len(t) + len(f)} answered 200"
            if t:
                line += f"; p50 {pct(t, 50) * 1000:.0f} ms, p99 {pct(t, 99) * 1000:.0f} ms, slowest {max(t) * 1000:.0f} ms"
            if f:
                statuses = {}
                for s, _ in f:
                    statuses[s] = statuses.get(s, 0) + 1
                line += f"; failed {statuses} e.g. {f[0][1]!r}"
            print(line)


class Held:
    """Streams a flood holds open, reopened as they close."""

    def __init__(self):
        self.open = 0
        self.most = 0  # open at once
        self.refused = 0

    def opened(self):
        self.open += 1
        self.most = max(self.most, self.open)


async def hold_stream(http, opener, held, stop_at):
    """Keeps one stream open (opener returns the stream or None) until the end."""
    while time.monotonic() < stop_at:
        s = await opener()
        if not s:
            # As a client told to come back later: the places it holds are what it is after.
            held.refused += 1
            await asyncio.sleep(random.uniform(2, 5))
            continue
        reader, writer, _ = s
        held.opened()
        try:
            while time.monotonic() < stop_at:
                chunk = await asyncio.wait_for(reader.read(65536), max(0.1, stop_at - time.monotonic()))
                if not chunk:
                    break
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            pass
        held.open -= 1
        writer.close()


async def flood_sessions(http, report):
    who = await sign_up(http, "mallory@example.com", "mallory-password", "127.0.20.1")
    if not who:
        return None
    uid, token, _ = who
    held = Held()
    report["sessions held"] = held

    async def opener(local):
        s = await http.stream("/.session", local)
        if not s:
            return None
        sid = json.loads(s[2]).get("id", "")
        status, _, _ = await http.request(
            "PUT", f"/demo/users/{uid}/private/od/x.json?auth={token}&onDisconnect={sid}", "1", local=local)
        if status != 200:
            s[1].close()
            return None
        return s

    async def keep(s, stop_at):
        reader, writer, _ = s
        held.opened()
        try:
            while time.monotonic() < stop_at and await asyncio.wait_for(reader.read(65536),
                                                                        max(0.1, stop_at - time.monotonic())):
                pass
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            pass
        held.open -= 1
        writer.close()

    # Each address makes sessions as fast as its bound of strangers' streams lets it, and keeps them.
    async def maker(local, stop_at, keeping):
        while time.monotonic() < stop_at and held.open < 3000:
            s = await opener(local)
            if not s:
                held.refused += 1
                await asyncio.sleep(0.5)
                continue
            keeping.append(asyncio.create_task(keep(s, stop_at)))

    async def run(stop_at):
        keeping = []
        await asyncio.gather(*[maker(f"127.0.21.{a + 1}", stop_at, keeping) for a in range(3) for _ in range(12)])
        await asyncio.gather(*keeping)

    return run


SIGNUP_ADDRESSES = 6  # --signup-addresses


async def flood_accounts(http, report, accounts=60, listens=49):
    made = await asyncio.gather(*[
        sign_up(http, f"flood{i}@example.com", "flood-password", f"127.0.30.{i % SIGNUP_ADDRESSES + 1}")
        for i in range(accounts)])
    made = [m for m in made if m]
    held = Held()
    report["accounts signed up"] = len(made)
    report["listens held"] = held
    async def run(stop_at):
        tasks = []
        k = 0
        for uid, token, _ in made:
            for j in range(listens):
                local = f"127.0.31.{k % 16 + 1}"
                k += 1
                target = f"/demo/users/{uid}/private/l{j}.json?auth={token}"
                tasks.append(hold_stream(http, lambda t=target, l=local: http.stream(t, l), held, stop_at))
        await asyncio.gather(*tasks)

    return run


async def flood_uploads(http, report, accounts=70, each=7):
    made = await asyncio.gather(*[
        sign_up(http, f"uploader{i}@example.com", "flood-password", f"127.0.40.{i % 7 + 1}") for i in range(accounts)])
    made = [m for m in made if m]
    held = Held()
    report["uploads held"] = held

    async def slow(uid, token, j, local, stop_at):
        while time.monotonic() < stop_at:
            try:
                reader, writer = await http.connect(local)
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                await asyncio.sleep(0.2)
                continue
            size = 10 * 1024 * 1024
            writer.write((f"POST /v0/b/{BUCKET}/o?name=images%2F{uid}-up{j}.bin HTTP/1.1\r\n"
                          f"Host: h\r\nAuthorization: Bearer {token}\r\nContent-Type: application/octet-stream\r\n"
                          f"Content-Length: {size}\r\n\r\n").encode())
            held.opened()
            try:
                while time.monotonic() < stop_at:
                    writer.write(b"x" * 2048)  # above the floor rate
                    await writer.drain()
                    await asyncio.sleep(1)
                    if reader.at_eof():
                        break
            except (OSError, ssl.SSLError):
                pass
            held.open -= 1
            writer.close()

    async def run(stop_at):
        await asyncio.gather(*[slow(uid, token, j, f"127.0.41.{(i * each + j) % 16 + 1}", stop_at)
                               for i, (uid, token, _) in enumerate(made) for j in range(each)])

    return run


async def flood_passwords(http, report):
    answered = {}
    report["wrong passwords answered"] = answered

    async def guesser(local, stop_at):
        while time.monotonic() < stop_at:
            email = f"nobody{random.getrandbits(48)}@example.com"
            body = json.dumps({"email": email, "password": "wrong-password"})
            status, _, _ = await http.request("POST", "/v1/accounts:signInWithPassword", body,
                                              {"Content-Type": "application/json"}, local, timeout=60)
            answered[status] = answered.get(status, 0) + 1

    async def run(stop_at):
        await asyncio.gather(*[guesser(f"127.0.50.{a + 1}", stop_at) for a in range(30) for _ in range(4)])

    return run


async def flood_handshakes(http, report):
    done = {"handshakes": 0}
    report["handshakes"] = done

    async def shaker(local, stop_at):
        while time.monotonic() < stop_at:
            try:
                _, writer = await http.connect(local, timeout=10)
                done["handshakes"] += 1
                writer.close()
            except (OSError, asyncio.TimeoutError, ssl.SSLError):
                await asyncio.sleep(0.05)

    async def run(stop_at):
        await asyncio.gather(*[shaker(f"127.0.60.{a + 1}", stop_at) for a in range(12) for _ in range(4)])

    return run


FLOODS = {"sessions": flood_sessions, "accounts": flood_accounts, "uploads": flood_uploads,
          "passwords": flood_passwords, "handshakes": flood_handshakes}


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--ipv6", action="store_true", help="over IPv6, the floods from one /64 (above)")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--warmup", type=float, default=8, help="seconds the flood runs before the members start")
    parser.add_argument("--members-file", help="where the members' tokens are kept between runs (so that a "
                                                 "run under a flood needs no sign-in to start)")
    parser.add_argument("--signup-addresses", type=int, default=6,
                        help="addresses the accounts flood signs its accounts up from")
    parser.add_argument("--role", choices=["both", "members", "flood"], default="both",
                        help="run the members and the floods in separate processes, so that neither client's "
                             "own load shows in the other's figures")
    parser.add_argument("floods", nargs="+", choices=sorted(FLOODS) + ["none"])
    args = parser.parse_args()
    global SIGNUP_ADDRESSES
    SIGNUP_ADDRESSES = args.signup_addresses
    http = Http(args.port, args.tls, args.ipv6)
    report = {}
    members = [Member("anna", "127.0.0.2"), Member("bruno", "127.0.0.3")] if args.role != "flood" else []
    # Accounts are made first (their password work is not the flood's), then the floods run for a while
    # before the members start.
    known = {}
    if args.members_file:
        try:
            with open(args.members_file) as f:
                known = json.load(f)
        except (OSError, ValueError):
            pass
    await asyncio.gather(*[m.prepare(http, known) for m in members])
    if args.members_file and members:
        with open(args.members_file, "w") as f:
            json.dump(known, f)
    if members and not all(m.who for m in members):
        sys.exit("the members cannot sign up or in")
    floods = [f for f in args.floods if f != "none"] if args.role != "members" else []
    runs = await asyncio.gather(*[FLOODS[f](http, report) for f in floods])
    if args.role == "flood":
        print("flood ready", flush=True)
    start = time.monotonic()
    stop_at = start + args.warmup + args.seconds
    floods = [asyncio.create_task(run(stop_at)) for run in runs if run]
    await asyncio.sleep(args.warmup if floods else 0)
    await asyncio.gather(*[m.run(http, stop_at) for m in members])
    if not members:
        await asyncio.gather(*floods, return_exceptions=True)
    for f in floods:
        f.cancel()
    for m in members:
        m.report()
    for k, v in report.items():
        print(f"{k}: {v.__dict__ if isinstance(v, Held) else v}")


if __name__ == "__main__":
    asyncio.run(main())
