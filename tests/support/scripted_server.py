#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""An SSH server on 127.0.0.1 whose every behaviour a test sets, for what real servers
will not do on demand (exit signals, no exit report, refused exec, stalls, odd requests).

    /usr/bin/python3 tests/support/scripted_server.py --dir D --scenario SCENARIO.json

It writes its host key to D (made once), listens on an ephemeral port and prints one
JSON line {"port": P, "pid": PID, "host_pub": "ssh-ed25519 AAAA..."} once it accepts
connections. Every event it sees is appended to D/record.jsonl as one JSON object a line,
flushed at once, so a test can assert what did (or did not) reach the server.

The scenario (all keys optional):
  auth_methods   list of "password", "publickey", "keyboard-interactive" offered
                 (default ["password", "publickey"]); [] lets everyone in with "none"
  password       the one accepted password
  keys           accepted public keys, OpenSSH one-line form
  sig_algs       the signature algorithms announced in server-sig-algs (and accepted)
  kex_algs, encryption_algs, mac_algs, server_host_key_algs   restrict negotiation
  host_key_type  the host key's algorithm for asyncssh (default "ssh-ed25519"), e.g. "ssh-dss"
  banner         text sent as an authentication banner
  refuse_session [code, text]: refuse every session channel with that reason
  stall_session  never answer a session channel's open request
  stop_reading   stop reading from the connection once a session channel is open
  stall_forward  never answer a request to forward a connection (direct-tcpip)
  commands       {command text: behaviour}; "*" is the fallback
