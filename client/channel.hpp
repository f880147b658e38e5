// The channels tasks of the client library talk through, and the tasks themselves: queue,
// one-shot, watch and broadcast channels over one parked-waiter mechanism, an inbox that waits
// on several sources without losing what any of them brought, a lock held across waits, and
// tasks that any thread can stop. Ours because Asio's experimental channel is a bounded queue
// only, with neither the watch (latest value) nor the broadcast shape.
#pragma once

#include "client/channel/async_mutex.hpp"
#include "client/channel/broadcast.hpp"
#include "client/channel/inbox.hpp"
#include "client/channel/oneshot.hpp"
#include "client/channel/queue.hpp"
#include "client/channel/task.hpp"
#include "client/channel/task_set.hpp"
#include "client/channel/watch.hpp"
