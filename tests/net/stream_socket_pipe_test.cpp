// The stream socket pipe over real loopback connections: data both ways,
// byte for byte, the peer's close after data, a reset, a refused connect.
#include "net/stream_socket_pipe.h"

#include "platform/ke/clock.h"
#include "tests/net/net_fixture.h"

namespace {

using namespace nettest;
using namespace testsupport;

struct PipeTest : ::testing::Test {
  TimerThread thread;
  Recorder rec;
  KStreamSocketPipe* pipe = nullptr;
  std::string out;
  size_t sent = 0;
  bool reading = true;

  void SetUp() override {
    pipe = new KStreamSocketPipe(&rec, thread.Table(), nullptr, 16, 6, nullptr);
    ASSERT_TRUE(pipe->HasEndpoint());
    rec.onReceive = [this] {
      if (!reading) return;
      char buf[4096];
      for (;;) {
        int n = pipe->Read(buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> l(rec.mu);
        rec.received.append(buf, static_cast<size_t>(n));
      }
    };
    rec.onSend = [this] { Pump(); };
  }
  void TearDown() override {
    thread.Run([this] { delete pipe; });
  }
  // Client thread: writes until the pipe takes no more.
  void Pump() {
    while (sent < out.size()) {
      int n = pipe->Write(out.data() + sent, static_cast<USHORT>(std::min<size_t>(60000, out.size() - sent)));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  void Send(std::string data) {
    thread.Run([&] {
      out = std::move(data);
      sent = 0;
      Pump();
      pipe->ReceiveNotify(false, true);
    });
  }
  int Connect(USHORT port) {
    NTSTATUS s = 0;
    thread.Run([&] { s = pipe->connect({port, INADDR_LOOPBACK}); });
    EXPECT_EQ(s, STATUS_PENDING);
    EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::opened) == 1; }));
    return rec.Get(&Recorder::openStatus);
  }
  size_t ReceivedSize() { return rec.Get(&Recorder::received).size(); }
};

TEST_F(PipeTest, DataBothWaysByteForByte) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  EXPECT_EQ(pipe->PipeStateValue(), PIPE_ESTABLISHED);
  EXPECT_NE(pipe->LocalAddress().port, 0);
  int peer = server.Accept();
  unsigned seed = 1;
  size_t total = 0;
  for (size_t size : {size_t{1}, size_t{5}, size_t{1023}, size_t{16384}, size_t{1} << 20}) {
    std::string data = Pattern(size, seed++);
    Send(data);
    EXPECT_TRUE(ReadExactly(peer, size) == data) << size;

    std::string back = Pattern(size, seed++);
    std::thread writer([&] { WriteAll(peer, back); });
    total += size;
    EXPECT_TRUE(WaitFor([&] { return ReceivedSize() == total; })) << size;
    writer.join();
    EXPECT_TRUE(rec.Get(&Recorder::received).substr(total - size) == back) << size;
  }
  close(peer);
  EXPECT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));
  EXPECT_EQ(rec.Get(&Recorder::closeStatus), 0);
}

TEST_F(PipeTest, PeerCloseAfterDataDeliversAllDataFirst) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  std::string data = Pattern(100000);
  std::thread writer([&] {
    WriteAll(peer, data);
    close(peer);
  });
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));
  writer.join();
  EXPECT_EQ(rec.Get(&Recorder::closeStatus), 0);
  EXPECT_TRUE(rec.Get(&Recorder::received) == data);
  EXPECT_EQ(pipe->PipeStateValue(), PIPE_CLOSED);
}

// Deliberate change: a client that stops reading keeps the data the peer
// sent before closing; the close is reported once it has read it all.
TEST_F(PipeTest, UnreadDataSurvivesThePeersClose) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  reading = false;
  std::string data = Pattern(5000);
  ASSERT_TRUE(WriteAll(peer, data));
  close(peer);
  ASSERT_TRUE(WaitFor([&] { return pipe->PipeStateValue() == PIPE_REMOTE_CLOSED; }));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(rec.Get(&Recorder::closed), 0);
  EXPECT_EQ(pipe->ReceiveCount(), 5000u);
  std::string got;
  thread.Run([&] {
    char buf[6000];
    int n = pipe->Read(buf, sizeof buf);
    got.assign(buf, n > 0 ? n : 0);
  });
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));
  EXPECT_EQ(rec.Get(&Recorder::closeStatus), 0);
}

// Deliberate change: a reset is reported as one, not as an orderly close.
TEST_F(PipeTest, PeerResetIsReportedAsReset) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));
  EXPECT_EQ(rec.Get(&Recorder::closeStatus), STATUS_CONNECTION_RESET);
}

TEST_F(PipeTest, RefusedConnectIsReportedOnce) {
  EXPECT_EQ(Connect(FreePort()), STATUS_CONNECTION_REFUSED);
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(rec.Get(&Recorder::opened), 1);
  EXPECT_EQ(rec.Get(&Recorder::closed), 0);
  EXPECT_EQ(pipe->PipeStateValue(), PIPE_CLOSED);
}

