// The interface between a COM port and its redirector. Both ends implement
// UARTClient; the port's VirtualUART joins them through two UARTChannels, so
// neither end ever holds the other's pointer. Transmit channel: the port
// writes, the redirector receives; receive channel: the other way round.
//
// Rules for every caller:
//  - data and setting calls reach a client only at PASSIVE_LEVEL, bracketed
//    by the client's Lock and Unlock (the redirector's Lock is a kernel mutex
//    its holder may take again; the port's does nothing);
//  - PortOpen, PortReopen, PortClose, CompleteOpen, GetCredentials and the
//    two Supports queries are called without that bracket;
//  - CompleteOpen may come from any thread at up to DISPATCH_LEVEL.
#pragma once

#include "platform/ke/ntdef.h"

class VirtualUART;

// Modem-line bits (SetModemLines, the UART's line word, the published line state).
enum UARTLines : ULONG {
  LINE_DTR = 0x1,     // port -> server
  LINE_RTS = 0x2,     // port -> server
  LINE_BREAK = 0x4,   // port: break on; server: a break was received
  LINE_CTS = 0x8,     // server -> port
  LINE_CD = 0x10,     // server -> port
  LINE_DSR = 0x20,    // server -> port
  LINE_RING = 0x40,   // server -> port
  LINE_ENGINE_READY = 0x4000,  // the redirector's connection engine is ready (line word only)
  LINE_RX_DRAINED = 0x8000,    // a read left the port's receive buffer empty (line word only)
};

// Flow-control bits (SetFlowControl). 0x1-0x4 input group, 0x8-0x20 output group.
enum UARTFlow : ULONG {
  FLOW_IN_XON = 0x1,
  FLOW_RTS = 0x2,
  FLOW_DTR = 0x4,
  FLOW_OUT_XON = 0x8,
  FLOW_CTS = 0x10,
  FLOW_DSR = 0x20,
};
constexpr ULONG FLOW_INPUT_GROUP = 0x7;
constexpr ULONG FLOW_OUTPUT_GROUP = 0x38;

// Line errors (ReportCommErrors), the Windows values.
constexpr ULONG CE_RXOVER = 0x1;
constexpr ULONG CE_OVERRUN = 0x2;
constexpr ULONG CE_RXPARITY = 0x4;
constexpr ULONG CE_FRAME = 0x8;
constexpr ULONG CE_TXFULL = 0x100;

// TransmitReady reasons.
constexpr ULONG TRANSMIT_READY_WORKER = 1;  // on the port's worker thread: move data now
constexpr ULONG TRANSMIT_READY_OTHER = 2;   // another context: schedule the transfer

class UARTClient {
 public:
  // Bytes accepted, 0 to length; fewer means the sink is full.
  virtual LONG ReceiveData(const UCHAR* bytes, LONG length);
  // Bytes the callee moved in this call; callers that loop stop at 0 or below.
  virtual LONG TransmitReady(ULONG reason);
  virtual void SetBaudRate(ULONG baud);
  // Data bits 5-8; parity letter 'N' 'O' 'E' 'M' 'S'; stop code 1 or 2.
  virtual void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode);
  virtual void FlushRX();
  virtual void FlushTX();
  virtual void SetModemLines(ULONG value, ULONG mask);
  virtual void ReportCommErrors(ULONG errors);
  virtual void SetFlowControl(ULONG flow);
  virtual bool PortOpen(VirtualUART* uart);
  virtual bool PortClose(VirtualUART* uart);
  virtual void DetachUART();
  virtual void Lock();
  virtual void Unlock();
  virtual bool PortReopen(VirtualUART* uart);
  virtual void CompleteOpen(ULONG connectionStatus);
  virtual bool SupportsDeferredOpen();
  virtual bool SupportsCredentialPrompt();
  virtual bool GetCredentials(char* user, LONG userSize, char* password, LONG passwordSize);
  // 1 = send XON, 2 = send XOFF.
  virtual void SetXonXoff(ULONG request);

 protected:
  ~UARTClient() = default;  // the ends are owned and deleted as what they are
};

// Takes a client's Lock for the lifetime of the guard (a null client: nothing).
class UARTClientLock {
 public:
  explicit UARTClientLock(UARTClient* client) : client_(client) {
    if (client_ != nullptr) client_->Lock();
  }
  ~UARTClientLock() {
    if (client_ != nullptr) client_->Unlock();
  }
  UARTClientLock(const UARTClientLock&) = delete;
  UARTClientLock& operator=(const UARTClientLock&) = delete;

 private:
  UARTClient* client_;
};
