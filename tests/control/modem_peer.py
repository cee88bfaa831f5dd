#!/usr/bin/python3
"""A modem behind a plain TCP port for the auto-configuration tests: listens
on a free loopback port and prints "port N". It echoes what it receives and
answers a line that begins "AT" with CR LF "OK" CR LF; it prints "command
TEXT" for each such line."""
import socket
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    say("port %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        line = b""
        while True:
            data = conn.recv(256)
            if not data:
                break
            conn.sendall(data)
            line += data
            while b"\r" in line:
                command, line = line.split(b"\r", 1)
                if command.startswith(b"AT"):
                    say("command " + command.decode(errors="replace"))
                    conn.sendall(b"\r\nOK\r\n")
        conn.close()


main()