A behaviour: stdout, stderr (texts), stdout_size, stderr_size (that many bytes of "o"/"e",
stderr written first), status (int), signal ([name, message]), no_report (bool),
refuse_exec (bool), no_exec_reply (bool: never answer the exec request), delay (seconds before exiting), echo_stdin (send stdin back once EOF
comes), channel_request / global_request (a name sent with want-reply before exiting; the
answer is recorded), open_channel (a channel type the server tries to open; the refusal is
recorded), drop (close the whole connection instead of exiting), disconnect ([code, text]:
send a DISCONNECT instead of exiting), disconnect_at_exec ([code, text]: answer the exec
request with a DISCONNECT), rekey ("same" or "new": start a key exchange that shows the same
or a new host key, then exit as usual), then_drop (after the exit report, close the
connection instead of the channel).
"""

import argparse
import asyncio
import json
import os
import sys
import warnings

warnings.filterwarnings("ignore")
import asyncssh  # noqa: E402
from asyncssh.packet import Boolean, String, UInt32, SSHPacket  # noqa: E402

RECORD = None


def record(**event):
    RECORD.write(json.dumps(event) + "\n")
    RECORD.flush()


# Record which signature algorithm a public-key request named, signed or not.
_orig_validate = asyncssh.connection.SSHServerConnection.validate_public_key


async def _recording_validate(self, username, key_data, msg, signature):
    sig_alg = SSHPacket(signature).get_string().decode() if signature else ""
    key_alg = SSHPacket(key_data).get_string().decode()
    ok = await _orig_validate(self, username, key_data, msg, signature)
    record(event="publickey", user=username, key_alg=key_alg, signed=bool(signature),
           sig_alg=sig_alg, accepted=bool(ok))
    return ok


asyncssh.connection.SSHServerConnection.validate_public_key = _recording_validate


class Server(asyncssh.SSHServer):
    def __init__(self, scenario):
        self.s = scenario
        self.conn = None

    def connection_made(self, conn):
        self.conn = conn
        record(event="connect")

    def begin_auth(self, username):
        record(event="begin_auth", user=username)
        if "banner" in self.s:
            self.conn.send_auth_banner(self.s["banner"])
        return self.s.get("auth_methods", ["password", "publickey"]) != []

    def password_auth_supported(self):
        return "password" in self.s.get("auth_methods", ["password", "publickey"])

    def validate_password(self, username, password):
        ok = "password" in self.s and password == self.s["password"]
        record(event="password", user=username, password=password, accepted=ok)
        return ok

    def public_key_auth_supported(self):
        return "publickey" in self.s.get("auth_methods", ["password", "publickey"])

    def validate_public_key(self, username, key):
        mine = key.export_public_key("openssh").decode().split()[1]
        return any(k.split()[1] == mine for k in self.s.get("keys", []))

    def kbdint_auth_supported(self):
        return "keyboard-interactive" in self.s.get("auth_methods", [])

    def get_kbdint_challenge(self, username, lang, submethods):
        record(event="kbdint", user=username)
        return "", "", "", [("Password: ", False)]

    def validate_kbdint_response(self, username, responses):
        return False

    def session_requested(self):
        refuse = self.s.get("refuse_session")
        record(event="session")
        if refuse:
            raise asyncssh.ChannelOpenError(refuse[0], refuse[1])
        if self.s.get("stall_session"):
            return self.conn.create_server_channel(), asyncio.Event().wait()
        return Session(self.s, self.conn)

    def connection_requested(self, dest_host, dest_port, orig_host, orig_port):
        record(event="direct-tcpip", host=dest_host, port=dest_port)
        if self.s.get("stall_forward"):
            return self.conn.create_tcp_channel(), asyncio.Event().wait()
        return False


class Session(asyncssh.SSHServerSession):
    def __init__(self, scenario, conn):
        self.s = scenario
        self.conn = conn
        self.chan = None
        self.behaviour = {}
        self.stdin = b""
        self.eof = asyncio.Event()

    def connection_made(self, chan):
        self.chan = chan
        if self.s.get("stop_reading"):
            # Everything the client sends from now on stays in the socket buffers.
            self.conn._transport.pause_reading()
            record(event="stopped_reading")

    def exec_requested(self, command):
        if isinstance(command, bytes):
            command = command.decode("utf-8", "surrogateescape")
        record(event="exec", command=command)
        cmds = self.s.get("commands", {})
        self.behaviour = cmds.get(command, cmds.get("*", {}))
        if self.behaviour.get("disconnect_at_exec"):
            self.hang_up(*self.behaviour["disconnect_at_exec"])
            return None
        if self.behaviour.get("no_exec_reply"):
            return None  # asyncssh sends no reply while the answer is None
        return not self.behaviour.get("refuse_exec", False)

    def hang_up(self, code, text):
        """A DISCONNECT that leaves the channels open, as from a server going away at once."""
        self.conn._send_disconnect(code, text, "")
        self.conn._transport.close()

    def pty_requested(self, *args):
        record(event="pty")
        return False

    def data_received(self, data, datatype):
        self.stdin += data

    def eof_received(self):
        record(event="eof")
        self.eof.set()
        return True

    def session_started(self):
        asyncio.get_event_loop().create_task(self.run())

    async def run(self):
        try:
            await self.behave()
        except Exception as e:  # a broken scenario must show, not hang the client
            record(event="server_error", error=repr(e))
            self.chan.close()

    async def behave(self):
        b = self.behaviour
        chan = self.chan
        if b.get("stderr_size"):
            chan.write_stderr(b"e" * b["stderr_size"])
        if b.get("stderr"):
            chan.write_stderr(b["stderr"].encode())
        if b.get("stdout_size"):
            chan.write(b"o" * b["stdout_size"])
        if b.get("stdout"):
            chan.write(b["stdout"].encode())
        if b.get("echo_stdin"):
            await self.eof.wait()
            chan.write(b"stdin:" + self.stdin)
        if b.get("delay"):
            await asyncio.sleep(b["delay"])
        if b.get("channel_request"):
            ok = await chan._make_request(b["channel_request"].encode())
            record(event="channel_request_reply", ok=bool(ok))
        if b.get("global_request"):
            pkttype, _ = await self.conn._make_global_request(b["global_request"].encode())
            record(event="global_request_reply", ok=pkttype == asyncssh.connection.MSG_REQUEST_SUCCESS)
        if b.get("open_channel"):
            await self.open_channel(b["open_channel"])
        if b.get("drop") or b.get("disconnect") or b.get("then_drop"):
            # The client's end of input, read before the close, cannot come back as a reset.
            await self.eof.wait()
        if b.get("drop"):
            self.conn.abort()
            return
        if b.get("disconnect"):
            self.hang_up(*b["disconnect"])
            return
        if b.get("rekey"):
            if b["rekey"] == "new":
                key = asyncssh.load_keypairs([asyncssh.generate_private_key("ssh-ed25519")])[0]
                self.conn._server_host_keys = {alg: key for alg in key.host_key_algorithms}
            self.conn._kexinit_sent = True  # else asyncssh answers the client's with another
            self.conn._send_kexinit()
            record(event="rekey")
            # asyncssh would send channel messages during the exchange, which SSH forbids.
            for _ in range(500):
                if self.conn._kex_complete or self.conn._transport is None:
                    break
                await asyncio.sleep(0.01)
        if "status" in b:
            chan._send_request(b"exit-status", UInt32(b["status"]))
        if "signal" in b:
            name, msg = b["signal"]
            chan._send_request(b"exit-signal", String(name), Boolean(False), String(msg),
                               String(""))
        if not b.get("no_report") and "status" not in b and "signal" not in b:
            chan._send_request(b"exit-status", UInt32(0))
        if b.get("then_drop"):
            self.conn._transport.close()  # unlike abort(), sends what is queued first
            return
        chan.close()

    async def open_channel(self, kind):
        chan = asyncssh.channel.SSHChannel(self.conn, asyncio.get_event_loop(), None, "strict",
                                           2097152, 32768)
        try:
            await chan._open(kind.encode())
            record(event="channel_open_reply", ok=True)
        except asyncssh.ChannelOpenError as e:
            record(event="channel_open_reply", ok=False, code=e.code, reason=e.reason)


async def main(argv):
    global RECORD
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--scenario", required=True)
    a = p.parse_args(argv)
    with open(a.scenario) as f:
        scenario = json.load(f)
    os.makedirs(a.dir, exist_ok=True)
    key_type = scenario.get("host_key_type", "ssh-ed25519")
    key_path = os.path.join(a.dir, "scripted_host_key")
    if key_type != "ssh-ed25519":
        key_path += "_" + key_type
    if not os.path.exists(key_path):
        asyncssh.generate_private_key(key_type).write_private_key(key_path)
    key = asyncssh.read_private_key(key_path)
    RECORD = open(os.path.join(a.dir, "record.jsonl"), "a")
    opts = {}
    for name in ("kex_algs", "encryption_algs", "mac_algs", "server_host_key_algs"):
        if name in scenario:
            opts[name] = scenario[name]
    if "sig_algs" in scenario:
        opts["signature_algs"] = scenario["sig_algs"]
    server = await asyncssh.create_server(lambda: Server(scenario), "127.0.0.1", 0,
                                          server_host_keys=[key], encoding=None, **opts)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port, "pid": os.getpid(),
                      "host_pub": key.export_public_key("openssh").decode().strip()}),
          flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