TEST_F(PipeTest, LocalDisconnectEndsWithoutConnectionClosed) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  thread.Run([&] { EXPECT_EQ(pipe->disconnect(true), STATUS_PENDING); });
  char c;
  EXPECT_LE(read(peer, &c, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return pipe->PipeStateValue() == PIPE_CLOSED; }));
  EXPECT_EQ(rec.Get(&Recorder::closed), 0);
  close(peer);
}

// A peer that never closes holds the pipe's orderly close only until the
// close's time-out: the connection is then reset and the pipe closed, with
// nothing reported to its client.
TEST_F(PipeTest, AnOrderlyCloseThePeerNeverAnswersEndsAtItsTimeOut) {
  platform::clock::ManualScope manual;
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  thread.Run([&] { EXPECT_EQ(pipe->disconnect(false), STATUS_PENDING); });
  char c;
  EXPECT_EQ(read(peer, &c, 1), 0);  // our close came; the peer keeps its side open
  ASSERT_TRUE(platform::clock::Settle());
  EXPECT_EQ(pipe->PipeStateValue(), PIPE_DISCONNECTING);
  platform::clock::Advance(kTdiDefaultReleaseTimeoutMs);
  ASSERT_TRUE(WaitFor([&] { return pipe->PipeStateValue() == PIPE_CLOSED; }));
  EXPECT_EQ(rec.Get(&Recorder::closed), 0);
  close(peer);
}

// A pipe that stalls ends the peer's reads instead of the test.
void NoEndlessReads(int peer) {
  timeval stall{20, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
}

// When the pipe raises ReadyToSend: after a write it refused or took only
// in part (once, when room returns), when the client asks, and for bytes it
// staged; a write taken whole, with nothing asked, raises none.
TEST_F(PipeTest, SendEventsOnlyWhenWanted) {
  struct Case {
    const char* name;
    size_t piece;    // bytes a write offers
    bool untilFull;  // write until refused (the peer reads nothing meanwhile)
    bool ask;        // ReceiveNotify(false, true) after the writes
    int events;      // ReadyToSend expected; -1: at least one
  };
  const Case cases[] = {
      {"taken whole", 1000, false, false, 0},
      {"taken whole, then asked", 1000, false, true, 1},
      {"refused", 60000, true, false, 1},
      {"refused, then asked", 60000, true, true, 1},
      {"small writes refused by the staging ring", 500, true, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread.Run([&] { delete pipe; });
    pipe = new KStreamSocketPipe(&rec, thread.Table(), nullptr, 16, 6, nullptr);
    std::atomic<int> events{0};
    {
      std::lock_guard<std::mutex> l(rec.mu);
      rec.opened = 0;
      rec.onSend = [&] { ++events; };
    }
    LoopbackListener server;
    ASSERT_EQ(Connect(server.port), 0);
    int peer = server.Accept();
    NoEndlessReads(peer);
    std::string data;
    bool refused = false;
    thread.Run([&] {
      std::string piece = Pattern(c.piece, 5);
      for (int i = 0; i < (c.untilFull ? 100000 : 1); ++i) {
        int n = pipe->Write(piece.data(), static_cast<USHORT>(piece.size()));
        if (n > 0) data.append(piece, 0, static_cast<size_t>(n));
        if (n < static_cast<int>(piece.size())) {
          refused = true;
          break;
        }
      }
      if (c.ask) pipe->ReceiveNotify(false, true);
    });
    EXPECT_EQ(refused, c.untilFull);
    EXPECT_TRUE(ReadExactly(peer, data.size()) == data);
    ASSERT_TRUE(WaitFor([&] { return pipe->SendsOutstanding() == 0 && (c.events == 0 || events > 0); }));
    ASSERT_TRUE(WaitUntilIdle());
    if (c.events >= 0) {
      EXPECT_EQ(events.load(), c.events);
    }
    close(peer);
    ASSERT_TRUE(WaitFor([&] { return rec.Get(&Recorder::closed) == 1; }));
    std::lock_guard<std::mutex> l(rec.mu);
    rec.closed = 0;
    rec.onSend = nullptr;
  }
}

// Bytes staged behind sends in flight go out without the client asking or
// writing again: the sends' completions flush them.
TEST_F(PipeTest, StagedBytesGoOutUnasked) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  NoEndlessReads(peer);
  std::string data;
  bool staged = false;
  thread.Run([&] {
    std::string piece = Pattern(500, 9);
    for (int i = 0; i < 100000 && !staged; ++i) {
      staged = pipe->SendsOutstanding() > 2;  // the next small write is staged
      if (pipe->Write(piece.data(), static_cast<USHORT>(piece.size())) != 500) break;
      data += piece;
    }
  });
  ASSERT_TRUE(staged);
  EXPECT_TRUE(ReadExactly(peer, data.size()) == data);
  close(peer);
}

// An echo that asks for receive events only, as an owner that never asked
// for send events: what it could not write waits for the ReadyToSend that
// the pipe raises when its sends complete, and once its buffer has room it
// asks for receive events again. With the client's events on its own thread,
// and on the transport's under its named lock, every byte comes back.
class PipeEcho : public PipeTest, public ::testing::WithParamInterface<bool> {
 protected:
  static constexpr size_t kHeld = 8192;  // the echo's own buffer
  MutexHolder mutex = nullptr;
  std::string held;
  bool paused = false;  // data left in the pipe: receive events asked for again later
  std::atomic<int> waits{0};  // writes that found no room

  void SetUp() override {
    PipeTest::SetUp();
    CreateMutexObject(mutex);
    if (GetParam()) pipe->SetClientLock(&mutex);
    rec.onReceive = [this] {
      LockMutexObject(mutex);  // taken already on the transport's thread
      char buf[kHeld];
      while (held.size() < kHeld) {
        int n = pipe->Read(buf, static_cast<USHORT>(kHeld - held.size()));
        if (n <= 0) break;
        held.append(buf, static_cast<size_t>(n));
      }
      Flush();
      if (held.size() == kHeld) paused = true;
      UnlockMutexObject(mutex);
    };
    rec.onSend = [this] {
      LockMutexObject(mutex);
      Flush();
      if (paused && held.size() < kHeld / 2) {
        paused = false;
        pipe->ReceiveNotify(true, false);
      }
      UnlockMutexObject(mutex);
    };
  }
  void TearDown() override {
    PipeTest::TearDown();
    DestroyMutexObject(mutex);
  }
  void Flush() {
    while (!held.empty()) {
      int n = pipe->Write(held.data(), static_cast<USHORT>(held.size()));
      if (n <= 0) {
        ++waits;
        break;
      }
      held.erase(0, static_cast<size_t>(n));
    }
  }
};

TEST_P(PipeEcho, EveryByteComesBackWithReceiveEventsOnly) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  timeval stall{20, 0};  // a stalled echo ends the peer's reads and writes
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  thread.Run([&] {
    LockMutexObject(mutex);
    pipe->ReceiveNotify(true, false);
    UnlockMutexObject(mutex);
  });
  std::string data = Pattern(8 << 20, 3);
  std::thread writer([&] { WriteAll(peer, data); });
  // The peer reads once the echo had to wait for room: more than the
  // sockets between them hold goes round.
  EXPECT_TRUE(WaitFor([&] { return waits > 0; }));
  std::string back = ReadExactly(peer, data.size());
  writer.join();
  EXPECT_EQ(back.size(), data.size()) << "the echo stalled";
  EXPECT_TRUE(back == data);
  close(peer);
}

