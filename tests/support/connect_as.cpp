#include "tests/support/connect_as.h"

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {
namespace {

// What the child needs, prepared by the parent: the child only makes
// system calls.
struct Connection {
  sockaddr_un addr;
  uid_t uid;
  int handBack;  // the child's end of the pair
  int fd;        // the child's socket
  int* passed;   // where the message carries it
  msghdr msg;
  iovec iov;
  char byte;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
};

// The child shares the parent's memory (and the parent waits until it has
// gone), so that starting one costs no copy of the parent's page tables: it
// runs on a stack of its own, uninstrumented, touching only `c`.
__attribute__((no_sanitize("address", "thread", "undefined"))) int Child(void* arg) {
  auto* c = static_cast<Connection*>(arg);
  if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, c->uid, c->uid, c->uid) != 0 ||
      syscall(SYS_setresuid, c->uid, c->uid, c->uid) != 0)
    return 1;
  c->fd = static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
  if (c->fd < 0 || syscall(SYS_connect, c->fd, &c->addr, sizeof c->addr) != 0) return 2;
  *c->passed = c->fd;
  return syscall(SYS_sendmsg, c->handBack, &c->msg, 0) == 1 ? 0 : 3;
}

// The C library's own clone, past any checker that stands in front of it:
// a thread checker takes every clone for a fork, and a clone that shares
// the memory would leave the checker thinking this process forked.
using CloneCall = int (*)(int (*)(void*), void*, int, void*, ...);
CloneCall LibraryClone() {
  static const CloneCall call = [] {
    void* library = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* found = library != nullptr ? dlsym(library, "clone") : nullptr;
    return found != nullptr ? reinterpret_cast<CloneCall>(found) : &clone;
  }();
  return call;
}

}  // namespace

int ConnectAs(const std::string& socketPath, uid_t uid) {
  Connection c{};
  if (socketPath.size() >= sizeof c.addr.sun_path) return -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  c.addr.sun_family = AF_UNIX;
  std::strcpy(c.addr.sun_path, socketPath.c_str());
  c.uid = uid;
  c.handBack = pair[1];
  c.fd = -1;
  c.iov = {&c.byte, 1};
  c.msg.msg_iov = &c.iov;
  c.msg.msg_iovlen = 1;
  c.msg.msg_control = c.control;
  c.msg.msg_controllen = sizeof c.control;
  cmsghdr* cm = CMSG_FIRSTHDR(&c.msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  c.passed = reinterpret_cast<int*>(CMSG_DATA(cm));
  constexpr size_t kStack = 64 << 10;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  pid_t child = -1;
  if (stack != MAP_FAILED) {
    child = LibraryClone()(&Child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
    munmap(stack, kStack);
  }
  close(pair[1]);
  int fd = -1;
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (child > 0 && recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&msg) != nullptr)
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof fd);
  close(pair[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return fd;
}

}  // namespace testsupport
