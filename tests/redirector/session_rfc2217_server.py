#!/usr/bin/python3
"""rfc2217_server.py for bulk transfers: the loop:// port holds 4 MiB (its
default of 4096 bytes would stall a large write), and the "serial HEX" lines
of the data are left out of the output."""
import os
import runpy
import sys

from serial.urlhandler.protocol_loop import Serial as LoopSerial

_init = LoopSerial.__init__


def _bigger(self, *args, **kwargs):
    _init(self, *args, **kwargs)
    self.buffer_size = 4 << 20


LoopSerial.__init__ = _bigger


class _Quiet:
    def __init__(self, out):
        self.out = out

    def write(self, text):
        if not text.startswith("serial "):
            self.out.write(text)

    def flush(self):
        self.out.flush()


sys.stdout = _Quiet(sys.stdout)
runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "rfc2217_server.py"), run_name="__main__")
