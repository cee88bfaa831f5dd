#!/usr/bin/python3
"""An RFC 2217 client for the tests: pyserial's rfc2217:// port, opened on
a loopback port given as the first argument (9600 8N1, DTR and RTS on).

Prints "open" once the port is open. Commands on stdin, each answered with
a line: "dtr 0|1", "rts 0|1", "break" -> "done"; "write HEX" -> "read HEX"
(what came back within 5 s); "baud N" -> "baud ok" or "baud rejected";
"quit" ends it.
"""
import sys
import time

import serial


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    url = "rfc2217://127.0.0.1:%s?timeout=10" % sys.argv[1]
    deadline = time.time() + 10
    while True:
        try:
            port = serial.serial_for_url(url, timeout=5)
            break
        except serial.SerialException as e:
            if time.time() > deadline:
                say("error %s" % e)
                return
            time.sleep(0.1)
    say("open")
    for line in sys.stdin:
        words = line.split()
        if not words or words[0] == "quit":
            break
        if words[0] == "dtr":
            port.dtr = words[1] == "1"
            say("done")
        elif words[0] == "rts":
            port.rts = words[1] == "1"
            say("done")
        elif words[0] == "break":
            port.send_break(0.05)
            say("done")
        elif words[0] == "write":
            data = bytes.fromhex(words[1])
            port.write(data)
            got = b""
            end = time.time() + 5
            while len(got) < len(data) and time.time() < end:
                got += port.read(len(data) - len(got))
            say("read " + got.hex())
        elif words[0] == "baud":
            try:
                port.baudrate = int(words[1])
                say("baud ok")
            except (ValueError, serial.SerialException):
                say("baud rejected")
    port.close()


if __name__ == "__main__":
    main()
