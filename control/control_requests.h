// The control device's request codes and the byte layout of their records,
// as user-mode tools send them (buffered I/O, little-endian).
#pragma once

#include "platform/io/io.h"

constexpr ULONG CtlCode(ULONG function) { return CTL_CODE(0x22, function, METHOD_BUFFERED, FILE_ANY_ACCESS); }

constexpr ULONG CTLIOCTL_AUTOCONFIG = CtlCode(0x801);
constexpr ULONG CTLIOCTL_CONFIGURE = CtlCode(0x802);
constexpr ULONG CTLIOCTL_PORTCOUNTS = CtlCode(0x808);
constexpr ULONG CTLIOCTL_TRACEOPEN = CtlCode(0x820);
constexpr ULONG CTLIOCTL_TRACERESET = CtlCode(0x821);
constexpr ULONG CTLIOCTL_ACTIVITYOPEN = CtlCode(0x822);
constexpr ULONG CTLIOCTL_CONNINFOOPEN = CtlCode(0x823);
constexpr ULONG CTLIOCTL_TRACEFILTER = CtlCode(0x826);
constexpr ULONG CTLIOCTL_TRACEECHO = CtlCode(0x827);
constexpr ULONG CTLIOCTL_TLSSETTINGS = CtlCode(0x830);
constexpr ULONG CTLIOCTL_CREDENTIALPROMPT = CtlCode(0x860);
static_assert(CTLIOCTL_AUTOCONFIG == 0x222004 && CTLIOCTL_TRACEOPEN == 0x222080 &&
              CTLIOCTL_CREDENTIALPROMPT == 0x222180);

// AutoConfigRequest
constexpr ULONG AUTOCONFIG_START = 0, AUTOCONFIG_STOP = 1, AUTOCONFIG_GETNOTIFICATION = 2;
constexpr ULONG SESSION_SERVER = 0, SESSION_PROXYDETECT = 2, SESSION_PROXYTEST = 3;
constexpr ULONG kAutoConfigHeader = 24;
constexpr ULONG kAutoConfigStartServer = 488, kAutoConfigStartType1 = 216, kAutoConfigStartProxyDetect = 544,
                kAutoConfigStartProxyTest = 816, kAutoConfigStop = 24, kAutoConfigGetNotification = 232;
// The proxy test record followed by the name of the host to reach through
// the proxy (256 bytes at 816; empty: the global ProxyTestHostName). Its
// size field says 1072; the 816-byte record stays as it is.
constexpr ULONG kAutoConfigStartProxyTestNamed = 1072, kProxyTestTargetNameAt = 816, kProxyTestTargetNameSize = 256;

// ConfigureRequest
constexpr ULONG CONFIGURE_PORTLIST = 2;
constexpr ULONG CONFIGURE_CREDENTIALS = 512;
// The exact length of a configure request of the type; 0 when none is valid.
constexpr ULONG ConfigureLength(ULONG type) {
  switch (type) {
    case 1: return 81940;
    case 2: return 65552;
    case 4: case 8: return 584;
    case 16: return 68;
    case 32: return 20;
    case 64: return 32788;
    case 256: return 588;
    case 512: return 148;
    default: return 0;
  }
}

constexpr ULONG kPortCountsLength = 16;
constexpr ULONG kTraceFilterLength = 65540;
constexpr ULONG kTraceEchoLength = 22;

// TLSSettingsRequest exact lengths by op.
constexpr ULONG TlsSettingsLength(ULONG op) {
  switch (op) {
    case 0: return 1048;
    case 1: return 456;
    case 2: return 148;
    case 3: return 656;
    case 4: return 528;
    case 5: return 144;
    default: return 0;
  }
}
