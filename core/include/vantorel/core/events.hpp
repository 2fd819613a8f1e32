// What an alert source and the front end share: the event, the channel that carries it, the
// shutdown flag that asks the source to stop, and the doorbell that wakes a task for either.
// All of it lives on the runtime's one thread.
#pragma once

#include <vantorel/core/alert_channel.hpp>
#include <vantorel/core/alert_event.hpp>
#include <vantorel/core/doorbell.hpp>
#include <vantorel/core/shutdown_flag.hpp>
