// The in-process transport: opens and requests go straight to this
// process's I/O manager on behalf of a local caller.
#include "platform/io/transport.h"

namespace platform::io::user {
namespace {

class InProcess : public Transport {
 public:
  explicit InProcess(ProcessRef caller) : caller_(caller ? caller : LocalProcess()) {}

  void Open(const std::u16string& ntPath, ACCESS_MASK access, ULONG64 tag,
            std::function<void(NTSTATUS, ULONG64)> done) override {
    platform::io::Open(caller_, ntPath, access, tag, [done](NTSTATUS status, FileHandle file) {
      done(status, reinterpret_cast<ULONG64>(file.get()));
    });
  }
  void CancelOpen(ULONG64 tag) override { CancelOpens(caller_.get(), tag); }
  void Submit(ULONG64 file, RequestParams params, std::function<void(Result)> done) override {
    platform::io::Submit(Handle(file), std::move(params), [done](const Completion& c) {
      done(Result{c.status, c.information, std::vector<UCHAR>(c.output, c.output + c.outputLength)});
    });
  }
  bool SubmitCaller(ULONG64 file, const CallerRequest& request) override {
    platform::io::Submit(Handle(file), request);
    return true;
  }
  void Cancel(ULONG64 file, ULONG64 tag) override { platform::io::Cancel(Handle(file), tag); }
  void Close(ULONG64 file) override { platform::io::Close(Handle(file)); }
  bool Alive() const override { return true; }
  void CreateEvent(bool manualReset, bool initialState, std::function<void(HANDLE)> signalled,
                   std::function<void(NTSTATUS, HANDLE)> done) override {
    HANDLE h = nullptr;
    NTSTATUS status = CreateUserEvent(caller_, manualReset, initialState, std::move(signalled), &h);
    done(status, h);
  }
  void CloseEvent(HANDLE handle) override { CloseUserEvent(caller_.get(), handle); }
  void List(std::function<void(std::vector<NameEntry>)> done) override { done(ListNames()); }

 private:
  static FileHandle Handle(ULONG64 file) { return FileHandle{reinterpret_cast<FileBlock*>(file)}; }
  ProcessRef caller_;
};

}  // namespace

std::shared_ptr<Transport> InProcessTransport(ProcessRef caller) { return std::make_shared<InProcess>(caller); }

}  // namespace platform::io::user
