#!/usr/bin/env python3
"""A soak of the host's memory: a dozen ports against hostile and failing peers.

Starts comstrand-host on a registry of its own, each port dialling a local
peer of one kind (echo, a server that drops or refuses, 1 MiB of random
bytes, an endless Telnet subnegotiation, a peer that never reads, a server
killed and restarted, a Telnet server that agrees to COM Port Control),
every port with auto-reconnect. A thread per port opens its pseudo-terminal,
writes and reads, changes the speed, closes and opens it again; the tool
runs beside the load (status, list, trace). The host's resident size,
threads and descriptors are written every --sample seconds; at the end the
host is stopped with SIGTERM and its exit code and last lines are shown.

  python3 bench/memory_soak.py --host build/release/host/comstrand-host --minutes 30

--wrap 'heaptrack -o FILE' runs the host under another program; --env sets
variables of the host (MALLOC_ARENA_MAX=1, ASAN_OPTIONS=...). A figure, not
a pass or fail: read the curve, and whether it levels off.
"""

import argparse
import os
import random
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
COM_PORT = 44

stop = threading.Event()
counts = {}
counts_lock = threading.Lock()


def count(kind):
    with counts_lock:
        counts[kind] = counts.get(kind, 0) + 1


def close_quietly(s):
    try:
        s.close()
    except OSError:
        pass


def received(conn, seconds):
    """What the port sends, chunk by chunk, for up to `seconds` or until it
    closes."""
    end = time.monotonic() + seconds
    conn.settimeout(0.2)
    while not stop.is_set() and time.monotonic() < end:
        try:
            data = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            return
        if not data:
            return
        yield data


def peer_echo(conn, slow=False):
    for data in received(conn, random.uniform(20, 60)):
        if slow:
            time.sleep(0.2)
        try:
            conn.sendall(data)
        except OSError:
            return


def peer_drop(conn):
    pass


def peer_random(conn):
    try:
        conn.sendall(os.urandom(1 << 20))
    except OSError:
        return
    for _ in received(conn, 2):  # what the port sends is read and dropped
        pass


def peer_endless_sb(conn):
    """IAC SB COM-PORT and then option bytes that never reach IAC SE."""
    try:
        conn.sendall(bytes([IAC, SB, COM_PORT]))
        chunk = bytes(random.randrange(0, 255) for _ in range(4096))
        conn.settimeout(1)
        end = time.monotonic() + random.uniform(5, 20)
        while not stop.is_set() and time.monotonic() < end:
            conn.sendall(chunk)
    except OSError:
        pass


def peer_never_read(conn):
    """Accepts and never reads: the port's writes fill the path and stop."""
    end = time.monotonic() + random.uniform(20, 40)
    while not stop.is_set() and time.monotonic() < end:
        time.sleep(0.2)


def peer_rfc2217(conn):
    """A Telnet server that agrees to COM Port Control and answers each setting."""
    try:
        conn.sendall(bytes([IAC, WILL, 1, IAC, WILL, 3, IAC, DO, 3]))
    except OSError:
        return
    buf = b""
    for data in received(conn, random.uniform(20, 60)):
        buf += data
        out = bytearray()
        i = 0
        plain = bytearray()
        while i < len(buf):
            b = buf[i]
            if b != IAC:
                plain.append(b)
                i += 1
                continue
            if i + 1 >= len(buf):
                break
            c = buf[i + 1]
            if c in (WILL, WONT, DO, DONT):
                if i + 2 >= len(buf):
                    break
                opt = buf[i + 2]
                if c == DO and opt == COM_PORT:
                    out += bytes([IAC, WILL, COM_PORT])
                i += 3
            elif c == SB:
                j = buf.find(bytes([IAC, SE]), i)
                if j < 0:
                    break
                body = buf[i + 2:j]
                if len(body) >= 2 and body[0] == COM_PORT and body[1] < 100:
                    out += bytes([IAC, SB, COM_PORT, body[1] + 100]) + body[2:] + bytes([IAC, SE])
                i = j + 2
            elif c == IAC:
                plain.append(IAC)
                i += 2
            else:
                i += 2
        buf = buf[i:]
        try:
            conn.sendall(bytes(out) + bytes(plain).replace(b"\xff", b"\xff\xff"))
        except OSError:
            return


