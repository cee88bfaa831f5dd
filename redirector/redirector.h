// The network end of one virtual COM port: the UARTClient that the port's
// VirtualUART attaches as its redirector. The base keeps what every
// redirector needs whatever its network side is: the line settings the port
// gave last, the modem-status word the network side presents to the port, a
// receive ring for network data the port has not taken yet, a text buffer,
// the mutex that serialises the redirector, and three timers that move data
// towards the port on the port's worker thread. DCERedirector supplies the
// network side; the base is never used alone.
#pragma once

#include "core/port_status.h"
#include "core/ring_buffer.h"
#include "core/sync.h"
#include "core/timer_table.h"
#include "serial/uart_channel.h"
#include "serial/uart_client.h"

class VirtualUART;

class Redirector : public UARTClient, public TimerClient {
 public:
  static constexpr ULONG kTextSize = 512;
  static constexpr ULONG kDeliverStep = 256;
  // The lines the network side presents to the port.
  static constexpr ULONG kInputLines = LINE_CTS | LINE_CD | LINE_DSR | LINE_ENGINE_READY;

  // Attaches to uart (when given); the timer table is the port's.
  Redirector(VirtualUART* uart, TimerTable* table);
  ~Redirector() override;

  // True when the text buffer and the mutex exist; a redirector without them
  // is deleted by its factory.
  bool Constructed() const { return text_ != nullptr && mutex_ != nullptr; }

  // ---- UARTClient -------------------------------------------------------------
  LONG TransmitReady(ULONG reason) override;
  void SetBaudRate(ULONG baud) override;
  void SetLineControl(ULONG dataBits, ULONG parity, ULONG stopCode) override;
  void FlushRX() override;
  void FlushTX() override;
  void SetModemLines(ULONG value, ULONG mask) override;
  bool PortOpen(VirtualUART* uart) override;
  bool PortClose(VirtualUART* uart) override;
  void DetachUART() override;

  // ---- the redirector's own operations ----------------------------------------
  virtual LONG ResumeReceive() { return 0; }
  void GetLineControl(ULONG* parity, ULONG* dataBits, ULONG* stopCode) const;
  virtual LONG SetBreak(ULONG on) { return 0; }
  virtual LONG SetDTR(ULONG on) { return 0; }
  virtual LONG SetRTS(ULONG on) { return 0; }
  // Under Lock the word changes; the port hears it after Unlock.
  virtual void SetModemStatus(ULONG value, ULONG mask);
  // A text line in the port's trace.
  virtual void Log(const char* text);
  // Runs the port's transmit pump until it moves nothing. Takes Lock.
  virtual void DrainToPort();
  // Network data from the receive ring to the port, 256 bytes a step; the
  // bytes moved. Takes Lock for each step.
  virtual LONG DeliverToPort();

  // Worker thread, under Lock (the worker holds it around every timer).
  ULONG timeoutExpired(TimerSlot* handle, ULONG cookie) override;

  // Arm the drain (deliver) timer when it is not armed; an armed timer keeps
  // its expiry. Any thread at PASSIVE_LEVEL.
  void ScheduleDrain(ULONG ms);
  void ScheduleDeliver(ULONG ms);
  void CancelTimers();

  // The port's status record writer; stored and cleared by the status binding.
  ConnectionInfo** StatusSlot() { return &status_; }
  ConnectionInfo* Status() const { return status_; }

  VirtualUART* UART() const { return uart_; }
  UARTChannel* Channel() const { return channel_; }
  ULONG Baud() const { return baud_; }
  ULONG Parity() const { return parity_; }
  ULONG DataBits() const { return dataBits_; }
  ULONG StopCode() const { return stopCode_; }
  ULONG FlowBits() const { return flow_; }
  ULONG ModemStatus() const { return modemStatus_; }
  bool IsOpen() const { return open_; }
  MutexHolder& Mutex() { return mutex_; }
  RingBuffer& ReceiveRing() { return receiveRing_; }
  RingBuffer& SecondRing() { return secondRing_; }

 protected:
  VirtualUART* uart_ = nullptr;
  UARTChannel* channel_ = nullptr;  // receive channel: network to port
  ConnectionInfo* status_ = nullptr;
  RingBuffer receiveRing_;
  RingBuffer secondRing_;
  char* text_ = nullptr;
  ULONG textSize_ = kTextSize;
  ULONG baud_ = 9600;
  ULONG parity_ = 'N';
  ULONG dataBits_ = 8;
  ULONG stopCode_ = 1;
  ULONG flow_ = 0;
  ULONG modemStatus_ = 0;
  bool open_ = false;
  MutexHolder mutex_ = nullptr;
  TimerSlot* deliverTimer_ = nullptr;
  TimerSlot* drainTimer_ = nullptr;
  TimerSlot* transmitReadyTimer_ = nullptr;
};
