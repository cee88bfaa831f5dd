// Socket result texts and the translations of transport status codes.
#include <cstdio>

#include "net/socket.h"
#include "platform/ke/rtl.h"

namespace {

constexpr ULONG U(NTSTATUS s) { return static_cast<ULONG>(s); }

const char* ResultText(int code) {
  switch (code) {
    case SOCKERR_NO_MEMORY: return "WINSOCK: out of memory and/or net resources";
    case SOCKERR_NETWORK: return "WINSOCK: network error";
    case SOCKERR_ALREADY_OPEN: return "WINSOCK: socket already open";
    case SOCKERR_BAD_ADDRESS: return "WINSOCK: unknown/bad IP address";
    case SOCKERR_NOT_OPEN: return "WINSOCK: socket not open";
    case SOCKERR_NO_RESPONSE: return "WINSOCK: no response from host";
    case SOCKERR_REFUSED: return "WINSOCK: connection refused";
    case SOCKERR_PORT_IN_USE: return "WINSOCK: port in use";
    case SOCKERR_NO_WINSOCK: return "WINSOCK: could not locate and/or load WINSOCK.DLL";
    case SOCKERR_NO_DISPATCH: return "WINSOCK: could not initialize event dispatching";
    case SOCKERR_WINSOCK_INIT: return "WINSOCK: could not initialize WINSOCK.DLL";
    default: return nullptr;
  }
}

const char* ResolverText(int code) {
  switch (code) {
    case 1: return "DNS: unable to interpret query";
    // Status 2 is the resolver's "name not found" and 3 its "no usable
    // answer in time / every server failed": each gets the text that says so.
    case 2: return "DNS: domain name does not exist";
    case 3: return "DNS: server failure, unable to process query";
    case 4: return "DNS: query type not implemented";
    case 5: return "DNS: server refused to process query";
    default: return nullptr;
  }
}

}  // namespace

void SocketErrorText(int code, ULONG value, char* buffer, SIZE_T size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (size < 128 || code == 0) return;
  const char* text = code > 0 ? ResolverText(code) : ResultText(code);
  if (text) {
    RtlStringCbCopyA(buffer, size, text);
  } else {
    RtlStringCbPrintfA(buffer, size, "WINSOCK: TCP config error %08x", value);
  }
}

int NtStatusToWinsockError(NTSTATUS status) {
  switch (U(status)) {
    case 0x00000000: case 0x00000103: return 0;
    case 0x80000005: case 0xC0000206: return 10040;
    case 0xC000000D: return 10022;
    case 0xC0000023: case 0xC000009A: return 10055;
    case 0xC0000034: return 10009;
    case 0xC00000B5: return 10060;
    case 0xC0000120: case 0xC0000240: return 10004;
    case 0xC0000141: case 0xC0000207: return 10047;
    case 0xC0000209: case 0xC000020B: return 10049;
    case 0xC000020A: case 0xC0000238: return 10048;
    case 0xC000020D: return 10054;
    case 0xC0000236: return 10061;
    case 0xC0000239: case 0xC000023A: return 10057;
    case 0xC000023B: return 10056;
    case 0xC000023C: return 10051;
    case 0xC000023D: return 10065;
    case 0xC000023E: case 0xC000023F: return 10043;
    case 0xC0000241: return 10053;
    default: return 10013;
  }
}

int NtStatusToSocketError(NTSTATUS status) {
  switch (U(status)) {
    case 0x00000000: case 0x00000103: return 0;
    case 0x80000005: return SOCKERR_OVERFLOW;
    case 0xC000009A: return SOCKERR_NO_MEMORY;
    case 0xC00000B5: case 0xC000023C: case 0xC000023D: return SOCKERR_NETWORK;
    case 0xC0000141: case 0xC0000207: case 0xC0000209: case 0xC000020A: case 0xC000020B: case 0xC000023E:
    case 0xC000023F:
      return SOCKERR_BAD_ADDRESS;
    case 0xC000020D: case 0xC0000239: case 0xC000023A: case 0xC0000241: return SOCKERR_NOT_OPEN;
    case 0xC0000236: return SOCKERR_REFUSED;
    case 0xC0000238: return SOCKERR_NO_WINSOCK;
    case 0xC000023B: return SOCKERR_ALREADY_OPEN;
    default: return SOCKERR_FAILED;
  }
}
