// Accepting connections (accept.cpp): the connection cap and the transport's accept.
#pragma once

#include <uv.h>

struct http_server;

// Called by the accept path for each new connection.
void _on_connection(uv_stream_t* listener, int status);

// Server stop: releases the clients whose accept is still under way (their accept never completes
// then) and the cap's report timer, so that nothing of them keeps the loop alive.
void close_accepting_clients(http_server* server);
