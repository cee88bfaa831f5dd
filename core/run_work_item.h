// Work items that call a member at PASSIVE_LEVEL: an executive work item
// whose routine (RunWorkItem) calls the callback stored behind it.
#pragma once

#include "platform/ke/ke.h"

struct CallbackWorkItem;
using WorkItemCallback = void (*)(CallbackWorkItem* item, PVOID context);

struct CallbackWorkItem {
  WORK_QUEUE_ITEM item;  // its parameter is this record
  WorkItemCallback callback;
  PVOID context;
};

// The executive routine of every such item.
void RunWorkItem(PVOID workItem);
void InitializeCallbackWorkItem(CallbackWorkItem* item, WorkItemCallback callback, PVOID context);
