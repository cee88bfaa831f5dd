#include "redirector/listen_registry.h"

ListenRegistry listenRegistry;