INSTANTIATE_TEST_SUITE_P(ClientThreadAndNamedLock, PipeEcho, ::testing::Bool());

// A client that asks for receive and send events again before and after it
// reads all it is given (as the redirector does: it first hands what it holds
// to its port, which asks for more) is told of room after each chunk, and is
// never called again for data it has already read.
class PipeReadAndAsk : public PipeTest, public ::testing::WithParamInterface<bool> {
 protected:
  MutexHolder mutex = nullptr;
  std::atomic<int> receives{0}, emptyReceives{0}, sends{0};

  void SetUp() override {
    PipeTest::SetUp();
    CreateMutexObject(mutex);
    if (GetParam()) pipe->SetClientLock(&mutex);
    rec.onReceive = [this] {
      LockMutexObject(mutex);
      pipe->ReceiveNotify(true, true);
      char buf[4096];
      size_t got = 0;
      for (;;) {
        int n = pipe->Read(buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        std::lock_guard<std::mutex> l(rec.mu);
        rec.received.append(buf, static_cast<size_t>(n));
      }
      pipe->ReceiveNotify(true, true);
      if (got == 0) ++emptyReceives;
      ++receives;
      UnlockMutexObject(mutex);
    };
    rec.onSend = [this] { ++sends; };
  }
  void TearDown() override {
    PipeTest::TearDown();
    DestroyMutexObject(mutex);
  }
};

TEST_P(PipeReadAndAsk, NoReceiveEventForDataAlreadyReadAndRoomAnsweredEachTime) {
  LoopbackListener server;
  ASSERT_EQ(Connect(server.port), 0);
  int peer = server.Accept();
  thread.Run([&] {
    LockMutexObject(mutex);
    pipe->ReceiveNotify(true, false);
    UnlockMutexObject(mutex);
  });
  constexpr int kChunks = 50;
  std::string data = Pattern(kChunks * 600, 5);
  for (int i = 0; i < kChunks; ++i) {
    // One chunk at a time: each one is read and answered before the next.
    ASSERT_TRUE(WriteAll(peer, data.substr(static_cast<size_t>(i) * 600, 600)));
    ASSERT_TRUE(WaitFor([&] { return ReceivedSize() == static_cast<size_t>(i + 1) * 600 && sends == receives; }))
        << "chunk " << i << ": " << receives << " receive events, " << sends << " send events";
  }
  EXPECT_TRUE(rec.Get(&Recorder::received) == data);
  EXPECT_EQ(emptyReceives, 0) << "receive events for data already read, of " << receives;
  close(peer);
}

INSTANTIATE_TEST_SUITE_P(ClientThreadAndNamedLock, PipeReadAndAsk, ::testing::Bool());

}  // namespace
