// cpp-httplib, with writes that never raise SIGPIPE: a peer that closes or
// resets while a request or answer is being written ends that exchange with
// an error, not the whole process.
#pragma once

#include <sys/socket.h>

#ifndef CPPHTTPLIB_SEND_FLAGS
#define CPPHTTPLIB_SEND_FLAGS MSG_NOSIGNAL
#endif
#include <httplib.h>
