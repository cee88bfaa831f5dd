// A serial device server for load runs on 127.0.0.1: thousands of Telnet
// connections with COM Port Control on a few epoll threads. Each connection
// agrees to binary mode, suppress-go-ahead and COM-PORT-OPTION, answers every
// COM Port Control request as a server whose serial line takes any setting,
// sinks the data it receives and, once the client has set a baud rate and
// sourcing has begun, sources data at that rate as a serial line would
// deliver it. It counts what each connection carries and when, for rates
// measured over a window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

class Rfc2217LoadServer {
 public:
  // Bytes per second that a line carries at `baud`.
  using LineRate = double (*)(uint32_t baud);

  // One connection's figures; written by its server thread, read by anyone.
  struct Figures {
    std::atomic<uint32_t> baud{0};         // last SET-BAUDRATE, 0 before one
    std::atomic<uint64_t> received{0};     // data bytes from the client
    std::atomic<uint64_t> sourced{0};      // data bytes sent to the client
    // The first and last points inside the measuring window: when a
    // receive's last segment reached the socket (the kernel's time, ns on
    // the steady clock), and the bytes received up to and with it. The
    // server's own waits for the CPU do not move them.
    std::atomic<int64_t> firstAt{0}, lastAt{0};
    std::atomic<uint64_t> firstBytes{0}, lastBytes{0};
    // For a session that never streams: the client's TCP port, the COM Port
    // Control requests it made (a bit per code) and the options it agreed.
    std::atomic<uint16_t> clientPort{0};
    std::atomic<uint32_t> requests{0}, requestCodes{0};
    std::atomic<uint32_t> optionsAgreed{0};  // bits 0-2 we will, 4-6 he will: binary, SGA, COM port
  };

  Rfc2217LoadServer(int threads, LineRate rate);
  ~Rfc2217LoadServer();  // stops
  Rfc2217LoadServer(const Rfc2217LoadServer&) = delete;
  Rfc2217LoadServer& operator=(const Rfc2217LoadServer&) = delete;

  // Listens on 127.0.0.1 and starts the threads; false with errno set.
  bool Start();
  void Stop();
  unsigned short Port() const { return port_; }

  // Burst starts are recorded from `startNs` to `endNs` (steady clock).
  void SetWindow(int64_t startNs, int64_t endNs);
  // Lines bring data from now on: a session that set its baud rate before
  // owes nothing for the time before, so the ports opened first do not meet
  // a backlog when their application starts to read.
  void StartSourcing();
  // Connections accepted so far; each one's figures stay until the server goes.
  std::vector<const Figures*> Connections();
  // CPU seconds that the server's threads have used.
  double CpuSeconds();

  struct Connection;
  struct Worker;

 private:
  int threadCount_;
  LineRate rate_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> windowStart_{INT64_MAX}, windowEnd_{INT64_MAX};
  std::atomic<int64_t> sourcingFrom_{INT64_MAX};
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace bench
