// HTTP/2 connections (h2.cpp): a session per connection through nghttp2, each stream a client of
// its own whose transport is the stream, so that the request, writer, file and body machinery
// answer streams as they answer HTTP/1.x connections.
#pragma once

#include <stdint.h>

#include "http/conn.h"

// Whether the first bytes of a connection (nread of them) begin the HTTP/2 client preface: all
// of it, or as much of it as came.
bool h2_preface_begins(const char* buf, int32_t nread);

// The most body bytes one stream held at once (received, not yet taken by its host; a body
// without a length counts its chunk framing too) since the last call, which starts it over.
// The peer's window bounds it whatever the host's pace: a figure for checks, kept per process.
uint32_t h2_take_held_peak();

// The connection speaks HTTP/2 from here: its session is made, our SETTINGS queued, the bytes
// already read (buf, a receive buffer of the server's pool that this takes; may be null) are fed
// to it and reading goes on.  False (logged, buf given back) when no session could be made; the
// caller closes the connection.
bool h2_begin(http_client* client, char* buf, int32_t nread);