class Peer:
    """A listener on 127.0.0.1 that gives each connection to `handler`;
    `restart` closes it (and its connections) now and then and opens it
    again on the same port."""

    def __init__(self, kind, handler, restart=False, listen=True):
        self.kind, self.handler, self.restart = kind, handler, restart
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        if not listen:  # a refusing server: the port stays unbound
            probe.close()
            return
        probe.close()
        threading.Thread(target=self.run, daemon=True).start()

    def listen(self):
        for _ in range(100):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", self.port))
                s.listen(16)
                s.settimeout(0.5)
                return s
            except OSError:
                s.close()
                time.sleep(0.1)
        raise RuntimeError("cannot listen again on %d" % self.port)

    def run(self):
        listener = self.listen()
        live = []
        next_kill = time.monotonic() + random.uniform(20, 40)
        while not stop.is_set():
            if self.restart and time.monotonic() > next_kill:
                close_quietly(listener)
                for c in live:
                    close_quietly(c)
                live = []
                count(self.kind + " killed")
                time.sleep(random.uniform(3, 8))
                listener = self.listen()
                next_kill = time.monotonic() + random.uniform(20, 40)
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                continue
            count(self.kind)
            live = [c for c in live if c.fileno() >= 0] + [conn]
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()
        close_quietly(listener)

    def serve(self, conn):
        try:
            self.handler(conn)
        except OSError:  # closed by a restart
            pass
        finally:
            close_quietly(conn)


SPEEDS = [termios.B9600, termios.B19200, termios.B38400, termios.B57600, termios.B115200]


