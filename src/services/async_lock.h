// async_lock.h — the page services' name for the fair asynchronous lock of common/async_lock.h.
#pragma once

#include "common/async_lock.h"

namespace services {
using common::AsyncLock;
}  // namespace services
