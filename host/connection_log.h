// What the host writes about the ports' connections: the driver's messages
// that tell how a connection goes (connected, refused, closed, retrying,
// listening, a deferred open's result), one line each as they happen. A
// failure names what failed (the address, the proxy, the server or caller
// that ended a connection), and it and what follows it make one line:
//
//   COM3: 192.0.2.7:4001: WINSOCK: connection refused; retry in 1840 ms
//   COM3: 192.0.2.7:4001: WINSOCK: connection refused; trying 192.0.2.8:4001
//   COM3: Connection closed by the server 192.0.2.7:4001; the port dials again when it is next opened
//
// A failure that nothing follows within a short wait is written alone,
// whatever else the port or the other ports report meanwhile.
//
// It also keeps each port's last connection status text, so that a failed
// open of the port can say why it failed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "host/daemon.h"
#include "platform/ke/ntdef.h"

class ConnectionLog : public HostMessages {
 public:
  ConnectionLog() = default;
  ~ConnectionLog() override;
  ConnectionLog(const ConnectionLog&) = delete;
  ConnectionLog& operator=(const ConnectionLog&) = delete;

  // Starts taking the driver's messages (one log at a time); `log`
  // receives each line ("COM3: ..."), from the log's own thread. Stop
  // writes what is still pending.
  void Start(void (*log)(const std::string& line)) override;
  void Stop() override;

  // The number of connection status texts the port has had, and the last one.
  unsigned long StatusCount(const std::string& port) override;
  std::string LastStatus(const std::string& port) override;

 private:
  struct Message {
    std::string port, text;
  };
  static void OnMessage(const char* portName, const char* text, ULONG length);
  void Take(Message m);
  void Run();
  void Handle(const Message& m);
  // Writes the port's pending failure, with what follows it ("" for nothing).
  void FlushPending(const std::string& port, const std::string& next = "");
  // Writes the failures whose wait for a retry line has ended.
  void FlushExpired(std::chrono::steady_clock::time_point now);

  void (*log_)(const std::string&) = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  std::map<std::string, std::pair<unsigned long, std::string>> statuses_;
  bool stopping_ = false;
  std::thread thread_;
  // Failures waiting for the retry line that may follow them, each until
  // its own deadline (log thread).
  struct Pending {
    std::string text;
    std::chrono::steady_clock::time_point deadline;
  };
  std::map<std::string, Pending> pending_;
};
