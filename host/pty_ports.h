// The COM ports for Linux programs: every COM port link of the host gets a
// pseudo-terminal (host/pty_bridge.h) and a link to it in the host's links
// folder, DIR/COM3 -> /dev/pts/N, made when the port appears and removed
// when it goes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/host_folder.h"
#include "host/pty_bridge.h"

class PtyPorts {
 public:
  // The links go into `folder`, which stays open while this lives; log
  // receives one line per event; a failed open names the port's connection
  // status from `statuses` when given; `holders` names the socket's clients
  // that hold a port (its pseudo-terminal refuses opens meanwhile).
  PtyPorts(const HostFolder* folder, void (*log)(const std::string& line), PortStatusTexts* statuses = nullptr,
           PtyAccess access = {}, PortHolders* holders = nullptr);
  ~PtyPorts();
  void Start();
  void Stop();
  // The links made so far ("DIR/COM1 -> /dev/pts/4"), in port order.
  std::map<std::string, std::string> Links();
  // Checks the links now (also done once a second).
  void Scan();
  // Whether the port's pseudo-terminal holds the port open now.
  bool Holds(const std::string& port);
  const std::string& Dir() const { return folder_->Path(); }

 private:
  const HostFolder* folder_;
  void (*log_)(const std::string&);
  PortStatusTexts* statuses_;
  PtyAccess access_;
  PortHolders* holders_;
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<PtyBridge>> bridges_;
  std::atomic<bool> stop_{false};
  std::thread scanner_;
};