def drive_pty(link, kind):
    """Opens the port's pseudo-terminal, writes and reads, changes the speed,
    closes it and opens it again, until the soak ends."""
    while not stop.is_set():
        try:
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            time.sleep(1)
            continue
        count("pty open")
        try:
            attrs = termios.tcgetattr(fd)
            attrs[0] = attrs[1] = attrs[3] = 0
            attrs[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
            end = time.monotonic() + random.uniform(5, 30)
            while not stop.is_set() and time.monotonic() < end:
                speed = random.choice(SPEEDS)
                attrs[4] = attrs[5] = speed
                termios.tcsetattr(fd, termios.TCSANOW, attrs)
                count("speed")
                phase_end = time.monotonic() + random.uniform(1, 5)
                while not stop.is_set() and time.monotonic() < phase_end:
                    r, w, _ = select.select([fd], [fd], [], 0.1)
                    if r:
                        try:
                            os.read(fd, 65536)
                        except OSError:
                            pass
                    if w:
                        try:
                            os.write(fd, os.urandom(random.choice([64, 1024, 4096])))
                        except OSError:
                            pass
                    time.sleep(0.05)
        except termios.error:
            pass
        finally:
            os.close(fd)
        time.sleep(random.uniform(0.2, 2))


def run_tool(tool, sock, args, out=subprocess.DEVNULL):
    return subprocess.Popen([tool, "--socket", sock] + args, stdout=out, stderr=subprocess.DEVNULL)


def tool_beside(tool, sock):
    """The tool beside the load: status and list now and then, a trace and a
    status watch that follow, each restarted from time to time."""
    followers = []
    while not stop.is_set():
        for p in followers:
            p.terminate()
            p.wait()
        followers = [run_tool(tool, sock, ["trace", "--data"]), run_tool(tool, sock, ["status", "--watch"])]
        end = time.monotonic() + random.uniform(30, 90)
        while not stop.is_set() and time.monotonic() < end:
            for args in (["status"], ["list"]):
                run_tool(tool, sock, args).wait()
                count("tool")
            stop.wait(5)
    for p in followers:
        p.terminate()
        p.wait()


def proc_figures(pid):
    figures = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssShmem", "Threads"):
                    figures[key] = int(value.split()[0])
        figures["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        pass
    return figures


def find_host_pid(wrapper_pid, host_name):
    """The host's own process: the wrapper's child when one wraps it."""
    for _ in range(100):
        try:
            with open("/proc/%d/comm" % wrapper_pid) as f:
                if f.read().strip() == host_name[:15]:
                    return wrapper_pid
        except OSError:
            pass
        for task in os.listdir("/proc"):
            if not task.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % task) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % task) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == wrapper_pid and comm == host_name[:15]:
                return int(task)
        time.sleep(0.1)
    return wrapper_pid


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="build/release/host/comstrand-host")
    ap.add_argument("--tool", default=None, help="comstrand-tool (default: beside the host)")
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--sample", type=float, default=60, help="seconds between figures")
    ap.add_argument("--ports", type=int, default=12)
    ap.add_argument("--wrap", default="", help="a command the host runs under")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the host")
    ap.add_argument("--csv", default=None, help="also write the figures here")
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    ap.add_argument("--kill", action="store_true",
                    help="end the host with SIGKILL: a heap profiler then holds what was live at the end")
    args = ap.parse_args()

    host = os.path.abspath(args.host)
    tool = os.path.abspath(args.tool or os.path.join(os.path.dirname(host), "comstrand-tool"))
    work = tempfile.mkdtemp(prefix="memory_soak_")
    sock, ptydir, reg = work + "/s", work + "/p", work + "/host.reg"

    kinds = [
        ("echo", peer_echo, 0, {}),
        ("rfc2217", peer_rfc2217, 1, {}),
        ("drop", peer_drop, 0, {}),
        ("refuse", None, 0, {}),
        ("random telnet", peer_random, 1, {}),
        ("random raw", peer_random, 0, {}),
        ("endless subnegotiation", peer_endless_sb, 1, {}),
        ("never reads", peer_never_read, 0, {}),
        ("restarted echo", peer_echo, 1, {"restart": True}),
        ("slow echo", lambda c: peer_echo(c, slow=True), 0, {}),
        ("drop telnet", peer_drop, 1, {}),
        ("restarted rfc2217", peer_rfc2217, 1, {"restart": True}),
    ]
    ports = []
    for i in range(args.ports):
        name, handler, telnet, opts = kinds[i % len(kinds)]
        peer = Peer(name, handler, restart=opts.get("restart", False), listen=handler is not None)
        ports.append((3 + i, name, peer.port, telnet))

    lines = ["Windows Registry Editor Version 5.00", "",
             "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\4.0]",
             '"MaxReconnectDelay"=dword:000007d0', ""]
    for number, _, tcp, telnet in ports:
        unit = number - 1
        lines += ["[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\CSSerial\\Devices\\CSSerial\\%d]" % unit,
                  '"NTName"="\\\\Device\\\\CSSerial%d"' % unit, '"LinkName"="COM%d"' % number, "",
                  "[HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Zorvane\\Comstrand\\Ports\\COM%d]" % number,
                  '"ServerAddress"="127.0.0.1[%d]"' % tcp, '"TelnetMode"=dword:%08x' % telnet,
                  '"AutoReconnect"=dword:00000001', ""]
    with open(reg, "w") as f:
        f.write("\n".join(lines) + "\n")

    env = dict(os.environ)
    for pair in args.env:
        name, _, value = pair.partition("=")
        env[name] = value
    command = args.wrap.split() + [host, "--registry", reg, "--socket", sock, "--pty-dir", ptydir,
                                   "--admin-group", str(os.getgid())]
    log = open(work + "/host.log", "w")
    wrapper = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
    pid = find_host_pid(wrapper.pid, os.path.basename(host))
    for _ in range(600):
        if os.path.exists(sock) and all(os.path.exists("%s/COM%d" % (ptydir, p[0])) for p in ports):
            break
        time.sleep(0.1)
    else:
        print("the host did not come up; see", work + "/host.log")
        wrapper.kill()
        return 1

    for number, name, _, _ in ports:
        threading.Thread(target=drive_pty, args=("%s/COM%d" % (ptydir, number), name), daemon=True).start()
    threading.Thread(target=tool_beside, args=(tool, sock), daemon=True).start()

    out = open(args.csv, "w") if args.csv else None
    header = "minute,rss_kib,anon_kib,shmem_kib,hwm_kib,threads,fds,connections"
    print(header, flush=True)
    if out:
        out.write(header + "\n")
    start = time.monotonic()
    end = start + args.minutes * 60
    while True:
        f = proc_figures(pid)
        with counts_lock:
            conns = sum(v for k, v in counts.items() if k not in ("pty open", "speed", "tool") and "killed" not in k)
        row = "%.1f,%d,%d,%d,%d,%d,%d,%d" % ((time.monotonic() - start) / 60, f.get("VmRSS", 0), f.get("RssAnon", 0),
                                             f.get("RssShmem", 0), f.get("VmHWM", 0), f.get("Threads", 0), f.get("fds", 0), conns)
        print(row, flush=True)
        if out:
            out.write(row + "\n")
            out.flush()
        if time.monotonic() >= end or wrapper.poll() is not None:
            break
        time.sleep(min(args.sample, max(0.0, end - time.monotonic())))

    stop.set()
    time.sleep(1.5)
    os.kill(pid, signal.SIGKILL if args.kill else signal.SIGTERM)
    try:
        code = wrapper.wait(timeout=300)
    except subprocess.TimeoutExpired:
        wrapper.kill()
        code = "killed after 300 s"
    log.close()
    with counts_lock:
        print("events:", ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    print("host exit:", code)
    with open(work + "/host.log", errors="replace") as f:
        tail = f.readlines()[-40:]
    sys.stdout.write("".join(tail))
    if not args.keep:
        subprocess.call(["rm", "-rf", work])
    else:
        print("kept", work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
