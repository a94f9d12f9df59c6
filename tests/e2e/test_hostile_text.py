# SPDX-License-Identifier: Apache-2.0
"""`tolvar execute` against servers that send terminal escape sequences: whatever a server
says reaches the operator's terminal escaped, while the remote command's own output stays raw."""
import socket
import struct
import threading

import pytest


# Set the window title, clear the screen, forge the end line; then C1 CSI, DEL, an invalid
# byte and a right-to-left override.
PREFIX = "\x1b]0;owned\x07\x1b[2J\x1b[H"
FORGED = "✅ All actions completed successfully!"
TAIL = "\u009b\x7f".encode() + b"\xff" + "\u202e".encode()
LINE = (PREFIX + FORGED).encode() + TAIL
LINE_SHOWN = r"\x1b]0;owned\a\x1b[2J\x1b[H" + FORGED + r"\u009b\x7f\xff\u202e"
RAW = ("\x1b", "\x07", "\u009b", "\x7f", "\u202e", "\udcff")


def packet(payload):
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + bytes(pad)


def ssh_string(data):
    return struct.pack(">I", len(data)) + data


def disconnect(reason, text):
    return packet(b"\x01" + struct.pack(">I", reason) + ssh_string(text) + ssh_string(b""))


def kexinit(kex):
    lists = [kex, b"ssh-ed25519", b"aes128-ctr", b"aes128-ctr", b"hmac-sha2-256",
             b"hmac-sha2-256", b"none", b"none", b"", b""]
    return packet(b"\x14" + bytes(16) + b"".join(ssh_string(x) for x in lists) + b"\0" + bytes(4))


class RawPeer:
    """A loopback listener that answers one connection with fixed bytes and waits for the
    client to hang up."""

    def __init__(self, answer):
        self.answer = answer
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.sendall(self.answer)
            conn.settimeout(10)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes an accept still waiting
        self.thread.join(timeout=15)
        self.sock.close()


def run(tolvar, workdir, port, command):
    config = workdir / "tolvar.hcl"
    config.write_text(f'server "evil" {{\n  host = "127.0.0.1"\n  port = {port}\n'
                      f'  user = "u"\n  password = "pw"\n}}\n'
                      f'action "a" {{\n  command = "{command}"\n}}\n')
    return tolvar(["execute", "--timeout", "10", str(config)], cwd=str(workdir),
                  env={"HOME": str(workdir / "home")})


def assert_nothing_raw(out):
    for raw in RAW:
        assert raw not in out, f"{raw!r} reached the terminal:\n{out}"
    assert "\n" + FORGED not in out and not out.startswith(FORGED)


IDENT = b"SSH-2.0-peer\r\n"


@pytest.mark.parametrize("answer,shown", [
    # libssh skips lines before the identification and takes only SSH-2.0 (or 1.99).
    (b"SSH-1.5-" + LINE + b"\r\n",
     f"No version of SSH protocol usable (banner: SSH-1.5-{LINE_SHOWN})"),
    (IDENT + disconnect(2, PREFIX.encode() + b"\r\n" + LINE),
     rf"ssh: disconnect, reason 2: \x1b]0;owned\a\x1b[2J\x1b[H\r\n{LINE_SHOWN}"),
    (IDENT + kexinit(b"evil" + LINE + b",diffie-hellman-group1-sha1"),
     f"server offered: [evil{LINE_SHOWN} diffie-hellman-group1-sha1]"),
], ids=["identification", "disconnect", "algorithms"])
def test_text_sent_before_the_host_key_check(tolvar, tmp_path, answer, shown):
    """Anyone answering on the address can send these before the host key is checked."""
    peer = RawPeer(answer)
    try:
        r = run(tolvar, tmp_path, peer.port, "true")
    finally:
        peer.close()
    assert_nothing_raw(r.stdout + r.stderr)
    assert r.code == 1
    assert (f"  ❌ Failed to connect to evil: failed to connect to u@127.0.0.1:{peer.port}: "
            f"ssh: handshake failed: ") in r.stdout, r.stdout
    assert shown in r.stdout, r.stdout


def test_text_sent_after_login(tolvar, scripted, tmp_path):
    """A command's exit signal and a refused session are the server's words too; the command's
    stderr, the operator's own program's output, stays byte for byte."""
    hostile = PREFIX + "\r\n" + FORGED + "\u009b\x7f\u202e"
    ssh_dir = tmp_path / "home" / ".ssh"
    ssh_dir.mkdir(parents=True)
    sig = scripted("sig", {"auth_methods": [], "commands": {
        "sig": {"stderr": "\x1b[31mred", "signal": [PREFIX, hostile]}}})
    refuse = scripted("refuse", {"auth_methods": [], "refuse_session": [1, hostile]})
    (ssh_dir / "known_hosts").write_text(
        f"[127.0.0.1]:{sig.port} {sig.host_pub}\n[127.0.0.1]:{refuse.port} {refuse.host_pub}\n")
    signalled = run(tolvar, tmp_path, sig.port, "sig")
    refused = run(tolvar, tmp_path, refuse.port, "true")
    shown = r"\x1b]0;owned\a\x1b[2J\x1b[H\r\n" + FORGED + r"\u009b\x7f\u202e"
    assert (r"from signal \x1b]0;owned\a\x1b[2J\x1b[H. Reason was: " + shown
            in signalled.stdout), signalled.stdout
    assert "\x1b[31mred" in signalled.stdout
    assert_nothing_raw(signalled.stdout.replace("\x1b[31mred", "") + signalled.stderr)
    assert signalled.code == 1
    assert_nothing_raw(refused.stdout + refused.stderr)
    assert f"ssh: rejected: administratively prohibited ({shown})" in refused.stdout, refused.stdout
    assert refused.code == 1
