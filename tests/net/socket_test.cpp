// Socket results and texts, the status translations, and the forwarding rules
// of the pipe bases over a three-layer stack.
#include <gtest/gtest.h>

#include <string>

#include "net/pipe.h"

namespace {

std::string Text(int code, ULONG value, SIZE_T size = 128) {
  char buffer[256];
  buffer[0] = 'x';
  SocketErrorText(code, value, buffer, size);
  return buffer;
}

TEST(SocketErrorText, TextsAndFallbacks) {
  EXPECT_EQ(Text(-2, 0xC0000236), "WINSOCK: TCP config error c0000236");
  EXPECT_EQ(Text(-12, 0), "WINSOCK: connection refused");
  EXPECT_EQ(Text(2, 0), "DNS: domain name does not exist");
  EXPECT_EQ(Text(3, 0), "DNS: server failure, unable to process query");
  EXPECT_EQ(Text(6, 0x1234), "WINSOCK: TCP config error 00001234");
  EXPECT_EQ(Text(-11, 7), "WINSOCK: TCP config error 00000007");
  EXPECT_EQ(Text(-14, 0), "WINSOCK: could not locate and/or load WINSOCK.DLL");
  EXPECT_EQ(Text(0, 5), "");
  EXPECT_EQ(Text(-12, 0, 127), "");
}

TEST(StatusTranslation, TablesDifferWhereTheySay) {
  struct Row {
    ULONG status;
    int winsock;
    int socket;
  };
  const Row rows[] = {
      {0x103, 0, 0},
      {0xC000020A, 10048, -7},
      {0xC0000238, 10048, -14},
      {0xC0000206, 10040, -2},
      {0xC0000236, 10061, -12},
      {0xC000020D, 10054, -9},
      {0xC00000B5, 10060, -5},
      {0xC000023B, 10056, -6},
      {0xC0000010, 10013, -2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(NtStatusToWinsockError(static_cast<NTSTATUS>(r.status)), r.winsock) << std::hex << r.status;
    EXPECT_EQ(NtStatusToSocketError(static_cast<NTSTATUS>(r.status)), r.socket) << std::hex << r.status;
  }
}

// The bottom of a test stack: a socket that records what reaches it.
class BottomSocket : public StreamSocket {
 public:
  using StreamSocket::StreamSocket;
  int ConnectTo(const char* host, USHORT port) override {
    ++connects;
    return 0;
  }
  int connects = 0;
};

class BottomFactory : public SocketFactory {
 public:
  Socket* createServer(SocketEventSink* owner, TimerTable*, MutexHolder* lock) override {
    bottom = new BottomSocket(static_cast<StreamSocketEventSink*>(owner), lock);
    return bottom;
  }
  BottomSocket* bottom = nullptr;
};

class PipeFactory : public SocketFactory {
 public:
  using SocketFactory::SocketFactory;
  Socket* createServer(SocketEventSink* owner, TimerTable* table, MutexHolder* lock) override {
    return static_cast<StreamSocket*>(new Pipe(static_cast<StreamSocketEventSink*>(owner), next_, table, lock));
  }
};

struct Recorder : StreamSocketEventSink {
  int ReadyToSend() override { return ++sends; }
  int ReadyToReceive() override { return ++receives; }
  int announceDebug(const char* text) override {
    last = text;
    return 0;
  }
  int ConnectionOpened(int status, const SocketAddress*, USHORT port) override {
    openedStatus = status;
    openedPort = port;
    return ++opened;
  }
  int sends = 0, receives = 0, opened = 0, openedStatus = 1, openedPort = 1;
  std::string last;
};

struct Stack {
  BottomFactory bottom;
  PipeFactory middle{&bottom};
  Recorder owner;
  Pipe* top = new Pipe(&owner, &middle, nullptr, nullptr);
  Pipe* mid = static_cast<Pipe*>(top->Lower());
  ~Stack() { delete top; }
};

TEST(Pipe, FlagsMirrorTheBottomSocketAndGateDataEvents) {
  Stack s;
  EXPECT_EQ(s.top->GetTransportSocket(), s.bottom.bottom);
  EXPECT_EQ(s.top->ReceiveNotify(true, false), 1);
  EXPECT_EQ(s.mid->NotifyFlags(), s.bottom.bottom->NotifyFlags());
  EXPECT_EQ(s.top->NotifyFlags(), 1u);

  // Only the receive bit is set, yet ReadyToSend passes.
  s.bottom.bottom->NotifyReadyToSend();
  EXPECT_EQ(s.owner.sends, 1);

  s.top->CancelNotify(true, true);
  EXPECT_EQ(s.top->NotifyFlags(), 0u);
  s.bottom.bottom->NotifyReadyToReceive();
  s.mid->ReadyToReceive();
  EXPECT_EQ(s.owner.receives, 0);
  s.mid->announceDebug("still told");
  EXPECT_EQ(s.owner.last, "still told");
}

TEST(Pipe, ConnectionEventsPassAPipeButNotAPipeBase) {
  Stack s;
  s.bottom.bottom->NotifyConnectionOpened(SOCKERR_REFUSED, nullptr, 0);
  EXPECT_EQ(s.owner.opened, 1);
  EXPECT_EQ(s.owner.openedStatus, SOCKERR_REFUSED);
  EXPECT_EQ(s.owner.openedPort, 0);

  Recorder owner;
  PipeBase base(&owner, nullptr);
  base.ConnectionOpened(SOCKERR_REFUSED, nullptr, 0);
  EXPECT_EQ(owner.opened, 0);
  EXPECT_EQ(base.ConnectTo("host", 23), 0);
  EXPECT_EQ(base.AcceptFrom(nullptr, nullptr, nullptr, nullptr), SOCKERR_REFUSED);
  EXPECT_EQ(s.top->ConnectTo("host", 23), 0);
  EXPECT_EQ(s.bottom.bottom->connects, 1);
}

TEST(Pipe, WithoutLowerSocketEveryOperationAnswersNoMemory) {
  Recorder owner;
  Pipe pipe(&owner, nullptr, nullptr, nullptr);
  EXPECT_EQ(pipe.Send("x", 1), SOCKERR_NO_MEMORY);
  EXPECT_EQ(pipe.ConnectTo("h", 1), SOCKERR_NO_MEMORY);
  EXPECT_EQ(pipe.ReceiveNotify(true, true), SOCKERR_NO_MEMORY);
  pipe.Lock();
  pipe.Unlock();
}

TEST(Socket, BaseDefaults) {
  Recorder owner;
  StreamSocket s(&owner, nullptr);
  s.Lock();  // null lock: nothing happens
  s.Unlock();
  EXPECT_EQ(s.ReceiveNotify(false, false), 1);
  EXPECT_EQ(s.NotifyFlags(), 0u);
  EXPECT_EQ(s.ResolveName(nullptr, "x"), SOCKERR_FAILED);
  EXPECT_EQ(s.AcceptFrom(nullptr, nullptr, nullptr, nullptr), SOCKERR_REFUSED);
}

TEST(Socket, LockTakesTheMutexTheHolderPointsAt) {
  MutexHolder holder = nullptr;
  CreateMutexObject(holder);
  ASSERT_NE(holder, nullptr);
  Recorder owner;
  StreamSocket s(&owner, &holder);
  s.Lock();
  s.Lock();  // the owner's thread may take it again
  s.Unlock();
  s.Unlock();
  DestroyMutexObject(holder);
}

}  // namespace
