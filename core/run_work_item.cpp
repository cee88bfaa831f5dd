#include "core/run_work_item.h"

void RunWorkItem(PVOID workItem) {
  auto* item = static_cast<CallbackWorkItem*>(workItem);
  if (item->callback) item->callback(item, item->context);
}

void InitializeCallbackWorkItem(CallbackWorkItem* item, WorkItemCallback callback, PVOID context) {
  ExInitializeWorkItem(&item->item, RunWorkItem, item);
  item->callback = callback;
  item->context = context;
}
