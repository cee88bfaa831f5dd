#!/usr/bin/python3
"""A scripted login server for the port session tests. Listens on a free
loopback port (or the one of a first argument "--port=N") and prints
"port N". For each connection it sends each prompt
given on the command line in turn and reads the answer up to a line end,
printing "answer HEX" for each; "=TEXT" as an argument sends TEXT without
waiting for an answer. After the script it echoes what it receives until
the peer closes, or closes at once when the last argument is "close".
"""
import socket
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    script = sys.argv[1:]
    port = 0
    if script and script[0].startswith("--port="):
        port = int(script.pop(0)[7:])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)
    say("port %d" % listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        pending = b""
        closed = False
        for step in script:
            if step == "close":
                break
            if step.startswith("="):
                conn.sendall(step[1:].encode())
                continue
            conn.sendall(step.encode())
            while b"\n" not in pending:
                data = conn.recv(4096)
                if not data:
                    closed = True
                    break
                pending += data
            if closed:
                say("closed")
                break
            line, _, pending = pending.partition(b"\n")
            say("answer " + (line + b"\n").hex())
        if not closed and (not script or script[-1] != "close"):
            if pending:
                conn.sendall(pending)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        conn.close()
        say("done")


if __name__ == "__main__":
    main()
