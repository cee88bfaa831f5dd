// The credential prompt broker of the control device: a COM port whose open
// asks for a user name and password hands it a prompt; the one registered
// prompter program fetches prompts and withdrawals and sends the answers,
// which go back to the port. Unanswered prompts time out and the port
// continues with empty strings.
//
// One spin lock guards the three lists of requests and the three request
// queues. Prompt and CancelPrompt run on the threads that open and close
// ports, Handle on the prompter's threads (PASSIVE_LEVEL), time-outs in a
// timer DPC (DISPATCH_LEVEL) and the time-out answer on a system worker.
#pragma once

#include <atomic>

#include "control/control_device.h"
#include "core/device_timer.h"
#include "core/irp_queue.h"
#include "core/run_work_item.h"
#include "core/sync.h"
#include "serial/credential_prompt.h"

// Commands of a credential prompt request and their exact input lengths.
constexpr ULONG RTCIOCTL_ENABLEPROMPT = 0;
constexpr ULONG RTCIOCTL_GETNEXTPROMPT = 1;
constexpr ULONG RTCIOCTL_GETNEXTCANCEL = 2;
constexpr ULONG RTCIOCTL_CREDENTIALS = 3;
constexpr ULONG kRtcCommandLength = 192;

class RealTimeCredentialsBroker;

// One prompt; in at most one of the broker's lists at a time.
struct RTCRequest {
  RTCRequest(RealTimeCredentialsBroker* owner, LONG unit, ULONG64 requestId);
  static void Timeout(PVOID self);  // timer DPC, DISPATCH_LEVEL
  static void CallCredentialsResponse(CallbackWorkItem* item, PVOID self);  // PASSIVE_LEVEL

  enum class Where { None, Prompt, Pending, Cancel };
  LIST_ENTRY link;
  RealTimeCredentialsBroker* owner;
  LONG unit;
  ULONG64 requestId;
  DeviceTimer timer;
  CallbackWorkItem workItem;
  LONG references = 1;
  Where where = Where::None;
  bool timerSet = false;
  ULONG staleDpcs = 0;  // timer DPCs already under way when the timer was cancelled
};

class RealTimeCredentialsBroker : public RealTimeCredentials, public ControlRequestHandler {
 public:
  explicit RealTimeCredentialsBroker(ControlDevice* control);
  ~RealTimeCredentialsBroker() override;

  NTSTATUS Prompt(LONG unit, ULONG64 requestId) override;
  NTSTATUS CancelPrompt(LONG unit, ULONG64 requestId) override;
  // A CTLIOCTL_CREDENTIALPROMPT request: STATUS_PENDING when a queue keeps it.
  NTSTATUS Handle(PIRP irp) override;

  static constexpr ULONG kPromptTimeoutSeconds = 120;
  static constexpr ULONG kPendingTimeoutSeconds = 60;

 private:
  friend struct RTCRequest;

  // A queue whose current request waits for an entry of one list.
  class DeliveryQueue : public IrpQueue {
   public:
    DeliveryQueue(RealTimeCredentialsBroker* broker, LIST_ENTRY* list, bool prompts);
    int StartIo(PIRP irp) override;
    // Called with the lock held; releases it.
    void CompleteCurrent(bool ownsCurrent);

   private:
    RealTimeCredentialsBroker* broker_;
    LIST_ENTRY* list_;
    bool prompts_;
  };
  class EnableQueue : public IrpQueue {
   public:
    explicit EnableQueue(RealTimeCredentialsBroker* broker);
    int StartIo(PIRP irp) override;
  };

  bool IsPrompter(PIRP irp);
  NTSTATUS Credentials(UCHAR* buffer);
  RTCRequest* Find(LIST_ENTRY* list, ULONG64 requestId, LONG unit, bool anyUnit);
  void Append(RTCRequest* r, LIST_ENTRY* list, RTCRequest::Where where);
  static void Unlink(RTCRequest* r);
  // Lock held: stops the request's timer, accounting for a DPC already due.
  static void StopTimer(RTCRequest* r);
  static void SetTimer(RTCRequest* r, ULONG seconds);
  // Drops one reference; deletes the request at 0. Without the lock.
  static void Release(RTCRequest* r);
  void DropList(LIST_ENTRY* list);

  ControlDevice* control_;
  SpinLock lock_;
  LIST_ENTRY prompts_;
  LIST_ENTRY cancels_;
  LIST_ENTRY pending_;
  EnableQueue enableQueue_;
  DeliveryQueue promptQueue_;
  DeliveryQueue cancelQueue_;
  std::atomic<LONG> timeoutWork_{0};  // time-out answers queued or running
  ULONG pendingTimeout_ = kPendingTimeoutSeconds;
  ULONG promptTimeout_ = 2 * kPendingTimeoutSeconds;
};
