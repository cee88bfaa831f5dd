// The control device ("\Device\CSProxyDevice", link "CSSerialProxy"), through
// which user-mode tools register trace readers and status clients, count
// ports, store credentials, and reach the port list, credential prompts, TLS
// settings and sessions. Requests run on the callers' threads at
// PASSIVE_LEVEL; the members guard themselves.
#pragma once

#include "control/client_quota.h"
#include "control/serial_port_info.h"
#include "core/driver_components.h"
#include "core/list_node.h"
#include "core/status_clients.h"
#include "core/sync.h"
#include "core/trace_readers.h"
#include "serial/serial_control.h"
#include "platform/kit/kdevice.h"

constexpr ULONG kUnitMapSize = 4096;

// What clients may hold through the control device: its handles (one
// connection of the device socket holds at most 1024), status clients of
// both tables together (each maps two blocks into its caller), and trace
// readers (one per handle; each maps its buffer). Per handle, per user, in
// all, kept for administrators.
constexpr ClientQuotaLimits kHandleLimits{0, 2048, 8192, 1024};
constexpr ClientQuotaLimits kStatusClientLimits{16, 64, 512, 64};
constexpr ClientQuotaLimits kTraceReaderLimits{1, 4, 16, 0};

class ControlDeviceBase : public KDevice {
 public:
  ControlDeviceBase(PDRIVER_OBJECT driver, LONG unit);
  NTSTATUS ConstructionStatus() const { return status_; }
  NTSTATUS ConstructorStatus() const override { return status_; }
  LONG Unit() const { return unit_; }
  virtual bool TracksConfiguredUnits() const { return false; }

  NTSTATUS Create(PIRP irp) override;
  NTSTATUS Read(PIRP irp) override;
  NTSTATUS Write(PIRP irp) override;
  NTSTATUS FlushBuffers(PIRP irp) override;
  NTSTATUS QueryInformation(PIRP irp) override;
  NTSTATUS SetInformation(PIRP irp) override;

 protected:
  PDRIVER_OBJECT driver_;

 private:
  LONG unit_;
  NTSTATUS status_;
};

// The hooks through which the control device reaches members that other
// components provide (the port list update, the credential broker, TLS
// settings, session factories). A null hook answers as the component's
// absence requires.
class ControlRequestHandler {
 public:
  virtual ~ControlRequestHandler() = default;
  // Takes the IRP (STATUS_PENDING) or returns a status to complete it with.
  virtual NTSTATUS Handle(PIRP irp) = 0;
  // At the clean-up of a file object: ends what the file made here.
  virtual void FileCleanedUp(PVOID file) {}
};

class ControlDevice : public ControlDeviceBase, public ControlDeviceApi, public SerialControl {
 public:
  ControlDevice(PDRIVER_OBJECT driver, LONG unit);
  ~ControlDevice() override;

  bool TracksConfiguredUnits() const override { return true; }
  NTSTATUS MarkUnitConfigured(LONG unit) override;
  const UCHAR* ConfiguredUnits() override { return unitMap_; }
  UCHAR* UnitMap() { return unitMap_; }

  KDevice* FindSerialDevice(LONG unit);
  KDevice* FindSerialDeviceByName(const char* portName);

  // An open takes a place among the handles; a refusal is logged.
  NTSTATUS Create(PIRP irp) override;
  NTSTATUS DeviceControl(PIRP irp) override;
  // Clean-up of a file object: ends what it registered.
  NTSTATUS CleanUp(PIRP irp) override;
  // Close of a file object (no request of it is left): whatever a request
  // that raced the clean-up registered goes too, and its handle's place.
  NTSTATUS Close(PIRP irp) override;

  // What the COM ports ask of the control device.
  PortActivityEventSink* ActivityClients() override { return &activityClients_; }
  ConnectionInfoEventSink* ConnectionClients() override { return &connectionClients_; }
  RealTimeCredentials* Credentials() override { return credentials_; }
  void SetCredentials(RealTimeCredentials* broker) { credentials_ = broker; }

  ClientList& TraceReaders() { return traceReaders_; }
  ClientQuota& HandleQuota() { return handleQuota_; }
  ClientQuota& StatusClientQuota() { return statusClientQuota_; }
  ClientQuota& TraceReaderQuota() { return traceReaderQuota_; }
  PortActivityClientList& ActivityClientList() { return activityClients_; }
  ConnectionInfoClientList& ConnectionClientList() { return connectionClients_; }

  void SetPortListHandler(ControlRequestHandler* h) { portList_ = h; }
  void SetCredentialPromptHandler(ControlRequestHandler* h) { credentialPrompt_ = h; }
  void SetTlsSettingsHandler(ControlRequestHandler* h) { tlsSettings_ = h; }
  void SetAutoConfigHandler(ControlRequestHandler* h) { autoConfig_ = h; }
  // Called at a file object's clean-up before the lists are emptied.
  void SetCleanUpHook(void (*hook)(ControlDevice*, PVOID file)) { cleanUpHook_ = hook; }
  // A member made with the device and deleted with it.
  void Own(ControlRequestHandler* member) {
    for (auto& slot : owned_)
      if (!slot) {
        slot = member;
        return;
      }
  }

 private:
  NTSTATUS PortCounts(UCHAR* buffer);
  NTSTATUS Configure(PIRP irp, UCHAR* buffer, ULONG length);
  NTSTATUS StatusOpen(PIRP irp, bool activity);
  // A place in `quota` for the request's file object, charged to its
  // caller; a refusal is written to the event log.
  NTSTATUS TakePlace(ClientQuota& quota, PIRP irp);
  // Ends every object the file registered and gives their places back.
  void EndFile(PVOID file);

  ClientList traceReaders_;
  ClientQuota handleQuota_{"handle", kHandleLimits};
  ClientQuota statusClientQuota_{"status client", kStatusClientLimits};
  ClientQuota traceReaderQuota_{"trace reader", kTraceReaderLimits};
  UCHAR unitMap_[kUnitMapSize] = {};
  PortActivityClientList activityClients_;
  ConnectionInfoClientList connectionClients_;
  ControlRequestHandler* portList_ = nullptr;
  ControlRequestHandler* credentialPrompt_ = nullptr;
  ControlRequestHandler* tlsSettings_ = nullptr;
  ControlRequestHandler* autoConfig_ = nullptr;
  void (*cleanUpHook_)(ControlDevice*, PVOID) = nullptr;
  RealTimeCredentials* credentials_ = nullptr;
  ControlRequestHandler* owned_[8] = {};
};

// The global control device; null before start-up and after a failed one.
extern ControlDevice* controlDevice;

// controlDeviceFactory: a new control device for the unit (also stored in
// controlDevice), or null when there is no memory.
KDevice* CreateControlDevice(PDRIVER_OBJECT driver, LONG unit);
