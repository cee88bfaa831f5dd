// The control device's session handler over the driver's session factories.
#include "control/session_requests.h"

SessionRequests* NewSessionRequests() { return new SessionRequests(nullptr, nullptr, nullptr); }
