#!/usr/bin/python3
"""An RFC 2217 server for the tests: pyserial's PortManager over a loop://
port (what is written to the port is read back from it; CTS follows RTS and
DSR follows DTR), listening on a free loopback port.

Prints "port N" once listening, then one line per change it sees:
"baud N", "bytesize N", "parity X", "stopbits N", "dtr 0|1", "rts 0|1",
"serial HEX" for the bytes that reached the serial port. Commands on stdin:
"cd 0|1" sets the port's carrier detect, "send HEX" writes bytes to the
network side as serial data, "quit" ends it.
"""
import select
import socket
import sys
import threading

import serial
import serial.rfc2217
from serial.urlhandler.protocol_loop import Serial as LoopSerial


class Port(LoopSerial):
    carrier = True

    @property
    def cd(self):
        return self.carrier


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    say("port %d" % listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    port = Port(None)
    port.port = "loop://"
    port.timeout = 0
    port.open()
    lock = threading.Lock()

    class Net:
        def write(self, data):
            with lock:
                conn.sendall(data)

    manager = serial.rfc2217.PortManager(port, Net())
    seen = {}

    def report():
        state = {
            "baud": str(port.baudrate),
            "bytesize": str(port.bytesize),
            "parity": port.parity,
            "stopbits": str(port.stopbits),
            "dtr": str(int(port.dtr)),
            "rts": str(int(port.rts)),
        }
        for key, value in state.items():
            if seen.get(key) != value:
                seen[key] = value
                say("%s %s" % (key, value))

    def settings():
        return (port.baudrate, port.bytesize, port.parity, port.stopbits)

    def deliver(serial_bytes):
        if serial_bytes:
            say("serial " + bytes(serial_bytes).hex())
            port.write(serial_bytes)

    report()
    while True:
        ready, _, _ = select.select([conn, sys.stdin], [], [], 0.02)
        if conn in ready:
            data = conn.recv(65536)
            if not data:
                break
            if b"\xff" in data:
                # A change of settings is reported before the bytes that
                # came after it on the wire.
                serial_bytes = bytearray()
                before = settings()
                for byte in manager.filter(data):
                    if settings() != before:
                        deliver(serial_bytes)
                        serial_bytes = bytearray()
                        report()
                        before = settings()
                    serial_bytes += byte
            else:
                serial_bytes = b"".join(manager.filter(data))
            deliver(serial_bytes)
        if sys.stdin in ready:
            line = sys.stdin.readline().split()
            if not line or line[0] == "quit":
                break
            if line[0] == "cd":
                port.carrier = line[1] == "1"
            elif line[0] == "send":
                Net().write(b"".join(manager.escape(bytes.fromhex(line[1]))))
        echoed = port.read(65536)
        if echoed:
            Net().write(b"".join(manager.escape(echoed)))
        manager.check_modem_lines()
        report()
    conn.close()


if __name__ == "__main__":
    main()
