#include "redirector/listen_registry.h"

GlobalObject<ListenRegistry> listenRegistry;
namespace {
COMSTRAND_GLOBAL_ROW GlobalObjectRow listenRegistryRow(GlobalRow::listenRegistry, [] { listenRegistry.Build(); });
}  // namespace
