#!/usr/bin/python3
"""A Linux serial program on a port's pseudo-terminal link, for the host's
tests. Modes:
  echo LINK SIZE             writes SIZE bytes while reading them back; "ok"
  send LINK SIZE             writes SIZE bytes, says "sent", closes at a line on stdin
  receive LINK SIZE          sends one byte once open (the server's cue), reads
                             SIZE bytes; "ok" when they are the pattern
  pattern FILE SIZE          writes the pattern to FILE
  hold LINK BAUD BITS PARITY STOP   opens with those settings, says "open",
                             closes at a line on stdin
  refuse LINK BAUD           asks for BAUD after 9600; prints the speed the
                             terminal holds then
  change LINK SIZE           writes SIZE "a" at 115200 8N1, says "sent"; at a line
                             on stdin changes to 57600 with two stop bits and at
                             once writes SIZE "b"; says "done", closes at a line
  nullmodem DIR              COM2 and COM1 of DIR both ways, COM1 reopened
  flushreply LINK BAUD SIZE  says "open"; at each line on stdin changes to BAUD
                             (then back), flushes its input, says "flushed" and
                             reads SIZE bytes of pattern; "ok" or what differs
"""
import sys
import termios
import threading
import time

import serial


def pattern(size):
    # Every byte value, runs of 0xFF and the flow-control characters among them.
    out = bytearray(size)
    x = 12345
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    for i in range(0, max(size - 64, 0), 4096):
        out[i:i + 64] = b"\xff" * 64
    return bytes(out)


def transfer(writer, reader, data, limit=60):
    got = bytearray()

    def read():
        end = time.time() + limit
        while len(got) < len(data) and time.time() < end:
            got.extend(reader.read(min(65536, len(data) - len(got))))

    t = threading.Thread(target=read)
    t.start()
    writer.write(data)
    t.join()
    return bytes(got)


def linked(one, two, limit=60):
    # Until bytes pass both ways: each side sends NUL until the other end sees
    # one, then a 0x01 after which the other end has read all the probes.
    def through(writer, reader):
        reader.timeout = 0.1
        end = time.time() + limit
        while time.time() < end:
            writer.write(b"\x00")
            if reader.read(1):
                break
        writer.write(b"\x01")
        while time.time() < end and reader.read(1) != b"\x01":
            pass
        reader.timeout = 1

    through(one, two)
    through(two, one)


def main():
    mode = sys.argv[1]
    if mode == "echo":
        s = serial.Serial(sys.argv[2], 115200, timeout=1)
        data = pattern(int(sys.argv[3]))
        got = transfer(s, s, data)
        print("ok" if got == data else "differs: %d of %d bytes" % (len(got), len(data)), flush=True)
    elif mode == "send":
        s = serial.Serial(sys.argv[2], 115200)
        s.write(pattern(int(sys.argv[3])))
        s.flush()
        print("sent", flush=True)
        sys.stdin.readline()
    elif mode == "receive":
        # The host dials once the port is open: the data may start late on a
        # busy machine, so only the overall deadline ends the wait.
        s = serial.Serial(sys.argv[2], 115200, timeout=1)
        # Opening flushes what the terminal had received; the server starts
        # at this byte, so nothing of its data comes before the flush.
        s.write(b"g")
        data = pattern(int(sys.argv[3]))
        got = bytearray()
        end = time.time() + 60
        while len(got) < len(data) and time.time() < end:
            got.extend(s.read(len(data) - len(got)))
        print("ok" if got == data else "differs: %d of %d bytes" % (len(got), len(data)), flush=True)
    elif mode == "pattern":
        with open(sys.argv[2], "wb") as f:
            f.write(pattern(int(sys.argv[3])))
    elif mode == "hold":
        s = serial.Serial(sys.argv[2], int(sys.argv[3]), bytesize=int(sys.argv[4]), parity=sys.argv[5],
                          stopbits=int(sys.argv[6]))
        print("open", flush=True)
        sys.stdin.readline()
        s.close()
        print("closed", flush=True)
    elif mode == "refuse":
        s = serial.Serial(sys.argv[2], 9600)
        time.sleep(0.3)
        s.baudrate = int(sys.argv[3])
        # The host sets the terminal back once it has seen the refused speed.
        end = time.time() + 20
        while termios.tcgetattr(s.fd)[5] != termios.B9600 and time.time() < end:
            time.sleep(0.01)
        print("speed", termios.tcgetattr(s.fd)[5] == termios.B9600 and 9600 or "other", flush=True)
    elif mode == "flushreply":
        s = serial.Serial(sys.argv[2], 115200, timeout=5)
        data = pattern(int(sys.argv[4]))
        print("open", flush=True)
        speeds = [int(sys.argv[3]), 115200]
        for line in sys.stdin:
            if not line.strip():
                break
            s.baudrate = speeds[0]
            speeds.reverse()
            termios.tcflush(s.fd, termios.TCIFLUSH)
            print("flushed", flush=True)
            got = bytearray()
            while len(got) < len(data):
                chunk = s.read(len(data) - len(got))
                if not chunk:
                    break
                got.extend(chunk)
            print("ok" if got == data else "differs: %d of %d bytes" % (len(got), len(data)), flush=True)
    elif mode == "change":
        s = serial.Serial(sys.argv[2], 115200)
        size = int(sys.argv[3])
        s.write(b"a" * size)
        print("sent", flush=True)
        sys.stdin.readline()
        s.apply_settings({"baudrate": 57600, "stopbits": 2})
        s.write(b"b" * size)
        print("done", flush=True)
        sys.stdin.readline()
    elif mode == "nullmodem":
        d = sys.argv[2]
        two = serial.Serial(d + "/COM2", 115200, timeout=1)
        one = serial.Serial(d + "/COM1", 115200, timeout=1)
        linked(one, two)  # COM1 dials COM2
        data = pattern(16 * 1024)  # 1.4 s at 115200 baud: the link is paced
        results = [transfer(one, two, data) == data, transfer(two, one, data) == data]
        one.close()
        time.sleep(0.5)
        one = serial.Serial(d + "/COM1", 115200, timeout=1)
        linked(one, two)
        results += [transfer(one, two, data) == data, transfer(two, one, data) == data]
        print(" ".join("ok" if r else "differs" for r in results), flush=True)


main()
